/*
 * Drives the printer through a device node with ESC/POS commands. Commands gather in mBuffer until
 * transmit() takes them out and sends them as one asynchronous write, retried or waited for within
 * a fixed number of tries; getStatus() then reads its reply with poll and read under a time
 * budget. The constructor opens the node and sends defaults, settings and style in that order.
 * Nothing here takes a lock: the core runs its driver calls one at a time.
 */
#include "Printers/Custom/TL60/Driver.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Printers/AsyncWrite.h"
#include "Printers/DeviceAccess.h"
#include "String.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel::Printers::Custom::TL60 {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t FS = 0x1C;
// The size encoded in the request is 1024 bytes, so the buffer passed with it must be at least
// that large.
constexpr unsigned long LPIOC_GET_DEVICE_ID_1024 = 0x84005001;

std::string errorText(int error) { return std::strerror(error); }

} // namespace

Driver::Driver(const std::string& device, Timing timing) : Protocol::EscPos::Driver(512, 18, 14, 412), mTiming(timing)
{
    log(Log::Info, "Opening device %s...", device.c_str());
    // A failure gives -1 rather than an exception; the first transmission, in setDefaults(), then
    // fails and reports it.
    mFd = open_device(device);
    log(Log::Info, "Opened device %s.", device.c_str());
    try {
        setDefaults();
        setConfig(mConfig.toJson());
        setStyle(mStyle);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the descriptor has to be
        // closed here.
        if (mFd >= 0)
            DeviceAccess::current().close(mFd);
        throw;
    }
}

Driver::~Driver()
{
    log(Log::Info, "Closing device...");
    if (mFd >= 0)
        DeviceAccess::current().close(mFd);
    log(Log::Info, "Closed device.");
}

void Driver::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    vlogTagged("Customm::TL60::Driver", level, format, args);
    va_end(args);
}

int Driver::open_device(const std::string& path)
{
    DeviceAccess& sys = DeviceAccess::current();
    const int fd = sys.open(path.c_str(), O_RDWR | O_EXCL);
    if (fd < 0)
        return -1;
    char id[1024] = {};
    // The identification itself is not used: a node that answers the request is accepted, one that
    // refuses it is closed and treated as not opened.
    if (sys.ioctl(fd, LPIOC_GET_DEVICE_ID_1024, id) < 0) {
        sys.close(fd);  // not a usable printer: nothing keeps the node open
        return -1;
    }
    return fd;
}

void Driver::writeMargins()
{
    // The values go low byte first: 0x0012 is 18 and 0x019C is 412, the same 18 and 412 the
    // constructor passes to the base class, so change them together.
    write({GS, 0x4C, 0x12, 0x00});
    write({GS, 0x57, 0x9C, 0x01});
}

void Driver::reset() { throw std::invalid_argument("Operation not supported."); }

std::string Driver::getFirmwareVersion() const { throw std::invalid_argument("Operation not supported."); }

void Driver::setDefaults()
{
    Protocol::EscPos::Driver::setDefaults();
    writeMargins();
    transmit();
    write({ESC, 0x74, uint8_t(mConfig.charCodeTableNumber())});  // goes with the next transmission
}

void Driver::setConfig(const nlohmann::json& config)
{
    log(Log::Debug, "Setting config...");
    mConfig.merge(config);
    const bool reverse = mConfig.reverse();
    write({ESC, 0x7B, uint8_t(reverse)});
    // Keeps mStyle in step with the setting; the constructor relies on this when it sends mStyle
    // right after setConfig().
    mStyle.setReverse(reverse);
    write({ESC, 0x74, uint8_t(mConfig.charCodeTableNumber())});
    write({FS, 0x25, uint8_t(mConfig.fontType())});
    transmit();
    writeMargins();
    transmit();
}

void Driver::setStyle(const Types::Style& style)
{
    Protocol::EscPos::Driver::setStyle(style);
    writeMargins();
    transmit();
    write({ESC, 0x78, 0x02});
    transmit();
}

void Driver::cut(bool full)
{
    log(Log::Debug, "Cutting paper...");
    write({ESC, uint8_t(full ? 0x69 : 0x6D)});
    transmit();
    log(Log::Debug, "Cut paper.");
}

void Driver::printUtf8Line(const std::string& text)
{
    // ibmCcsid() throws for a code table without a code page, so in that case nothing of the line
    // is printed.
    const std::string converted = Helpers::utf8ToIbmCcsid(text, mConfig.ibmCcsid());
    log(Log::Debug, "UTF8 conversion (%s -> [%s])", text.c_str(),
        Helpers::bytesToHex(std::vector<uint8_t>(converted.begin(), converted.end()), true).c_str());
    printString(converted);
}

Types::Status Driver::getStatus()
{
    log(Log::Debug, "Requesting status...");
    write({0x10, 0x04, 0x14});
    transmit();
    uint8_t r[6];
    read_device(r, sizeof r);
    // The reply's first two bytes are not looked at. Bit 14 sums up r[4]: it is set with any bit
    // there, so r[4] = 0x81 sets bits 10, 13 and 14. With r[2] = 0x05 and the other bytes zero,
    // bits 16 and 18 join the constant bit 4, giving 0x50010.
    Types::Status::Bits bits;
    bits[4] = true;
    bits[1] = r[3] & 0x04;
    bits[10] = r[4] & 0x80;
    bits[11] = r[5] & 0x01;
    bits[13] = r[4] & 0x01;
    bits[14] = r[4] != 0;
    bits[16] = r[2] & 0x04;
    bits[18] = r[2] & 0x01;
    bits[22] = r[2] & 0x80;
    mStatus.fromBitset(bits);
    log(Log::Debug, "Status received!");
    return mStatus;
}

void Driver::transmit()
{
    log(Log::Debug, "Transmitting %zu bytes...", mBuffer.size());
    // The bytes leave mBuffer before the write, so after a failure the next command starts with an
    // empty buffer instead of sending them again. The move takes the storage along, hence the new
    // reserve.
    const std::vector<uint8_t> held = std::move(mBuffer);
    mBuffer.clear();
    mBuffer.reserve(mBufferSize);
    const size_t written = held.empty() ? 0 : write_device(held.data(), held.size());
    if (written < held.size())
        throw std::runtime_error(String::format("Incomplete write (%zu of %zu)", written, held.size()));
}

size_t Driver::write_device(const uint8_t* data, size_t length)
{
    // Longer data is clipped, not split: of 2100 bytes 2048 go out at most, and transmit() then
    // throws for the incomplete write.
    length = std::min(length, kMaxWrite);
    auto fail = [this](const char* format, int error) {
        const std::string text = String::format(format, error, errorText(error).c_str());
        log(Log::Error, "%s", text.c_str());
        throw std::runtime_error(text);
    };
    // A try that runs out of time is taken back before the next one starts;
    // one that cannot be taken back is already writing and is waited for,
    // so the bytes never go out twice.
    std::unique_ptr<AsyncWrite> request;
    // Counts waits, not requests: by default ten waits of just over 10 s, about 100 s, before the
    // timeout is thrown.
    for (int attempt = 0; attempt < mTiming.writeAttempts; ++attempt) {
        if (!request) {
            request = std::make_unique<AsyncWrite>(mFd, data, length);
            if (request->submitError() != 0)
                fail("asynchronous write failed: [%d] %s", request->submitError());
        }
        switch (request->wait(mTiming.writeWait)) {
        case AsyncWrite::Wait::Finished: {
            int error = 0;
            const ssize_t count = request->result(error);
            if (count < 0)
                fail("asynchronous returned error: [%d] %s", error);
            return size_t(count);
        }
        case AsyncWrite::Wait::Failed: fail("asynchronous operation failed: [%d] %s", errno); break;
        case AsyncWrite::Wait::TimedOut:
            // Only a request that was taken back is dropped, which makes the next pass submit a
            // fresh one; otherwise the next pass waits on the same one.
            if (request->cancel())
                request.reset();
            break;
        }
    }
    throw std::runtime_error("timeout");
}

// Returns as soon as length bytes are in, else what came before the budget ran out, which may be
// nothing. Only a failed poll, an EIO or a zero length throws.
size_t Driver::read_device(uint8_t* buffer, size_t length)
{
    if (length == 0)
        throw std::runtime_error("out of range");
    length = std::min(length, kMaxRead);
    // getStatus() passes an uninitialised array and does not look at the count, so bytes that
    // never arrive must read as zero.
    std::memset(buffer, 0, length);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + mTiming.readBudget;
    size_t count = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd node{mFd, POLLIN, 0};
        // Clamped at zero because a negative timeout would make poll wait without end.
        const int ready = ::poll(&node, 1, int(std::max<int64_t>(0, left.count())));
        if (ready < 0 && errno != EINTR) {
            log(Log::Error, "ERROR: select() failed (%d) - %s", errno, errorText(errno).c_str());
            throw IOError("Serial port: select() error");
        }
        if (ready == 0) {
            log(Log::Debug, "WARNING: No data available.");
            return count;
        }
        bool endOfFile = false;
        if (ready > 0) {
            const ssize_t n = ::read(mFd, buffer + count, length - count);
            if (n < 0 && errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            } else if (n < 0 && errno == EIO) {
                log(Log::Error, "ERROR: select() failed (%d) - %s", errno, errorText(errno).c_str());
                throw IOError("Serial port: read() I/O error");
            } else if (n < 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));  // retried until the budget ends
            } else if (n == 0) {
                log(Log::Debug, "WARNING: End-of-File received.");
                endOfFile = true;
            } else {
                count += size_t(n);
                if (count == length)
                    return count;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            log(Log::Debug, "Timeout!");
            return count;
        }
        // An end of file closes the reply only once something has come; before that the loop goes
        // on waiting for the printer to answer.
        if (endOfFile && count > 0) {
            log(Log::Debug, "End-of-Data!");
            return count;
        }
        if (endOfFile)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a node at its end reads ready at once
    }
}

} // namespace ulvo::Dovrel::Printers::Custom::TL60
