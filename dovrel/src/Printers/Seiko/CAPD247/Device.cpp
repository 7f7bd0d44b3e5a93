/*
 * Opens a printer node as USB, serial or parallel, writes print data to it, resets it and closes
 * it, answering 0 or a negative code. The path picks the opening routine, which fills a
 * heap-allocated handle; the connection stored there later picks the reset and decides whether
 * closing has terminal settings to restore. Opening, resetting and closing reach the system
 * through sys(), while a write polls the node directly and then runs an AsyncWrite. A handle comes
 * from a successful open and is gone after a successful close.
 */
#include "Printers/Seiko/CAPD247/Device.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "Printers/AsyncWrite.h"
#include "Printers/DeviceAccess.h"

namespace ulvo::Dovrel::Printers::Seiko::CAPD247 {

namespace {

constexpr unsigned long LPIOC_GET_DEVICE_ID_1024 = 0x84005001;  // _IOC(_IOC_READ, 'P', 1, 1024)
constexpr unsigned long LPIOC_SOFT_RESET = 0x5007;
constexpr unsigned long LPGETIRQ_REQUEST = 0x0606;
constexpr unsigned long LPRESET_REQUEST = 0x060C;
constexpr unsigned long LPRESET_FALLBACK = 12;

// The settings of the last serial node opened, put back when it is closed.
termios initialSettings{};

// Looked up on each call, so whichever accessor is current at that moment gets the call.
DeviceAccess& sys() { return DeviceAccess::current(); }

// Errors without a case of their own, ENOENT and ENODEV among them, all become SII_OPEN_ERROR.
int openErrorCode(int error)
{
    switch (error) {
    case EBUSY: return SII_BUSY;
    case EACCES: return SII_UNAUTHORIZED;
    case ENXIO: return SII_INVALID_DEVICE;
    default: return SII_OPEN_ERROR;
    }
}

// Closes fd keeping errno of the failure that made us give up.
void closeKeepingErrno(int fd)
{
    // close() may set errno itself, and the callers turn errno into a result code right
    // afterwards.
    const int error = errno;
    sys().close(fd);
    errno = error;
}

// substr() cuts the path to the prefix length at most, so a shorter path such as "/dev" compares
// unequal.
bool startsWith(const char* path, std::string_view prefix) { return std::string_view(path).substr(0, prefix.size()) == prefix; }

// Accepts the node only if the device ID names SII as the maker. The handle is filled last, so a
// failed open leaves it as it was.
int open_device_usb(sii_device_handle* handle, const char* path)
{
    const int fd = sys().open(path, O_RDWR | O_EXCL);
    if (fd < 0)
        return openErrorCode(errno);
    // Zeroed up front, so an ID shorter than the buffer is terminated too and strstr stays inside
    // it.
    char id[1024] = {};
    if (sys().ioctl(fd, LPIOC_GET_DEVICE_ID_1024, id) < 0) {
        closeKeepingErrno(fd);
        return openErrorCode(errno);
    }
    // The text follows a two-byte length; a full buffer still ends in a terminator here.
    id[sizeof id - 1] = 0;
    // The semicolon makes the value match to its end: "MFG:SIIX;" would be refused.
    if (std::strstr(id + 2, "MFG:SII;") == nullptr) {
        sys().close(fd);
        return openErrorCode(ENODEV);
    }
    handle->connection = SII_USB;
    handle->fd = fd;
    return SII_OK;
}

int open_device_ser(sii_device_handle* handle, const char* path)
{
    // O_NOCTTY keeps the line from becoming the controlling terminal of the process.
    const int fd = sys().open(path, O_RDWR | O_EXCL | O_NOCTTY);
    if (fd < 0)
        return openErrorCode(errno);
    handle->connection = SII_SERIAL;
    handle->fd = fd;
    termios before{};
    if (sys().tcgetattr(fd, &before) != 0) {
        closeKeepingErrno(fd);
        return openErrorCode(errno);
    }
    // Saved only after a successful read; the new settings start from the same copy, so whatever
    // is not set below keeps its value.
    initialSettings = before;
    termios line = before;
    cfsetispeed(&line, B115200);
    cfsetospeed(&line, B115200);
    // CSIZE covers several bits and has to be cleared before CS8 is set. The result is 8 data
    // bits, no parity, one stop bit and RTS/CTS flow control, with the modem lines ignored.
    line.c_cflag = (line.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | CLOCAL | CRTSCTS;
    line.c_iflag = IGNPAR;
    line.c_oflag = 0;
    line.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    // With both at 0 a read returns at once, with 0 bytes if nothing waits; the driver's listener
    // takes that as the end of a burst.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    // The chain stops at the first failing call, so errno belongs to that call.
    if (sys().tcflush(fd, TCIFLUSH) != 0 || sys().tcsetattr(fd, TCSANOW, &line) != 0 ||
        sys().ioctl(fd, TIOCEXCL, nullptr) != 0) {
        closeKeepingErrno(fd);
        return openErrorCode(errno);
    }
    return SII_OK;
}

int open_device_par(sii_device_handle* handle, const char* path)
{
    // Non-blocking, unlike the other two: a read with nothing waiting fails with EAGAIN, which the
    // driver's listener does not count as a failure.
    const int fd = sys().open(path, O_RDWR | O_EXCL | O_NONBLOCK);
    if (fd < 0)
        return openErrorCode(errno);
    handle->connection = SII_PARALLEL;
    handle->fd = fd;
    return SII_OK;
}

int reset_device_usb(sii_device_handle* handle)
{
    return sys().ioctl(handle->fd, LPIOC_SOFT_RESET, nullptr) < 0 ? SII_RESET_ERROR : SII_OK;
}

int reset_device_ser(sii_device_handle* handle)
{
    return sys().tcsendbreak(handle->fd, 0) != 0 ? SII_RESET_ERROR : SII_OK;
}

int reset_device_par(sii_device_handle* handle)
{
    // A parallel port node has no terminal settings as a rule; only a node
    // that has them gets them switched off around the reset.
    termios kept{};
    const bool terminal = sys().tcgetattr(handle->fd, &kept) == 0;
    if (!terminal && errno != ENOTTY)
        return SII_RESET_ERROR;
    if (terminal) {
        termios quiet = kept;
        quiet.c_lflag &= ~(ISIG | ICANON | ECHO);
        if (sys().tcsetattr(handle->fd, TCSANOW, &quiet) != 0)
            return SII_RESET_ERROR;
    }
    int irq = 0;
    unsigned long request = LPRESET_REQUEST;
    // EINVAL switches to the fallback request; after any other outcome LPRESET_REQUEST is used.
    if (sys().ioctl(handle->fd, LPGETIRQ_REQUEST, &irq) != 0 && errno == EINVAL)
        request = LPRESET_FALLBACK;
    // Kept instead of returned at once, because the terminal settings have to be put back first.
    const bool reset = sys().ioctl(handle->fd, request, nullptr) == 0;
    // The settings come back after a failed reset too: the handle stays usable.
    if (terminal && sys().tcsetattr(handle->fd, TCSANOW, &kept) != 0)
        return SII_RESET_ERROR;
    return reset ? SII_OK : SII_RESET_ERROR;
}

using ResetRoutine = int (*)(sii_device_handle*);
// Indexed by SiiConnection, so the order must stay USB, serial, parallel (0, 1, 2).
constexpr ResetRoutine reset_device[] = {reset_device_usb, reset_device_ser, reset_device_par};

} // namespace

// Unknown paths count as serial. "/dev/ttyUSB0" matches none of the prefixes and gets there by the
// last line.
SiiConnection connectionOf(const char* path)
{
    if (startsWith(path, "/dev/usb"))
        return SII_USB;
    if (startsWith(path, "/dev/ttyS"))
        return SII_SERIAL;
    if (startsWith(path, "/dev/lp") || startsWith(path, "/dev/par"))
        return SII_PARALLEL;
    return SII_SERIAL;
}

// *handle is written only on success; the caller then owns the record and gives it back through
// sii_api_close_device.
int sii_api_open_device(sii_device_handle** handle, const char* path)
{
    if (handle == nullptr || path == nullptr)
        return SII_NULL_ARGUMENT;
    auto* record = new (std::nothrow) sii_device_handle{};
    if (record == nullptr)
        return SII_NO_MEMORY;
    int result = SII_OK;
    switch (connectionOf(path)) {
    case SII_USB: result = open_device_usb(record, path); break;
    case SII_PARALLEL: result = open_device_par(record, path); break;
    case SII_SERIAL: result = open_device_ser(record, path); break;
    }
    if (result != SII_OK) {
        delete record;
        return result;
    }
    *handle = record;
    return SII_OK;
}

int write_device(int fd, const uint8_t* data, size_t length, size_t* written,
                 std::optional<std::chrono::milliseconds> timeout)
{
    *written = 0;
    pollfd node{fd, POLLOUT, 0};
    const int ready = ::poll(&node, 1, int(timeout.value_or(kDefaultWriteTimeout).count()));
    if (ready < 0)
        return SII_SELECT_ERROR;
    if (ready == 0)
        return SII_TIMEOUT;
    // A node that reports only an error or hang-up also ends the poll, but without POLLOUT.
    if (!(node.revents & POLLOUT))
        return SII_ACCESS_ERROR;

    // One call sends 1024 bytes at most: of 3000 bytes at least 1976 are left, and *written tells
    // the caller how many went out.
    AsyncWrite request(fd, data, std::min(length, kMaxWriteBlock));
    if (request.submitError() != 0)
        return SII_ACCESS_ERROR;
    // Six waits of five seconds come on top of the poll, so with the default limit a call can last
    // about 60 seconds.
    for (int wait = 0; wait < kWriteWaits; ++wait) {
        const AsyncWrite::Wait state = request.wait(kWriteWaitStep);
        if (state == AsyncWrite::Wait::Failed)
            return SII_ACCESS_ERROR;
        if (state == AsyncWrite::Wait::Finished) {
            int error = 0;
            const ssize_t count = request.result(error);
            if (count < 0)
                return SII_ACCESS_ERROR;
            *written = size_t(count);
            return SII_OK;
        }
    }
    // Taken back if it has not started; otherwise it finishes on its own and
    // its bytes go out once: nothing is submitted again here.
    request.cancel();
    return SII_TIMEOUT;
}

int sii_api_write_device(sii_device_handle* handle, const uint8_t* data, size_t length, size_t* written)
{
    if (handle == nullptr || data == nullptr || written == nullptr)
        return SII_NULL_ARGUMENT;
    if (length == 0)
        return SII_OUT_OF_RANGE;
    return write_device(handle->fd, data, length, written, std::nullopt);
}

int sii_api_reset_device(sii_device_handle* handle)
{
    if (handle == nullptr)
        return SII_NULL_ARGUMENT;
    // Guards the index into reset_device.
    if (handle->connection < SII_USB || handle->connection > SII_PARALLEL)
        return SII_OUT_OF_RANGE;
    return reset_device[handle->connection](handle);
}

int sii_api_close_device(sii_device_handle* handle)
{
    if (handle == nullptr)
        return SII_NULL_ARGUMENT;
    // Has to happen before close(), as both calls need the open descriptor.
    if (handle->connection == SII_SERIAL) {
        sys().ioctl(handle->fd, TIOCNXCL, nullptr);
        sys().tcsetattr(handle->fd, TCSANOW, &initialSettings);
    }
    if (sys().close(handle->fd) != 0)
        return SII_CLOSE_ERROR;
    delete handle;
    return SII_OK;
}

const char* sii_api_error_text(int code)
{
    static const char* const texts[] = {
        "Function succeeded", "Null argument", "Argument is out of range", "Device access error", "Timeout error",
        "Read no data", "Memory allocation error", "Device select error", "Undefined error", "Undefined error",
        "Undefined error", "Device open error", "Device busy", "Unauthorized access mode", "Invalid device",
        "Device close error", "Device reset error",
    };
    // The negated code is the index: -12 gives texts[12], "Device busy". The "Undefined error"
    // entries at 8 to 10 hold the places of codes that SiiResult does not define.
    if (code > 0 || code < -16)
        return "Undefined error";
    return texts[-code];
}

} // namespace ulvo::Dovrel::Printers::Seiko::CAPD247
