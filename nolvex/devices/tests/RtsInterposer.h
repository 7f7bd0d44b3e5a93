#pragma once
// Pseudo-terminals have no modem lines: a test program that includes this
// header (from exactly one source file) takes the place of ioctl for the RTS
// requests and keeps the line's state for the responders; every other
// request reaches the kernel unchanged.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <vector>

namespace {

std::mutex g_rtsLock;
std::vector<unsigned long> g_rtsRequests; // TIOCMBIS or TIOCMBIC, in order
std::atomic<bool> g_rtsSet{false};
std::atomic<bool> g_rtsFails{false};

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCMBIS || request == TIOCMBIC) {
        if (g_rtsFails) {
            errno = EIO;
            return -1;
        }
        std::lock_guard<std::mutex> lock(g_rtsLock);
        g_rtsRequests.push_back(request);
        g_rtsSet = request == TIOCMBIS;
        return 0;
    }
    return int(syscall(SYS_ioctl, fd, request, argument));
}

