#pragma once
// Ends a child process of the test within a time limit: the signal first
// (sent again at each `again`, for a program that may miss it while it
// starts), SIGKILL once the limit (stretched by the test time factor) has
// passed. A test never waits without end for a child that does not stop.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "TimeFactor.h"

namespace testsupport {

// The child's wait status once reaped; `killed` tells whether SIGKILL was needed.
inline int endProcess(pid_t pid, int signal, std::chrono::milliseconds limit,
                      std::chrono::milliseconds again = std::chrono::milliseconds(0), bool* killed = nullptr)
{
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + scaled(limit);
    auto nextSignal = start;
    int status = 0;
    if (killed)
        *killed = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            if (killed)
                *killed = true;
            break;
        }
        if (now >= nextSignal) {
            ::kill(pid, signal);
            nextSignal = again.count() > 0 ? now + again : end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

} // namespace testsupport
