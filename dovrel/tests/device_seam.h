/*
 * Stands between a driver and the operating system for as long as the object lives: the
 * constructor passes it to install() and the destructor passes null. A test sets mappings and
 * answers first, then lets the driver open its path; the driver's calls arrive in the overrides,
 * which count them and either answer themselves or go on to the base class. No state is kept per
 * descriptor, so a simulated request gets the same answer on any of them. Settings sit behind a
 * mutex or in atomics, so test and driver may run on different threads.
 */
#pragma once
// Device access for driver tests: nodes under /dev are mapped to pty slaves
// (set raw, as a USB printer node carries bytes unchanged), the USB printer
// class requests are answered with a device ID chosen by the test, and
// resets and breaks are counted. Everything else is the real call.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "Printers/DeviceAccess.h"

namespace dovrel_test {

class DeviceSeam : public ulvo::Dovrel::Printers::DeviceAccess {
public:
    // ioctl() selects on these values, so they have to equal the request numbers the driver
    // passes.
    static constexpr unsigned long kGetDeviceId = 0x84005001;
    static constexpr unsigned long kSoftReset = 0x5007;
    static constexpr unsigned long kGetIrq = 0x0606;
    static constexpr unsigned long kLpReset = 0x060C;

    DeviceSeam() { install(this); }
    ~DeviceSeam() override { install(nullptr); }
    // A copy would pass null to install() when destroyed, while the original was still in use.
    DeviceSeam(const DeviceSeam&) = delete;
    DeviceSeam& operator=(const DeviceSeam&) = delete;

    // Opening `path` opens `target` instead, set raw first.
    void map(const std::string& path, const std::string& target)
    {
        std::lock_guard lock(mMutex);
        mMap[path] = target;
    }
    // With answers false the query fails with ENOTTY, whatever the ID is.
    void setDeviceId(const std::string& id, bool answers = true)
    {
        std::lock_guard lock(mMutex);
        mDeviceId = id;
        mIdAnswers = answers;
    }
    // The parallel-port requests: LPGETIRQ's errno (0 answers) and whether the reset succeeds.
    void setParallel(int irqErrno, bool resetWorks)
    {
        mIrqErrno = irqErrno;
        mResetWorks = resetWorks;
    }

    // Nothing here sets the counters back, so a test that reuses a seam has to compare
    // differences.
    std::atomic<int> idQueries{0}, softResets{0}, breaks{0}, lpResets{0}, lpResetFallbacks{0}, closes{0};
    std::atomic<int> lastOpenFlags{0};

    int open(const char* path, int flags) override
    {
        // Records the caller's flags, without the O_NOCTTY added below, and only those of the
        // latest open.
        lastOpenFlags = flags;
        std::string target;
        {
            // The target is copied out under the lock, which is released before the open itself.
            std::lock_guard lock(mMutex);
            const auto entry = mMap.find(path);
            if (entry != mMap.end())
                target = entry->second;
        }
        // An empty target stands for "not mapped", so mapping a path to an empty string has no
        // effect.
        if (target.empty())
            return DeviceAccess::open(path, flags);
        // Without O_NOCTTY the pty slave could become the controlling terminal of the test
        // process.
        const int fd = DeviceAccess::open(target.c_str(), flags | O_NOCTTY);
        termios raw{};
        // Raw mode stops the terminal layer from changing bytes, such as turning 0x0A into 0x0D
        // 0x0A on output. After a failed open the terminal calls are skipped, so errno still tells
        // why.
        if (fd >= 0 && ::tcgetattr(fd, &raw) == 0) {
            cfmakeraw(&raw);
            ::tcsetattr(fd, TCSANOW, &raw);
        }
        return fd;
    }
    int close(int fd) override
    {
        ++closes;
        return DeviceAccess::close(fd);
    }
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        switch (request) {
        case kGetDeviceId: {
            ++idQueries;
            std::lock_guard lock(mMutex);
            if (!mIdAnswers) {
                errno = ENOTTY;
                return -1;
            }
            auto* buffer = static_cast<char*>(argument);
            // The answer starts with a two-byte length, high byte first, that counts itself: the
            // 32 characters of the default ID give 34, sent as 0x00 0x22. No terminator follows.
            // The cap keeps the whole answer within 1023 bytes, and the caller's buffer must have
            // room for it.
            const size_t length = std::min<size_t>(mDeviceId.size(), 1021);
            buffer[0] = char((length + 2) >> 8);
            buffer[1] = char((length + 2) & 0xFF);
            std::memcpy(buffer + 2, mDeviceId.data(), length);
            return 0;
        }
        case kSoftReset: ++softResets; return 0;
        case kGetIrq:
            if (mIrqErrno != 0) {
                errno = mIrqErrno;
                return -1;
            }
            *static_cast<int*>(argument) = 7;
            return 0;
        case kLpReset:
        // Both requests succeed or fail together but are counted apart. The conditional yields the
        // counter itself, so the increment acts on the chosen one.
        case 12:
            (request == kLpReset ? lpResets : lpResetFallbacks)++;
            if (!mResetWorks) {
                errno = EIO;
                return -1;
            }
            return 0;
        default: return DeviceAccess::ioctl(fd, request, argument);
        }
    }
    int tcsendbreak(int fd, int duration) override
    {
        ++breaks;
        return DeviceAccess::tcsendbreak(fd, duration);
    }

private:
    // Guards mMap, mDeviceId and mIdAnswers; the two atomics below are used without it.
    std::mutex mMutex;
    std::map<std::string, std::string> mMap;
    std::string mDeviceId = "MFG:SII;CMD:ESC/POS;MDL:CAPD247;";
    bool mIdAnswers = true;
    std::atomic<int> mIrqErrno{0};
    std::atomic<bool> mResetWorks{true};
};

} // namespace dovrel_test
