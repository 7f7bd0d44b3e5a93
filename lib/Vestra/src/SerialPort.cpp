/*
 * Drives a serial line through termios, with its state held in one impl object. open() applies raw
 * settings and keeps the ones it found, which close() puts back. Reads go through readChecked(),
 * which tells a timeout from a hang-up by the settings last applied, so whatever changes the line
 * must also update that copy. getline() may read one byte too many and leaves it in pending, which
 * read(), readBytes(count) and available() take into account. Failures noted through fail() keep
 * errno for error() and errorStr().
 */
#include "SerialPort.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct Rate {
    unsigned baud;
    speed_t code;
};

// speedCode(), supportsBaudrate() and getBaudrate() all search this table, so a speed added here
// is known to the three of them.
constexpr Rate RATES[] = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// A speed missing from the table gives 9600 without an error: 250000 sets the line to 9600.
// supportsBaudrate() tells beforehand.
speed_t speedCode(unsigned baud)
{
    for (const auto& r : RATES)
        if (r.baud == baud)
            return r.code;
    return B9600;
}

// Turns milliseconds into VMIN and VTIME: -1 waits for a byte without limit, 0 returns at once.
// VTIME counts tenths of a second in one byte, so other values are rounded down and held within 1
// to 255: 250 becomes 2 (200 ms), 50 becomes 1 (100 ms), 30000 becomes 255 (25.5 s).
void applyReadTimeout(termios& t, int ms)
{
    if (ms == -1) {
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else if (ms == 0) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
    } else {
        int tenths = ms / 100;
        if (tenths < 1)
            tenths = 1;
        if (tenths > 255)
            tenths = 255;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = cc_t(tenths);
    }
}

// read(2) that resumes after a signal.
ssize_t readRetrying(int fd, void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Resumes only when a signal came before anything was written; a short count is passed on as it
// is.
ssize_t writeRetrying(int fd, const void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = ::write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

struct SerialPort::impl {
    int descriptor = -1;
    // The line as open() found it, for close() to restore.
    termios savedSettings{};
    // What was last applied to the device; readChecked() looks at its VMIN.
    termios settings{};
    // Stays after later successes: only another failure or setError() replaces it.
    int lastError = 0;
    serial_struct serialSettings{};
    // getline() looks one byte past a line end; a byte that is not the
    // second half of the line end waits here for the next read.
    int pending = -1;
    // Set by reads alone, and kept until the descriptor is closed.
    bool hungUp = false;

    // Reads what the line holds, noting a hang-up. A read that returns
    // nothing is a timeout only while the line still stands: with blocking
    // reads it is end of file, and a hung-up tty reports POLLHUP.
    ssize_t readChecked(void* buffer, size_t size)
    {
        const ssize_t n = readRetrying(descriptor, buffer, size);
        if (n < 0 && errno == EIO)
            hungUp = true;
        if (n == 0 && size > 0) {
            pollfd line{descriptor, POLLIN, 0};
            if (settings.c_cc[VMIN] > 0 ||
                (::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0))
                hungUp = true;
        }
        return n;
    }

    // Must run before any clean-up call, which could overwrite errno. Returns false so that
    // callers can fail in one statement.
    bool fail()
    {
        lastError = errno;
        return false;
    }

    // Starts from zeroed settings, which leaves echo, line editing and character translation off,
    // so bytes pass unchanged. Parity 1 is even, 2 is odd, anything else none; data bits other
    // than 5 to 7 mean 8, and stop bits other than 2 mean one.
    bool configure(unsigned baud, int readTimeout, int dataBits, int stopBits, int parity)
    {
        termios t{};
        const speed_t code = speedCode(baud);
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
        switch (dataBits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
        }
        if (stopBits == 2)
            t.c_cflag |= CSTOPB;
        if (parity == 1)
            t.c_cflag |= PARENB;
        else if (parity == 2)
            t.c_cflag |= PARENB | PARODD;
        // CREAD turns the receiver on; CLOCAL ignores the modem lines, so no carrier is needed
        // once reads block.
        t.c_cflag |= CREAD | CLOCAL;
        t.c_cflag &= ~CRTSCTS;
        applyReadTimeout(t, readTimeout);
        // Input that arrived under the former settings is dropped. The copy below is updated only
        // after the device took the new ones.
        if (tcflush(descriptor, TCIFLUSH) != 0 || tcsetattr(descriptor, TCSANOW, &t) != 0)
            return fail();
        settings = t;
        return true;
    }

    // Closes the descriptor without touching the last error.
    void release()
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
        pending = -1;
        hungUp = false;
    }
};

SerialPort::SerialPort() : m_impl(std::make_unique<impl>()) {}

SerialPort::~SerialPort()
{
    close();
}

bool SerialPort::open(const std::string& device, int baudrate, int readTimeout, int dataBits, int stopBits,
                      int parity)
{
    impl& p = *m_impl;
    // A port still open is closed first, which restores the former device's settings and empties
    // pending.
    if (p.descriptor >= 0 && !close())
        return false;

    // Non-blocking so that a device waiting for its carrier cannot hold the
    // open; blocking reads are restored once CLOCAL is in force.
    p.descriptor = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.descriptor < 0)
        return p.fail();
    if (tcgetattr(p.descriptor, &p.savedSettings) != 0) {
        p.fail();
        p.release();
        return false;
    }
    ioctl(p.descriptor, TIOCGSERIAL, &p.serialSettings); // not every driver has these

    if (!p.configure(unsigned(baudrate), readTimeout, dataBits, stopBits, parity)) {
        p.release();
        return false;
    }
    const int flags = fcntl(p.descriptor, F_GETFL);
    if (flags < 0 || fcntl(p.descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // The error is noted before the settings are put back, as tcsetattr() may change errno.
        p.fail();
        tcsetattr(p.descriptor, TCSANOW, &p.savedSettings);
        p.release();
        return false;
    }
    return true;
}

// Closing a closed port succeeds, so the destructor may call this at any time. The settings go
// back first, while the descriptor is still valid.
bool SerialPort::close()
{
    impl& p = *m_impl;
    if (p.descriptor < 0)
        return true;
    tcsetattr(p.descriptor, TCSANOW, &p.savedSettings);
    // Linux frees the descriptor even when close() reports an error, so the
    // port never keeps a number that may already belong to another file.
    const int result = ::close(p.descriptor);
    p.descriptor = -1;
    p.pending = -1;
    p.hungUp = false;
    if (result != 0)
        return p.fail();
    return true;
}

// The byte left over by getline() comes before new input. Returns 0 to 255, or -1 for timeout,
// hang-up and error alike; hungUp() tells the hang-up apart.
int SerialPort::read()
{
    impl& p = *m_impl;
    if (p.pending >= 0) {
        const int byte = p.pending;
        p.pending = -1;
        return byte;
    }
    uint8_t byte;
    return p.readChecked(&byte, 1) == 1 ? byte : -1;
}

bool SerialPort::write(uint8_t byte)
{
    if (writeRetrying(m_impl->descriptor, &byte, 1) == 1)
        return true;
    return m_impl->fail();
}

size_t SerialPort::writeBytes(const std::string& text)
{
    return writeBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

size_t SerialPort::writeBytes(const std::vector<uint8_t>& bytes)
{
    return writeBytes(bytes.data(), bytes.size());
}

// Makes one write and returns how many bytes were taken, which may be fewer than size; a caller
// that needs all of them sent must go on with the rest. An error returns 0.
size_t SerialPort::writeBytes(const uint8_t* data, size_t size)
{
    const ssize_t n = writeRetrying(m_impl->descriptor, data, size);
    if (n < 0) {
        m_impl->fail();
        return 0;
    }
    return size_t(n);
}

// Reads on until count bytes are there or one read yields nothing. With a timeout set, asking for
// 10 when 4 arrive returns those 4. The timeout applies to each read, so a slow sender can stretch
// the whole call well beyond it.
std::vector<uint8_t> SerialPort::readBytes(unsigned count)
{
    impl& p = *m_impl;
    std::vector<uint8_t> buffer(count);
    size_t got = 0;
    if (count > 0 && p.pending >= 0) {
        buffer[got++] = uint8_t(p.pending);
        p.pending = -1;
    }
    while (got < count) {
        const ssize_t n = p.readChecked(buffer.data() + got, count - got);
        if (n == 0)
            break;
        if (n < 0) {
            p.fail();
            return {};
        }
        got += size_t(n);
    }
    buffer.resize(got);
    return buffer;
}

// A line ends at CR, LF or the two together in either order, and is returned without its end.
// "AB\r\nC" gives "AB", the LF is dropped and C is left to read. In "A\n\nB" the second LF is no
// pair half, so it waits in pending and gives an empty line next. An empty result may also be a
// timeout. At MAX_LINE bytes the line is returned unfinished, and the next call goes on from
// there.
std::string SerialPort::getline()
{
    impl& p = *m_impl;
    std::string line;
    while (line.size() < MAX_LINE) {
        const int byte = read();
        if (byte < 0)
            return line;
        if (byte != '\r' && byte != '\n') {
            line.push_back(char(byte));
            continue;
        }
        int waiting = 0;
        if (ioctl(p.descriptor, FIONREAD, &waiting) != 0) {
            p.fail();
            return line;
        }
        // Looks further only when a byte is already there, as read() could otherwise wait out its
        // timeout. The read() above has emptied pending, so storing a byte there overwrites
        // nothing.
        if (waiting > 0) {
            const int next = read();
            const bool pairHalf = (next == '\r' || next == '\n') && next != byte;
            if (next >= 0 && !pairHalf)
                p.pending = next;
        }
        return line;
    }
    return line;
}

int SerialPort::getUnderlying() const
{
    return m_impl->descriptor;
}

bool SerialPort::supportsBaudrate(unsigned baudrate)
{
    for (const auto& r : RATES)
        if (r.baud == baudrate)
            return true;
    return false;
}

// Starts from the device's present settings, so data bits, parity and read timeout stay as they
// are.
bool SerialPort::setBaudrate(unsigned baudrate)
{
    impl& p = *m_impl;
    termios t{};
    if (tcgetattr(p.descriptor, &t) != 0)
        return p.fail();
    const speed_t code = speedCode(baudrate);
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    if (tcsetattr(p.descriptor, TCSANOW, &t) != 0)
        return p.fail();
    p.settings = t;
    return true;
}

bool SerialPort::setReadTimeout(int ms)
{
    impl& p = *m_impl;
    termios t{};
    if (tcgetattr(p.descriptor, &t) != 0)
        return p.fail();
    applyReadTimeout(t, ms);
    if (tcsetattr(p.descriptor, TCSANOW, &t) != 0)
        return p.fail();
    p.settings = t;
    return true;
}

bool SerialPort::setLowLatency(bool on)
{
    impl& p = *m_impl;
    // The driver's whole structure is read first and written back with one flag changed, which
    // keeps its other fields.
    serial_struct s{};
    if (ioctl(p.descriptor, TIOCGSERIAL, &s) != 0)
        return p.fail();
    if (on)
        s.flags |= ASYNC_LOW_LATENCY;
    else
        s.flags &= ~ASYNC_LOW_LATENCY;
    if (ioctl(p.descriptor, TIOCSSERIAL, &s) != 0)
        return p.fail();
    p.serialSettings = s;
    return true;
}

// Drops input not yet read and output not yet sent; pending goes too, as it belongs to the same
// old input.
bool SerialPort::flush()
{
    impl& p = *m_impl;
    if (tcflush(p.descriptor, TCIOFLUSH) != 0)
        return p.fail();
    p.pending = -1;
    return true;
}

bool SerialPort::drain()
{
    if (tcdrain(m_impl->descriptor) != 0)
        return m_impl->fail();
    return true;
}

int SerialPort::available()
{
    impl& p = *m_impl;
    int waiting = 0;
    if (ioctl(p.descriptor, FIONREAD, &waiting) != 0) {
        p.fail();
        return 0;
    }
    // The byte in pending has left the driver's queue, so it is added here.
    return waiting + (p.pending >= 0 ? 1 : 0);
}

bool SerialPort::hungUp() const
{
    return m_impl->hungUp;
}

std::string SerialPort::errorStr() const
{
    return std::strerror(m_impl->lastError);
}

// --- Orsine's build: line queries and bulk reads ------------------------

int SerialPort::error() const
{
    return m_impl->lastError;
}

void SerialPort::setError(int number)
{
    m_impl->lastError = number;
}

// Appends to text without clearing it. On false the bytes received so far stay there, so a further
// call with the same text continues the line.
bool SerialPort::getline(std::string& text, uint8_t delimiter)
{
    for (;;) {
        const int byte = read();
        if (byte < 0)
            return false;
        // Tested before CR and LF are skipped, so either of them can be the delimiter.
        if (byte == delimiter)
            return true;
        if (byte != '\r' && byte != '\n')
            text.push_back(static_cast<char>(byte));
    }
}

bool SerialPort::getBaudrate(unsigned& rate)
{
    impl& p = *m_impl;
    termios t{};
    if (tcgetattr(p.descriptor, &t) != 0)
        return p.fail();
    const speed_t code = cfgetospeed(&t);
    rate = 9600;  // also every speed below the table
    for (const auto& r : RATES)
        if (r.code == code)
            rate = r.baud;
    return true;
}

// Reports what the line really uses, after rounding: a timeout set as 250 reads back as 200.
bool SerialPort::getReadTimeout(int& ms)
{
    impl& p = *m_impl;
    termios t{};
    if (tcgetattr(p.descriptor, &t) != 0)
        return p.fail();
    const int minimum = t.c_cc[VMIN];
    const int tenths = t.c_cc[VTIME];
    if (minimum == 1 && tenths == 0)
        ms = -1;
    else if (minimum == 0 && tenths == 0)
        ms = 0;
    else if (minimum == 0)
        ms = tenths * 100;
    return true;
}

bool SerialPort::getLowLatency(bool& on)
{
    impl& p = *m_impl;
    serial_struct s{};
    if (ioctl(p.descriptor, TIOCGSERIAL, &s) != 0)
        return p.fail();
    on = (s.flags & ASYNC_LOW_LATENCY) != 0;
    return true;
}

// Makes a single read of at most 250 bytes and does not wait for the chunk to fill.
size_t SerialPort::readBytes(std::vector<uint8_t>& bytes)
{
    constexpr size_t chunk = 250;
    bytes.assign(chunk, 0);
    const ssize_t n = m_impl->readChecked(bytes.data(), chunk);
    if (n < 0) {
        m_impl->fail();
        return 0;
    }
    bytes.resize(static_cast<size_t>(n));
    return bytes.size();
}

size_t SerialPort::readBytes(std::string& text)
{
    std::vector<uint8_t> bytes;
    const size_t n = readBytes(bytes);
    text.assign(bytes.begin(), bytes.end());
    return n;
}
