/*
 * Runs the operation server in its own thread against the one client that connects to a listening
 * stream socket. The constructor binds, listens and starts the thread; the thread waits for a
 * connection, wraps the accepted descriptor in a transport and calls serve() until the stop flag
 * is set. The destructor sets that flag, shuts the connection down so that a blocked poll or recv
 * returns, and joins the thread before it closes the descriptors.
 */
#pragma once
// An operation server behind a listening socket (a Unix path or a loopback
// TCP port): it accepts one client and serves its requests in its own
// thread until the fixture goes. A test fixture only.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "CServer.h"
#include "CTransport.h"

namespace servertest {

// The server's side of an accepted connection.
class AcceptedTransport : public nfc::CTransport {
public:
    explicit AcceptedTransport(int fd) : m_fd(fd) { m_opened = true; }

    bool send(const uint8_t* data, uint32_t length) override
    {
        // A stream socket may take part of the data, so the loop goes on from the first unsent
        // byte. MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE.
        while (length) {
            const ssize_t n = ::send(m_fd, data, length, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            length -= uint32_t(n);
        }
        return true;
    }
    uint32_t recv(uint8_t* buffer, uint32_t maximum) override
    {
        pollfd p{m_fd, POLLIN, 0};
        // A time-out, an error and a closed peer all end as 0 bytes.
        if (::poll(&p, 1, int(m_timeoutMs)) <= 0)
            return 0;
        const ssize_t n = ::recv(m_fd, buffer, maximum, 0);
        return n > 0 ? uint32_t(n) : 0;
    }
    bool setRecvTimeout(uint32_t ms) override
    {
        // poll() takes a signed int and waits forever on a negative one: 0xFFFFFFFF would arrive
        // as -1 without this limit.
        m_timeoutMs = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms;
        return true;
    }

private:
    int m_fd;
    uint32_t m_timeoutMs = 0;
};

class SocketServer {
public:
    explicit SocketServer(const std::string& path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        listenOn(AF_UNIX, &a, sizeof a);
    }
    explicit SocketServer(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listenOn(AF_INET, &a, sizeof a);
    }
    // A request still pending in the server must have ended by now.
    ~SocketServer()
    {
        m_stop = true;
        const int peer = m_peer.load();
        if (peer >= 0)
            ::shutdown(peer, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (peer >= 0)
            ::close(peer);
        ::close(m_listener);
    }

private:
    void listenOn(int family, const void* address, socklen_t length)
    {
        m_listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(m_listener, static_cast<const sockaddr*>(address), length) != 0 || ::listen(m_listener, 4) != 0)
            ADD_FAILURE() << "cannot listen";
        m_thread = std::thread([this] { run(); });
    }
    void run()
    {
        pollfd p{m_listener, POLLIN, 0};
        // Waking every 100 ms lets the thread notice m_stop when no client ever connects.
        while (!m_stop && ::poll(&p, 1, 100) <= 0) {
        }
        if (m_stop)
            return;
        m_peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        AcceptedTransport transport(m_peer);
        nfc::CServer server(transport, "");
        while (!m_stop)
            server.serve();
    }

    int m_listener = -1;
    std::atomic<int> m_peer{-1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace servertest
