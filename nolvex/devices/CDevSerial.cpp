#include "CDevSerial.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "CDeadline.h"
#include "Log.h"

namespace {

speed_t speedOf(unsigned baud)
{
    switch (baud) {
    case 115200:
        return B115200;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B9600;
    }
}

} // namespace

CDevSerial::~CDevSerial()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

unsigned CDevSerial::baudOf(int index)
{
    switch (index) {
    case 1:
        return 115200;
    case 2:
        return 460800;
    case 3:
        return 921600;
    default:
        return 9600;
    }
}

bool CDevSerial::open()
{
    if (m_fd >= 0)
        return true;
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0) {
        nfc::logError("Can't open serial port: %s, errno: %d", m_path.c_str(), errno);
        return false;
    }
    termios settings{};
    if (tcgetattr(m_fd, &settings) != 0) {
        nfc::logInfo("Can't read port settings");
    } else {
        cfmakeraw(&settings);
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        cfsetispeed(&settings, B115200);
        cfsetospeed(&settings, B115200);
        settings.c_iflag &= tcflag_t(~(IXON | IXOFF));
        settings.c_iflag |= IGNBRK | IGNPAR;
        settings.c_cflag &= tcflag_t(~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS));
        settings.c_cflag |= CS8;
        if (tcsetattr(m_fd, TCSAFLUSH, &settings) != 0)
            nfc::logInfo("Can't apply port settings");
        else
            tcflush(m_fd, TCIFLUSH);
    }
    applyRts();
    return true;
}

void CDevSerial::setSpeed(int index)
{
    if (index == m_speedIndex || m_fd < 0)
        return;
    tcdrain(m_fd);
    tcflush(m_fd, TCIFLUSH);
    termios settings{};
    if (tcgetattr(m_fd, &settings) != 0) {
        nfc::logInfo("Can't read port settings");
        return;
    }
    const speed_t speed = speedOf(baudOf(index));
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(m_fd, TCSAFLUSH, &settings) != 0) {
        nfc::logInfo("Can't apply port settings");
        return;
    }
    tcdrain(m_fd);
    tcflush(m_fd, TCIFLUSH);
    m_speedIndex = index;
}

bool CDevSerial::applyRts()
{
    int bits = TIOCM_RTS;
    if (ioctl(m_fd, m_rts == 0 ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
        nfc::logError("RTS line control is failed: %d", errno);
        return false;
    }
    return true;
}

bool CDevSerial::exchange(const uint8_t* data, uint32_t length, uint8_t rts, uint8_t* answer, uint32_t answerLength)
{
    if (rts != m_rts) {
        m_rts = rts;
        if (!applyRts())
            return false;
    }
    const ssize_t written = ::write(m_fd, data, length);
    if (written < 0 || uint32_t(written) != length) {
        nfc::logError("Send to serial is not successfull");
        return false;
    }
    if (!answer)
        return true;

    // Ten bits per byte each way at the line's speed, then the margin.
    const uint64_t transferUs = uint64_t(length + answerLength) * 10 * 1000000 / baudOf(m_speedIndex);
    CDeadline deadline;
    deadline.startUs(transferUs + uint64_t(m_marginMs) * 1000);
    uint32_t received = 0;
    while (received < answerLength) {
        const ssize_t n = ::read(m_fd, answer + received, answerLength - received);
        if (n > 0) {
            received += uint32_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            nfc::logError("read() returned error: %d", errno);
            return false;
        }
        if (deadline.expired()) {
            nfc::logError("read() returned nothing!");
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        const uint64_t remaining = deadline.remainingUs();
        ::poll(&p, 1, int((remaining + 999) / 1000));
    }
    return true;
}
