#pragma once
// A listening TCP socket that hands out one accepted connection at a time,
// with an optional time limit on the wait. Set-up failures throw
// std::runtime_error with the system's error text. Owns its socket: it can
// be moved, never copied, and closes the socket when destroyed.
#include "TCPClient.h"

#include <cstdint>
#include <memory>
#include <string>

class TCPServer {
public:
    static constexpr const char* ANY_ADDRESS = "0.0.0.0";

    TCPServer();
    ~TCPServer();
    TCPServer(TCPServer&& other) noexcept;
    TCPServer& operator=(TCPServer&& other) noexcept;
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Keeps the socket when it already listens on this port and address
    // text. Another one is bound before the old socket is closed: when it
    // cannot be had, this throws and the old socket listens on.
    void listen(uint16_t port, const std::string& address);
    // The next connection, or a client that is not connected when none came
    // within the accept timeout. Throws std::runtime_error at once when the
    // server does not listen, and on a failure that closes the listener.
    TCPClient accept();
    // True when a connection waits to be accepted; does not wait. Safe on
    // any thread, also while another one listens again or closes.
    bool pending() const;
    // The same question for the waits of a served client (its interrupt
    // check): a newer client makes them give way. Follows this server's
    // socket through listen() and close(), and stays valid after the server
    // is gone (then it answers false).
    TCPClient::Interrupt newerClient() const;
    // ms; negative waits without limit.
    void setTimeout(int ms);
    // The local address the socket is bound to.
    std::string address() const;
    // The port it listens on (0 when it does not).
    uint16_t localPort() const;
    void close();

private:
    // The listening socket as other threads see it.
    struct Watch;

    static int open(uint16_t port, const std::string& address);
    void watch(int socket);

    int m_socket = -1;
    std::shared_ptr<Watch> m_watch;
    int m_timeout = -1;
};
