/*
 * Resolves a host and port and hands the address to the base class's non-blocking connect, which
 * waitForConnected later completes.
 */
#include "tfc/CTcpSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tfc {

bool CTcpSocket::connectToHost(const std::string& host, uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return false;
    const bool started = startConnect(found->ai_family, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (started) {
        // Turns off Nagle's algorithm, so small writes are not held back to be joined.
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return started;
}

} // namespace tfc
