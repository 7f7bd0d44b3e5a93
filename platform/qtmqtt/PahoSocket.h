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
#include <QtGlobal>

#include <string>

namespace qtmqtt {

class PahoSocket {
public:
    // Watches for the CONNECT of clientId to a broker on port.
    PahoSocket(std::string clientId, quint16 port);
    // Closes the duplicate; the connection ends once Paho has closed its own.
    ~PahoSocket();
    PahoSocket(const PahoSocket&) = delete;
    PahoSocket& operator=(const PahoSocket&) = delete;

    // Shuts the socket down in both directions if it is known; Paho then
    // finds it dead. True when it was cut.
    bool cut();

    // For the trace callback: takes the line when it is this client's CONNECT.
    bool offer(const std::string& line);
    // Still waiting for that CONNECT (with the watches' lock held).
    bool waiting() const { return m_fd < 0; }

private:
    const std::string m_clientId;
    const quint16 m_port;
    int m_fd = -1;  // our duplicate
};

} // namespace qtmqtt
