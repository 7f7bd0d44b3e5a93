/*
 * Opens a pseudo-terminal in raw mode and plays the peer on its master end, which is set
 * non-blocking. Writing repeats until every byte is taken; reading polls before each read and ends
 * on silence, at a deadline or on a failed read. The slave descriptor kept here also shows the
 * settings another opener of the device has made, since they belong to the terminal and not to a
 * descriptor.
 */
#include "PtyPair.h"
#include "TimeFactor.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

PtyPair::PtyPair()
{
    char name[256] = {};
    termios raw{};
    // Raw from the start: no echo and no line-end translation, even before the other side sets its
    // own mode.
    cfmakeraw(&raw);
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    m_slavePath = name;
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    if (m_master >= 0)
        close(m_master);
    if (m_slave >= 0)
        close(m_slave);
}

void PtyPair::write(const std::vector<uint8_t>& bytes) const
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The terminal's buffer is full or a signal came in between: wait up to 100 ms for
            // room, then try again from the first byte not yet taken.
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            throw std::runtime_error("pty write failed");
        }
    }
}

void PtyPair::write(const std::string& text) const
{
    write(std::vector<uint8_t>(text.begin(), text.end()));
}

static bool waitReadable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    // A hang-up or error without data also wakes poll, hence the look at POLLIN.
    return poll(&p, 1, int(timeout.count())) > 0 && (p.revents & POLLIN);
}

std::vector<uint8_t> PtyPair::read(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet) const
{
    std::vector<uint8_t> out;
    auto wait = scaled(timeout);
    uint8_t buf[4096];
    while (waitReadable(m_master, wait)) {
        ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
        // The long wait is for the first chunk only, and each chunk starts the quiet time anew.
        // With a timeout of 500 and a quiet of 20 (unscaled), an answer starting at 300 ms ends 20
        // ms after its last chunk.
        wait = scaled(quiet);
    }
    return out;
}

std::vector<uint8_t> PtyPair::readExactly(size_t n, std::chrono::milliseconds timeout) const
{
    std::vector<uint8_t> out;
    // One deadline for the whole read, so bytes that trickle in do not extend it.
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    uint8_t buf[4096];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(m_master, left))
            break;
        // Never asks for more than is missing, so later bytes stay for the next read: for n =
        // 5000, at most 4096 and then the rest.
        ssize_t r = ::read(m_master, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

termios PtyPair::slaveSettings() const
{
    termios t{};
    if (tcgetattr(m_slave, &t) != 0)
        throw std::runtime_error("tcgetattr failed");
    return t;
}

unsigned PtyPair::slaveBaud() const
{
    termios t = slaveSettings();
    return baudFromSpeed(cfgetispeed(&t));
}

unsigned baudFromSpeed(speed_t speed)
{
    struct Entry { speed_t code; unsigned baud; };
    static const Entry table[] = {
        {B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
        {B460800, 460800}, {B921600, 921600},
    };
    // A speed_t is a code and need not equal the baud number, so it is looked up; a speed outside
    // the table gives 0.
    for (const auto& e : table)
        if (e.code == speed)
            return e.baud;
    return 0;
}

} // namespace testsupport
