#pragma once
// A stream socket of the terminal: non-blocking connect, waits on poll.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tfc {

class CSocket {
public:
    enum SocketState { UNCONNECTED = 0, CONNECTING = 2, CONNECTED = 3 };

    virtual ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    bool waitForConnected(int ms);
    // True when input (or the peer's end of stream) is pending.
    bool waitForRead(int ms);
    // Appends up to maximum bytes of pending input to text.
    int read(size_t maximum, std::string& text);
    // Reads up to maximum bytes; 0 at the end of stream (the state becomes
    // UNCONNECTED) or when nothing is pending.
    int read(size_t maximum, uint8_t* buffer);
    bool write(const uint8_t* data, size_t length);
    int state() const { return m_state; }
    void close();

protected:
    CSocket() = default;
    // Starts a non-blocking connect to the address.
    bool startConnect(int family, const void* address, unsigned addressLength);
    // Called once the connection stands; false refuses the peer.
    virtual bool acceptPeer() { return true; }

    int m_fd = -1;
    int m_state = UNCONNECTED;
};

} // namespace tfc
