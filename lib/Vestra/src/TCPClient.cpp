/*
 * Carries one TCP connection on a single descriptor, m_socket, where -1 means no connection.
 * connect() resolves the host, opens the socket, applies the stored settings and only then
 * connects. Reads and line reads go through receive(), writes and prints through send(). Both try
 * the system call without blocking first and turn to waitFor() only when it would block, so the
 * time limits and the interrupt check are kept there and not by the kernel. A read that times out
 * leaves the connection open for another try, while a write that times out ends it.
 */
#include "TCPClient.h"

#include "TCPSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace {

// Splits milliseconds into whole seconds and microseconds: 2500 becomes 2 s and 500000 us. 0 gives
// an all-zero timeval, which the socket options take as no limit.
timeval toTimeval(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

int setTimeoutOption(int socket, int option, int ms)
{
    const timeval tv = toTimeval(ms);
    return setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

int setIntOption(int socket, int level, int option, int value)
{
    return setsockopt(socket, level, option, &value, sizeof value);
}

// For calls made with MSG_DONTWAIT these errors mean no data or no room at the moment, not that a
// limit has passed; the callers answer them with a wait.
bool timedOut(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A connect(2) cut short by a signal goes on in the background; wait for it.
int finishInterruptedConnect(int socket)
{
    pollfd p{socket, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return errno;
    // The socket turns writable whether the connect succeeded or failed, so the outcome has to be
    // fetched from SO_ERROR: 0 when connected, else the error code.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

} // namespace

TCPClient::TCPClient() = default;

// Takes over an open descriptor without setting options on it. The time-outs hold all the same,
// because reads and writes work out their deadlines from the fields.
TCPClient::TCPClient(int socket) : m_socket(socket) {}

TCPClient::~TCPClient()
{
    close();
}

// The source is left with -1, so its destructor cannot close the descriptor that now belongs here.
TCPClient::TCPClient(TCPClient&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1)),
      m_readTimeout(other.m_readTimeout),
      m_writeTimeout(other.m_writeTimeout),
      m_keepAlive(other.m_keepAlive),
      m_keepAliveTime(other.m_keepAliveTime),
      m_keepAliveInterval(other.m_keepAliveInterval),
      m_keepAliveProbes(other.m_keepAliveProbes),
      m_interrupt(std::move(other.m_interrupt))
{
}

TCPClient& TCPClient::operator=(TCPClient&& other) noexcept
{
    // Without this test a self-assignment would close its own connection.
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, -1);
        m_readTimeout = other.m_readTimeout;
        m_writeTimeout = other.m_writeTimeout;
        m_keepAlive = other.m_keepAlive;
        m_keepAliveTime = other.m_keepAliveTime;
        m_keepAliveInterval = other.m_keepAliveInterval;
        m_keepAliveProbes = other.m_keepAliveProbes;
        m_interrupt = std::move(other.m_interrupt);
    }
    return *this;
}

void TCPClient::connect(const std::string& host, uint16_t port)
{
    if (connected()) {
        // The host is compared as text with the peer's address, so a host written in another form
        // leads to a new connection.
        if (address() == host && this->port() == port)
            return;
        close();
    }
    const TCPSocket::AddrInfoList list = TCPSocket::resolve(host, port, false);
    const addrinfo* first = list.get();

    m_socket = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC, first->ai_protocol);
    if (m_socket < 0) {
        const int error = errno;
        m_socket = -1;
        TCPSocket::throwError(error);
    }
    // Set before connecting, since the send time-out also bounds connect(2) on Linux.
    const int options[][3] = {
        {SOL_SOCKET, SO_KEEPALIVE, m_keepAlive ? 1 : 0},
        {IPPROTO_TCP, TCP_KEEPIDLE, m_keepAliveTime},
        {IPPROTO_TCP, TCP_KEEPINTVL, m_keepAliveInterval},
        {IPPROTO_TCP, TCP_KEEPCNT, m_keepAliveProbes},
    };
    bool ok = setTimeoutOption(m_socket, SO_RCVTIMEO, m_readTimeout) == 0 &&
              setTimeoutOption(m_socket, SO_SNDTIMEO, m_writeTimeout) == 0;
    // Once one option fails the rest are skipped, so errno below still belongs to the first
    // failure.
    for (const auto& o : options)
        ok = ok && setIntOption(m_socket, o[0], o[1], o[2]) == 0;
    int error = ok ? 0 : errno;
    if (error == 0 && ::connect(m_socket, first->ai_addr, first->ai_addrlen) != 0)
        error = errno == EINTR ? finishInterruptedConnect(m_socket) : errno;
    // The code was kept in a local variable because close() may overwrite errno.
    if (error != 0) {
        close();
        TCPSocket::throwError(error);
    }
}

bool TCPClient::connected() const
{
    return m_socket != -1;
}

void TCPClient::close()
{
    TCPSocket::closeSocket(m_socket);
    m_socket = -1;
}

TCPClient TCPClient::duplicate() const
{
    TCPClient copy;
    if (!connected())
        return copy;
    // Both descriptors refer to one kernel socket, so options set later through either handle act
    // on both, while the fields and the deadlines made from them stay separate. A failed copy
    // yields -1, which is the idle client.
    copy.m_socket = ::fcntl(m_socket, F_DUPFD_CLOEXEC, 0);
    copy.m_readTimeout = m_readTimeout;
    copy.m_writeTimeout = m_writeTimeout;
    copy.m_keepAlive = m_keepAlive;
    copy.m_keepAliveTime = m_keepAliveTime;
    copy.m_keepAliveInterval = m_keepAliveInterval;
    copy.m_keepAliveProbes = m_keepAliveProbes;
    return copy;
}

void TCPClient::shutdown()
{
    if (connected())
        ::shutdown(m_socket, SHUT_RDWR);
}

std::string TCPClient::address() const
{
    return TCPSocket::hostText(TCPSocket::peerAddress(m_socket));
}

uint16_t TCPClient::port() const
{
    return TCPSocket::portOf(TCPSocket::peerAddress(m_socket));
}

// Stores a changed setting and applies it to an open socket at once; the
// result of the system call is not reported.
template <typename T, typename Apply>
void TCPClient::change(T& field, T value, Apply apply)
{
    if (field == value)
        return;
    field = value;
    if (connected())
        apply();
}

void TCPClient::setReadTimeout(int ms)
{
    // Receives do not block, so the stored field is what limits them, from the next deadline on.
    change(m_readTimeout, ms, [&] { setTimeoutOption(m_socket, SO_RCVTIMEO, ms); });
}

void TCPClient::setWriteTimeout(int ms)
{
    change(m_writeTimeout, ms, [&] { setTimeoutOption(m_socket, SO_SNDTIMEO, ms); });
}

void TCPClient::setKeepAlive(bool on)
{
    change(m_keepAlive, on, [&] { setIntOption(m_socket, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); });
}

void TCPClient::setKeepAliveTime(int seconds)
{
    change(m_keepAliveTime, seconds, [&] { setIntOption(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, seconds); });
}

void TCPClient::setKeepAliveInterval(int seconds)
{
    change(m_keepAliveInterval, seconds, [&] { setIntOption(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, seconds); });
}

void TCPClient::setKeepAliveProbes(int count)
{
    change(m_keepAliveProbes, count, [&] { setIntOption(m_socket, IPPROTO_TCP, TCP_KEEPCNT, count); });
}

void TCPClient::setInterrupt(Interrupt check)
{
    m_interrupt = std::move(check);
}

int TCPClient::transferTime(size_t bytes, int baseMs)
{
    // Whole seconds and the remainder are converted apart, so that bytes * 1000 is never formed
    // and cannot overflow. For 20000 bytes and a base of 1000: 1000 + 2 * 1000 + 3616 * 1000 /
    // 8192 = 3441 ms. A negative base counts as 0.
    const size_t ms = size_t(std::max(baseMs, 0)) + bytes / MIN_TRANSFER_RATE * 1000 +
                      bytes % MIN_TRANSFER_RATE * 1000 / MIN_TRANSFER_RATE;
    return int(std::min<size_t>(ms, size_t(INT32_MAX)));
}

// Counted from the moment of the call. Callers ask again before each receive, so this limits the
// silence between arrivals, not a whole read.
TCPClient::Clock::time_point TCPClient::readDeadline() const
{
    return m_readTimeout > 0 ? Clock::now() + std::chrono::milliseconds(m_readTimeout) : Clock::time_point::max();
}

TCPClient::Wait TCPClient::waitFor(short events, Clock::time_point deadline) const
{
    for (;;) {
        // Asked before the deadline is looked at and again after each slice of the wait, so a true
        // answer wins over a time-out.
        if (m_interrupt && m_interrupt())
            return Wait::Interrupted;
        int ms = -1;
        if (deadline != Clock::time_point::max()) {
            // Rounded up: with 0.3 ms left, poll waits 1 ms, where rounding down would report a
            // time-out too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Wait::TimedOut;
            ms = int(std::min<long long>(left, INT32_MAX));
        }
        // A long or endless wait is cut into slices of at most INTERRUPT_CHECK. A slice that runs
        // out makes poll return 0, and the loop starts over.
        if (m_interrupt)
            ms = ms < 0 ? INTERRUPT_CHECK : std::min(ms, INTERRUPT_CHECK);
        pollfd p{m_socket, events, 0};
        const int ready = poll(&p, 1, ms);
        // Ready, or an error that the receive or send then reports.
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return Wait::Ready;
    }
}

long TCPClient::receive(uint8_t* buffer, size_t size, Clock::time_point deadline)
{
    for (;;) {
        // Data that has already arrived is returned even when the deadline has passed or an
        // interrupt is due.
        const ssize_t n = ::recv(m_socket, buffer, size, MSG_DONTWAIT);
        if (n >= 0)
            return long(n);
        if (errno == EINTR)
            continue;
        if (!timedOut(errno))
            return -1;
        if (waitFor(POLLIN, deadline) != Wait::Ready)
            return -2;
    }
}

int TCPClient::read()
{
    if (!connected())
        return -1;
    uint8_t byte;
    const long n = receive(&byte, 1, readDeadline());
    if (n == 1)
        return byte;
    // Only a time-out or interrupt keeps the connection; the end of the stream and errors fall
    // through to close().
    if (n == -2)
        return -1;
    close();
    return -1;
}

int TCPClient::read(std::vector<uint8_t>& bytes, unsigned count)
{
    return read(bytes, count, 0);
}

int TCPClient::read(std::vector<uint8_t>& bytes, unsigned count, int totalMs)
{
    if (count == 0)
        return 0;
    if (!connected())
        return -1;
    const auto total = totalMs > 0 ? Clock::now() + std::chrono::milliseconds(totalMs) : Clock::time_point::max();
    const size_t start = bytes.size();
    bytes.resize(start + count);
    size_t got = 0;
    int result = 0;
    while (got < count) {
        // The earlier limit wins. With a read time-out of 500 and a total of 2000, the read ends
        // after 500 ms of silence or 2000 ms in all, even if bytes keep trickling in.
        const long n = receive(bytes.data() + start + got, count - got, std::min(readDeadline(), total));
        if (n > 0) {
            got += size_t(n);
        } else if (n == -2) {
            break;
        } else {
            close();
            result = -1;
            break;
        }
    }
    // Only received bytes stay appended, also when the connection was lost.
    bytes.resize(start + got);
    return result < 0 ? -1 : int(got);
}

int TCPClient::getline(std::string& text)
{
    while (connected()) {
        // Tested before receiving, so no byte is lost at the limit: the rest of a long line waits
        // for the next call, which needs an emptied text to get on.
        if (text.size() >= MAX_LINE)
            return 1;
        uint8_t byte;
        const long n = receive(&byte, 1, readDeadline());
        if (n == 1) {
            if (byte == '\n')
                return 1;
            // CR is dropped wherever it stands in the line, not just before LF.
            if (byte != '\r')
                text.push_back(char(byte));
            continue;
        }
        if (n != -2)
            close();
        // What was collected stays in the text, so after a time-out a call with the same string
        // continues the line.
        return 0;
    }
    return 0;
}

int TCPClient::write(uint8_t byte)
{
    return send(&byte, 1);
}

int TCPClient::send(const uint8_t* data, size_t size)
{
    if (!connected())
        return -1;
    // Fixed once before the loop, so a peer that takes a few bytes at a time cannot extend it.
    const auto deadline =
        m_writeTimeout > 0 ? Clock::now() + std::chrono::milliseconds(m_writeTimeout) : Clock::time_point::max();
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a
        // SIGPIPE that could end the process.
        const ssize_t n = ::send(m_socket, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && timedOut(errno)) {
            if (waitFor(POLLOUT, deadline) == Wait::Ready)
                continue;
            // Part of a message went out: the connection ends for every
            // holder, so that the peer and any reader see it.
            shutdown();
            // Has to follow shutdown(), which does nothing once the descriptor is -1.
            close();
            break;
        } else {
            close();
            return -1;
        }
    }
    return int(sent);
}

int TCPClient::write(const std::vector<uint8_t>& bytes)
{
    return send(bytes.data(), bytes.size());
}

int TCPClient::print(const std::string& text)
{
    return send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int TCPClient::println(const std::string& text)
{
    // Text and line end go out in one send, under one deadline.
    return print(text + "\r\n");
}
