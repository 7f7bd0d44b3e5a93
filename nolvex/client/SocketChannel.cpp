#include "SocketChannel.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "Launcher.h"
#include "hal/CLog.h"

#ifndef NOLVEX_SERVER_PROGRAM
#define NOLVEX_SERVER_PROGRAM "/usr/bin/orsine"
#endif

namespace nfc::detail {
namespace {

constexpr const char* INVALID_STATE = "Server's socket is in invalid state.";

} // namespace

void logChannelLine(const char* where, const char* text, bool errorLevel)
{
    hal::CLog log;
    log << hal::CLog::LogLevel(7) << where << ": ";
    if (errorLevel)
        log << hal::CLog::LogLevel(3);
    log << text << hal::CLog::endl;
}

bool SocketChannel::send(const uint8_t* data, uint32_t length)
{
    // Stale bytes of an abandoned answer must never reach the next recv.
    while (socket.waitForRead(1)) {
        std::string scratch;
        socket.read(65535, scratch);
        if (socket.state() == 0) {
            logChannelLine("send", INVALID_STATE, errorLevel);
            return false;
        }
    }
    return socket.write(data, length);
}

uint32_t SocketChannel::recv(uint8_t* buffer, uint32_t maximum)
{
    if (socket.state() == 0) {
        logChannelLine("recv", INVALID_STATE, errorLevel);
        return 0;
    }
    if (!socket.waitForRead(int(timeout)))
        return 0;
    const int n = socket.read(maximum, buffer);
    return n > 0 ? uint32_t(n) : 0;
}

pid_t launchServer(const std::function<bool()>& probe, const std::vector<std::string>& extraArguments,
                   bool errorLevel)
{
    if (probe()) {
        logChannelLine("startServer", "Orsine is already ran.", errorLevel);
        return 1;
    }
    // Everything the child needs is prepared before the fork.
    const std::string launcher = platform::launcherPath();
    std::vector<std::string> arguments{launcher, "--run", NOLVEX_SERVER_PROGRAM};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The daemon must not hold the caller's serial line, sockets or files.
    close_range(3, ~0U, 0);
    if (daemon(0, 0) == 0 && !launcher.empty())
        execv(launcher.c_str(), argv.data());
    _exit(1);
}

bool waitForServer(const std::function<bool()>& probe, uint32_t ms)
{
    // A refused probe returns at once: pause between probes so that a
    // missing server costs no CPU time while we wait for it.
    constexpr auto PROBE_PAUSE = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (probe())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(PROBE_PAUSE, deadline - now));
    }
}

} // namespace nfc::detail
