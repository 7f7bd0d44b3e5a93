#include "PahoSocket.h"

#include "NoDelay.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <cstddef>
#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Every watch lives in this list while it exists; the mutex also guards the
// watches' socket fields. Both are never destroyed: a connection the
// library's threads still end while the program exits drops its watch after
// the exit handlers ran.
std::mutex& watchLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<PahoSocket*>& watches()
{
    static auto* list = new std::vector<PahoSocket*>;
    return *list;
}

// With watchLock() held. Paho formats a protocol line for every packet while the
// trace is on (a clock read, a look at /etc/localtime and a call of
// onTrace on the thread that sends or receives it): on only while a watch
// waits for its CONNECT. Errors alone are traced otherwise, which onTrace
// ignores.
void traceWhileWaiting()
{
    const bool waiting = std::any_of(watches().begin(), watches().end(), [](const PahoSocket* watch) {
        return watch->waiting();
    });
    MQTTAsync_setTraceLevel(waiting ? MQTTASYNC_TRACE_PROTOCOL : MQTTASYNC_TRACE_ERROR);
}

void onTrace(MQTTASYNC_TRACE_LEVELS, char* message)
{
    if (!message)
        return;
    std::lock_guard lock(watchLock());
    if (watches().empty())
        return;
    const std::string line(message);
    if (line.find(" -> CONNECT ") == std::string::npos)
        return;
    for (PahoSocket* watch : watches()) {
        if (watch->offer(line))
            return;
    }
}

} // namespace

PahoSocket::PahoSocket(std::string clientId, uint16_t port) : m_clientId(std::move(clientId)), m_port(port)
{
    static std::once_flag traceOn;
    std::call_once(traceOn, [] { MQTTAsync_setTraceCallback(onTrace); });
    std::lock_guard lock(watchLock());
    watches().push_back(this);
    traceWhileWaiting();
}

PahoSocket::~PahoSocket()
{
    std::lock_guard lock(watchLock());
    watches().erase(std::find(watches().begin(), watches().end(), this));
    if (m_fd >= 0)
        close(m_fd);
    else
        traceWhileWaiting();
}

bool PahoSocket::offer(const std::string& line)
{
    if (m_fd >= 0)
        return false;
    // "... <socket> <client id> -> CONNECT version ..."
    const std::string tail = " " + m_clientId + " -> CONNECT ";
    const size_t at = line.find(tail);
    if (at == std::string::npos || at == 0)
        return false;
    size_t start = line.rfind(' ', at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string number = line.substr(start, at - start);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Paho is writing the line's packet to this socket right now.
    const int fd = std::atoi(number.c_str());
    // The same id may talk to another broker from this process.
    if (NoDelay::peerPort(fd) != m_port)
        return false;
    m_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Small packets go out at once: with Nagle's algorithm a QoS 2 reply's
    // second packet waits for the broker's delayed acknowledgement. Paho sets
    // no socket option of its own; the duplicate shares the socket.
    const int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    traceWhileWaiting();
    return true;
}

bool PahoSocket::cut()
{
    std::lock_guard lock(watchLock());
    return m_fd >= 0 && shutdown(m_fd, SHUT_RDWR) == 0;
}

bool PahoSocket::progressed()
{
    std::lock_guard lock(watchLock());
    if (m_fd < 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    // A kernel without the count answers with a shorter structure.
    if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    const bool more = m_counted && info.tcpi_bytes_acked > m_acked;
    m_acked = info.tcpi_bytes_acked;
    m_counted = true;
    return more;
}
