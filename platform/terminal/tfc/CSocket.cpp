/*
 * Takes a stream socket through one non-blocking life cycle. startConnect opens the descriptor and
 * leaves it CONNECTING, waitForConnected settles the outcome and lets acceptPeer veto it, and
 * reading or writing works only after that. Waits go through poll with a time limit, as the
 * descriptor itself does not block. A broken stream sets m_state to UNCONNECTED but keeps m_fd
 * open until close, the destructor or the next startConnect.
 */
#include "tfc/CSocket.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tfc {
namespace {

// Waits for events on fd for at most ms, across interrupted polls.
int waitFor(int fd, short events, int ms)
{
    // The deadline is fixed before the loop, so an interrupted poll resumes with the time left:
    // 1000 ms interrupted after 300 waits about 700 more. A negative ms counts as 0, one look
    // without waiting.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        pollfd pfd{fd, events, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int n = poll(&pfd, 1, left.count() > 0 ? int(left.count()) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? pfd.revents : 0;
    }
}

} // namespace

CSocket::~CSocket() { close(); }

void CSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // The -1 makes a second close harmless: the system may have given the old number to another
    // file by then.
    m_fd = -1;
    m_state = UNCONNECTED;
}

bool CSocket::startConnect(int family, const void* address, unsigned addressLength)
{
    close();
    m_fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    if (::connect(m_fd, static_cast<const sockaddr*>(address), addressLength) == 0) {
        m_state = CONNECTING; // confirmed (and the peer checked) by waitForConnected
        return true;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        close();
        return false;
    }
    m_state = CONNECTING;
    return true;
}

bool CSocket::waitForConnected(int ms)
{
    if (m_state == CONNECTED)
        return true;
    if (m_state != CONNECTING)
        return false;
    // A timeout leaves the state CONNECTING, so the caller may wait again.
    if (!(waitFor(m_fd, POLLOUT, ms) & (POLLOUT | POLLERR | POLLHUP)))
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connect also ends the wait, and SO_ERROR tells it from a successful one.
    // acceptPeer comes last because it needs a standing connection.
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 || !acceptPeer()) {
        close();
        return false;
    }
    m_state = CONNECTED;
    return true;
}

bool CSocket::waitForRead(int ms)
{
    if (m_state != CONNECTED)
        return false;
    return waitFor(m_fd, POLLIN, ms) & (POLLIN | POLLHUP | POLLERR);
}

int CSocket::read(size_t maximum, uint8_t* buffer)
{
    if (m_state != CONNECTED || !buffer)
        return 0;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, maximum, 0);
        if (n > 0)
            return int(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            m_state = UNCONNECTED; // end of stream or a broken connection
        return 0;
    }
}

int CSocket::read(size_t maximum, std::string& text)
{
    const size_t old = text.size();
    text.resize(old + maximum);
    const int n = read(maximum, reinterpret_cast<uint8_t*>(text.data() + old));
    // The count is 0 or more, so this only trims the unused tail.
    text.resize(old + size_t(n));
    return n;
}

bool CSocket::write(const uint8_t* data, size_t length)
{
    if (m_state != CONNECTED)
        return false;
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the process
        // by default.
        const ssize_t n = ::send(m_fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The second is granted for each stall, not for the whole write.
            if (!waitFor(m_fd, POLLOUT, 1000))
                return false;
        } else {
            m_state = UNCONNECTED;
            return false;
        }
    }
    return true;
}

} // namespace tfc
