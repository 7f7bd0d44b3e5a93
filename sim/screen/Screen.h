#pragma once
// A simulated TQ40RV25 passenger screen on 127.0.0.1: it reads each frame up
// to its guard field, splits it at the 0xB1 separators, records it and
// answers "CMD=ACK" (optionally after other bytes), or misbehaves as its
// mode says. Served on a thread of its own; plain sockets only.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Screen {
public:
    // The screen's own copy of the guard field that closes every frame.
    static constexpr const char* Guard = "#TQ40END#";
    static constexpr char Separator = '\xB1';

    enum class Mode {
        Acknowledge,         // every frame
        Never,               // records, never answers
        AfterTransmissions,  // answers the n-th transmission of a frame on a connection
        CloseAtOnce,         // accepts and closes at once
        NotListening,        // refuses connections
        Flood,               // answers every frame with bytes without end, never an acknowledgement
        Drip,                // the same, one byte every `transmissions` ms
    };

    struct Frame {
        std::string bytes;                // as received, guard included
        std::vector<std::string> fields;  // split at 0xB1, guard left out
    };

    // port 0 picks a free one.
    explicit Screen(uint16_t port = 0);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    uint16_t port() const { return m_port; }

    void setMode(Mode mode, int transmissions = 1);
    // Bytes sent before "CMD=ACK".
    void setReplyPrefix(const std::string& prefix);

    std::vector<Frame> frames() const;
    // Waits until at least `count` frames were recorded; false on time-out.
    bool waitFrames(size_t count, int timeoutMs) const;
    void clearFrames();
    // Connections accepted so far (probes included).
    size_t connections() const;
    bool waitConnections(size_t count, int timeoutMs) const;

    // Called on the screen's thread for every frame recorded.
    void onFrame(std::function<void(const Frame&)> callback);

private:
    // Opens or closes the listening socket as the mode asks; screen thread only.
    void apply();
    void serve();
    // Waits for the socket or a wake-up; false when stopping.
    bool waitReadable(int fd, bool& wake);
    void handle(int client);
    void answer(int client, const std::string& frame, int transmission);
    // Streams bytes that hold no acknowledgement until the client goes, the
    // mode changes or the screen stops.
    void babble(int client, int pauseMs);

    uint16_t m_port = 0;
    int m_listener = -1;  // screen thread only, after construction
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    uint64_t m_requested = 0;  // mode changes asked for / applied by the thread
    uint64_t m_applied = 0;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    Mode m_mode = Mode::Acknowledge;
    int m_transmissions = 1;
    std::string m_prefix;
    std::vector<Frame> m_frames;
    size_t m_connections = 0;
    std::function<void(const Frame&)> m_onFrame;

    std::thread m_thread;
};

} // namespace sim
