#include "TCPServer.h"

#include "TCPSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// accept(2) errors after which the listener is still sound: a signal, a
// connection that went away before it was taken, or the network errors
// Linux passes on from the new socket.
bool retryable(int error)
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Out of descriptors or memory: the pending connection stays queued, so
// wait a little before trying again instead of spinning on it.
bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

constexpr std::chrono::milliseconds RESOURCE_PAUSE{100};

// "Address already in use" alone does not say which one: the error names
// the address and port ("Address already in use: 127.0.0.1:1414").
[[noreturn]] void throwListenError(int error, const addrinfo& where)
{
    sockaddr_storage address{};
    std::memcpy(&address, where.ai_addr, std::min<size_t>(where.ai_addrlen, sizeof address));
    const std::string host = TCPSocket::hostText(address);
    const std::string shown = address.ss_family == AF_INET6 ? "[" + host + "]" : host;
    throw std::runtime_error(std::string(std::strerror(error)) + ": " + shown + ":" +
                             std::to_string(TCPSocket::portOf(address)));
}

} // namespace

// Asked under the lock, so that the socket is never polled while it is
// being closed (its number could be taken by another descriptor).
struct TCPServer::Watch {
    std::mutex lock;
    int socket = -1;

    bool pending()
    {
        std::lock_guard guard(lock);
        if (socket < 0)
            return false;
        pollfd p{socket, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }
};

void TCPServer::watch(int socket)
{
    if (!m_watch)
        m_watch = std::make_shared<Watch>();
    std::lock_guard guard(m_watch->lock);
    m_watch->socket = socket;
}

TCPServer::TCPServer() : m_watch(std::make_shared<Watch>()) {}

TCPServer::~TCPServer()
{
    close();
}

TCPServer::TCPServer(TCPServer&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1)), m_watch(std::move(other.m_watch)), m_timeout(other.m_timeout)
{
}

TCPServer& TCPServer::operator=(TCPServer&& other) noexcept
{
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, -1);
        m_watch = std::move(other.m_watch);
        m_timeout = other.m_timeout;
    }
    return *this;
}

// A new listening socket on the address and port; throws naming them.
int TCPServer::open(uint16_t port, const std::string& address)
{
    const TCPSocket::AddrInfoList list = TCPSocket::resolve(address, port, true);
    const addrinfo* first = list.get();

    // Non-blocking, so that a connection that goes away between the wait
    // and the accept cannot block accept() past its time limit.
    int socket = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first->ai_protocol);
    if (socket < 0)
        TCPSocket::throwError(errno);
    const int one = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(socket, first->ai_addr, first->ai_addrlen) != 0 || ::listen(socket, 1) != 0) {
        const int error = errno;
        TCPSocket::closeSocket(socket);
        throwListenError(error, *first);
    }
    return socket;
}

void TCPServer::listen(uint16_t port, const std::string& address)
{
    if (m_socket >= 0 && localPort() == port && this->address() == address)
        return;
    // The new socket is bound before the old one is closed, so that a port
    // or address that cannot be had leaves the old one listening.
    int fresh = -1;
    try {
        fresh = open(port, address);
    } catch (const std::runtime_error&) {
        // The same port on another address (or a name of the same one):
        // the old socket itself may be in the way. It goes, and comes back
        // when the new one still cannot be had.
        if (m_socket < 0 || localPort() != port)
            throw;
        const std::string before = this->address();
        close();
        try {
            fresh = open(port, address);
        } catch (const std::runtime_error&) {
            try {
                fresh = open(port, before);
                m_socket = fresh;
                watch(fresh);
            } catch (const std::runtime_error&) {
                // Nothing listens now; the caller learns of the new failure.
            }
            throw;
        }
    }
    close();
    m_socket = fresh;
    watch(m_socket);
}

TCPClient TCPServer::accept()
{
    // Never listened or closed after a failure: polling no descriptor would
    // wait for ever or quietly time out.
    if (m_socket < 0)
        TCPSocket::throwError(EBADF);
    const bool limited = m_timeout >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? m_timeout : 0);
    auto remaining = [&] {
        if (!limited)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return left.count() > 0 ? int(left.count()) : 0;
    };

    for (;;) {
        pollfd p{m_socket, POLLIN, 0};
        const int ready = poll(&p, 1, remaining());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            const int error = errno;
            close();
            TCPSocket::throwError(error);
        }
        if (ready == 0)
            return TCPClient();

        const int socket = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0)
            return TCPClient(socket);
        const int error = errno;
        if (!retryable(error) && !outOfResources(error)) {
            close();
            TCPSocket::throwError(error);
        }
        if (outOfResources(error)) {
            const int left = remaining();
            std::this_thread::sleep_for(left < 0 ? RESOURCE_PAUSE
                                                 : std::min(RESOURCE_PAUSE, std::chrono::milliseconds(left)));
        }
        if (limited && remaining() == 0)
            return TCPClient();
    }
}

bool TCPServer::pending() const
{
    return m_watch && m_watch->pending();
}

TCPClient::Interrupt TCPServer::newerClient() const
{
    std::weak_ptr<Watch> watch = m_watch;
    return [watch] {
        const auto listening = watch.lock();
        return listening && listening->pending();
    };
}

void TCPServer::setTimeout(int ms)
{
    m_timeout = ms;
}

std::string TCPServer::address() const
{
    return TCPSocket::hostText(TCPSocket::localAddress(m_socket));
}

uint16_t TCPServer::localPort() const
{
    return TCPSocket::portOf(TCPSocket::localAddress(m_socket));
}

void TCPServer::close()
{
    if (m_watch) {
        std::lock_guard guard(m_watch->lock);
        m_watch->socket = -1;
    }
    TCPSocket::closeSocket(m_socket);
    m_socket = -1;
}
