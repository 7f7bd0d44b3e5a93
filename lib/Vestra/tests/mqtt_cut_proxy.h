#pragma once
// A loopback TCP proxy in front of a broker that a test can cut (every
// connection dropped, new ones refused) and restore on the same port. Restored
// in holding mode it accepts connections but forwards nothing until release,
// which keeps a client's connect under way for as long as the test needs;
// hold() does the same to connections already open. Given a rate, it is a
// slow link: it reads what the client sends at that many bytes a second
// through a small receive buffer, so the client's bytes are taken at that
// pace too. Paced Forwarding, it is a buffering hop (a tunnel, a relay): it
// takes all the client sends at once and forwards it to the broker at the
// rate; what it holds when a connection ends is dropped. Told to end
// connections at a publication, it is a path that fails while one is in
// flight: it forwards a connection's packets until the client's first
// PUBLISH, and then ends the connection without forwarding it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CutProxy {
public:
    enum class Pace { Reading, Forwarding };

    explicit CutProxy(uint16_t targetPort, int bytesPerSecond = 0, Pace pace = Pace::Reading);
    ~CutProxy();
    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;

    uint16_t port() const { return m_port; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

    void cut();
    void restore(bool hold = false);
    // Stops forwarding on the open connections too (they stay open).
    void hold();
    void release();
    // The next `connections` connections accepted (-1: every one from now
    // on) end at the client's first PUBLISH (plain forwarding only).
    void endAtPublish(int connections);

    // Connections accepted so far, and those still open.
    int accepted();
    int open();
    // Waits until pred(accepted, open) holds.
    template <typename Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return pred(m_accepted, int(m_pairs.size())); });
    }

private:
    struct Pair {
        int client = -1;
        int broker = -1;
        std::chrono::steady_clock::time_point nextRead;  // of the client's side, at a rate
        std::string pending;  // taken from the client, not yet forwarded (Forwarding, endAtPublish)
        bool endAtPublish = false;
    };
    // Runs an action on the proxy's thread, which owns every descriptor.
    void post(std::function<void()> action);
    void run();
    // False when the port is taken.
    bool listen();
    void closeAll();
    void closePair(size_t index);
    bool forward(int from, int to, size_t most = 65536);
    // Forwarding: takes what the client sent, and sends the broker what the
    // rate allows by now.
    bool take(Pair& pair);
    bool send(Pair& pair);
    // endAtPublish: forwards the client's whole packets; false at a PUBLISH.
    bool forwardUntilPublish(Pair& pair);

    uint16_t m_port;
    uint16_t m_target;
    const int m_rate;  // bytes a second from the client; 0: no limit
    const Pace m_pace;
    int m_wake[2] = {-1, -1};

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::function<void()>> m_actions;
    int m_listener = -1;
    bool m_hold = false;
    int m_endAtPublish = 0;  // connections still to end so; -1: all
    bool m_quit = false;
    int m_accepted = 0;
    std::vector<Pair> m_pairs;
    std::thread m_thread;
};
