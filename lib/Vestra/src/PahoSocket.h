#pragma once
// The socket of one Paho client, so that its connection can be cut without
// DISCONNECT (the broker then publishes the will): Paho deletes a client
// with an orderly DISCONNECT and offers no call that closes the socket only.
//
// Paho names the socket in its protocol trace ("<socket> <client id> ->
// CONNECT ..."), written by the thread that is sending on it. A process-wide
// trace callback matches that line to the watch registered for the client
// id and the broker port and takes a duplicate descriptor of the socket
// there and then: the watch never touches Paho's own descriptor number,
// which Paho may close and reuse. The protocol trace is on only while some
// watch still waits for its CONNECT. The trace callback and level are Paho's
// one global slot: no other code of the process may set its own.
//
// The duplicate also tells whether the connection moves: the bytes the peer
// has acknowledged grow while a large publication is still being written,
// long before the broker can acknowledge the publication itself.
#include <cstdint>
#include <string>

class PahoSocket {
public:
    // Watches for the CONNECT of clientId to a broker on port.
    PahoSocket(std::string clientId, uint16_t port);
    // Closes the duplicate; the connection ends once Paho has closed its own.
    ~PahoSocket();
    PahoSocket(const PahoSocket&) = delete;
    PahoSocket& operator=(const PahoSocket&) = delete;

    // Shuts the socket down in both directions if it is known; Paho then
    // finds it dead. True when it was cut.
    bool cut();
    // True when the peer has acknowledged bytes of this socket since the
    // last call (the first call only takes the count).
    bool progressed();

    // For the trace callback: takes the line when it is this client's CONNECT.
    bool offer(const std::string& line);
    // Still waiting for that CONNECT (with the watches' lock held).
    bool waiting() const { return m_fd < 0; }

private:
    const std::string m_clientId;
    const uint16_t m_port;
    int m_fd = -1;  // our duplicate
    uint64_t m_acked = 0;
    bool m_counted = false;
};
