#include "hal/CSerial.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "PlatformHooks.h"
#include "PlatformSettings.h"
#include "hal/CLog.h"

namespace hal {
namespace {

speed_t speedOf(CSerial::BaudRate baud)
{
    switch (baud) {
    case CSerial::BAUD_9600: return B9600;
    case CSerial::BAUD_19200: return B19200;
    case CSerial::BAUD_38400: return B38400;
    case CSerial::BAUD_57600: return B57600;
    case CSerial::BAUD_115200: return B115200;
    case CSerial::BAUD_230400: return B230400;
    case CSerial::BAUD_460800: return B460800;
    case CSerial::BAUD_921600: return B921600;
    }
    return B0;
}

tcflag_t sizeOf(int bits)
{
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

void logError(const std::string& text)
{
    CLog log;
    log << CLog::LOG_LEVEL_ERROR << text << CLog::endl;
}

} // namespace

CSerial::CSerial(SerialPorts port) : m_port(port) {}

CSerial::~CSerial() { close(); }

bool CSerial::open(bool blocking)
{
    close();
    if (const auto& map = platform::hooks().serialPath) {
        m_path = map(m_port);
    } else {
        const int index = m_port >= USB1 ? m_port - USB1 : m_port - 1;
        const std::string fallback = (m_port >= USB1 ? "/dev/ttyUSB" : "/dev/ttyS") + std::to_string(index);
        const auto path = platform::settings::text("serialPorts", std::to_string(m_port), fallback);
        if (!path)
            return false;
        m_path = *path;
    }
    const speed_t speed = speedOf(m_baud);
    if (speed == B0)
        return false;
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (blocking ? 0 : O_NONBLOCK));
    if (m_fd < 0) {
        logError("CSerial: cannot open " + m_path);
        return false;
    }
    termios tio{};
    if (tcgetattr(m_fd, &tio) != 0) {
        close();
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | sizeOf(m_mode) | CLOCAL | CREAD;
    if (m_flow == 1)
        tio.c_cflag |= CRTSCTS;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(m_fd, TCSANOW, &tio) != 0) {
        close();
        return false;
    }
    return true;
}

void CSerial::setTimeout(int ms)
{
    m_timeout = ms;
    platform::recordEvent("serial " + std::to_string(m_port) + " setTimeout " + std::to_string(ms));
}

void CSerial::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool CSerial::flush(bool input, bool output)
{
    if (m_fd < 0)
        return false;
    if (!input && !output)
        return true;
    return tcflush(m_fd, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) == 0;
}

bool CSerial::send(const uint8_t* data, size_t length)
{
    if (m_fd < 0)
        return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_fd, data + done, length - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{m_fd, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) <= 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool CSerial::receive(std::string* text, size_t maximum)
{
    if (!text)
        return false;
    text->clear();
    if (m_fd < 0)
        return false;
    // Wait for the first byte within the time-out, then take what follows
    // until the inter-character gap (if any) or the maximum.
    int wait = m_timeout;
    while (text->size() < maximum) {
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[512];
        const size_t want = std::min(sizeof buffer, maximum - text->size());
        const ssize_t n = ::read(m_fd, buffer, want);
        if (n <= 0)
            break;
        text->append(buffer, size_t(n));
        if (m_ict <= 0)
            break;
        wait = m_ict;
    }
    return true;
}

} // namespace hal
