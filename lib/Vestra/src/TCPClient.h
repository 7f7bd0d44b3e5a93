#pragma once
// One TCP connection: byte, block and line reads and writes with time limits
// and keep-alive settings. Set-up failures throw std::runtime_error with the
// system's error text; read and write failures are results, and a connection
// found gone is closed. Each client owns its socket: it can be moved, never
// copied, and closes the socket when destroyed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TCPClient {
public:
    // Longest line getline() collects; a longer line comes back in pieces.
    static constexpr size_t MAX_LINE = 64 * 1024;
    // A peer that stops reading holds a writer at most this long unless
    // setWriteTimeout says otherwise.
    static constexpr int DEFAULT_WRITE_TIMEOUT = 2000;
    // How often a waiting read or write asks its interrupt check (ms).
    static constexpr int INTERRUPT_CHECK = 50;
    // The slowest transfer rate (bytes/s) transferTime() allows for.
    static constexpr size_t MIN_TRANSFER_RATE = 8192;

    // Asked while a read or write waits for the peer: true makes the read
    // end as on a time-out and the write as on a write time-out. Lets a
    // service notice a stop or a newer client while one peer holds it.
    using Interrupt = std::function<bool()>;

    // The time (ms) a transfer of `bytes` may take: `baseMs` and the bytes at
    // MIN_TRANSFER_RATE, so that a peer that drips cannot hold it for ever.
    static int transferTime(size_t bytes, int baseMs);

    TCPClient();
    explicit TCPClient(int socket);
    ~TCPClient();
    TCPClient(TCPClient&& other) noexcept;
    TCPClient& operator=(TCPClient&& other) noexcept;
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // Keeps an open connection to the same host text and port.
    void connect(const std::string& host, uint16_t port);
    bool connected() const;
    void close();
    // A second client on the same connection (its own socket handle, the same
    // settings): one thread may read while another writes and either may
    // close its own handle without pulling the socket from under the other.
    // An idle client when this one is not connected or the copy fails.
    TCPClient duplicate() const;
    // Ends the connection in both directions for every holder of it (their
    // reads see the end); this handle stays open until close().
    void shutdown();

    // The peer's address and port; meaningful while connected.
    std::string address() const;
    uint16_t port() const;

    // Times in ms (0: no limit), keep-alive times in s. Applied at once
    // when connected, else by connect(), which the write time-out bounds too.
    void setReadTimeout(int ms);
    void setWriteTimeout(int ms);
    void setKeepAlive(bool on);
    void setKeepAliveTime(int seconds);
    void setKeepAliveInterval(int seconds);
    void setKeepAliveProbes(int count);
    // For this handle only: duplicate() does not copy it.
    void setInterrupt(Interrupt check);

    // One byte, or -1 on a time-out or a lost connection.
    int read();
    // Appends up to `count` bytes; their number, or -1 when the connection
    // is gone (the bytes received before stay appended).
    int read(std::vector<uint8_t>& bytes, unsigned count);
    // The same, with all receives together within `totalMs` as well.
    int read(std::vector<uint8_t>& bytes, unsigned count, int totalMs);
    // Appends one line without CR and LF to `text`: 1 when a line end came
    // (or `text` reached MAX_LINE), 0 on a time-out or a lost connection.
    int getline(std::string& text);

    // The write time-out counts for the whole call.
    // 1 sent, 0 send time-out (the connection ended), -1 connection gone.
    int write(uint8_t byte);
    // Bytes sent (fewer after a send time-out, which ended the connection),
    // or -1 when the connection is gone.
    int write(const std::vector<uint8_t>& bytes);
    int print(const std::string& text);
    int println(const std::string& text);

private:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, TimedOut, Interrupted };

    template <typename T, typename Apply>
    void change(T& field, T value, Apply apply);
    int send(const uint8_t* data, size_t size);
    Clock::time_point readDeadline() const;
    // Until the socket is ready for `events`, the deadline passes or the
    // interrupt check says to give up.
    Wait waitFor(short events, Clock::time_point deadline) const;
    // One receive of up to `size` bytes by the deadline: the bytes, 0 at the
    // end of the connection, -1 on an error, -2 on a time-out or interrupt.
    long receive(uint8_t* buffer, size_t size, Clock::time_point deadline);

    int m_socket = -1;
    int m_readTimeout = 0;
    int m_writeTimeout = DEFAULT_WRITE_TIMEOUT;
    bool m_keepAlive = false;
    int m_keepAliveTime = 7200;
    int m_keepAliveInterval = 75;
    int m_keepAliveProbes = 9;
    Interrupt m_interrupt;
};
