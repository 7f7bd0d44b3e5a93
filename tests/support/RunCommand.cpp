// A shell command line of a test, run within a time limit: a tool that
// hangs (a client waiting on a broker that went away, say) ends the command
// with a note instead of holding the test until CTest's own limit, where
// nothing would say which tool it was.
#include "Mosquitto.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

// Before the test's own limit (ULVO_TEST_TIMEOUT, set by CTest) and before
// its hang report, so that the test itself fails and says why.
std::chrono::seconds commandLimit()
{
    const char* text = std::getenv("ULVO_TEST_TIMEOUT");
    const long limit = text ? std::strtol(text, nullptr, 10) : 0;
    if (limit < 30)
        return std::chrono::seconds(600);
    return std::chrono::seconds(limit - std::max(10L, limit / 5));
}

namespace {

// Waits until the child has ended or the deadline has passed, leaving it
// unreaped (a zombie keeps its process id, and so its group's, from being
// given to another process). False at the deadline.
bool endedBy(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        siginfo_t info{};
        const int waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((waited == 0 && info.si_pid == pid) || (waited < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::string runCommand(const std::string& command, int* status, std::chrono::seconds limit)
{
    if (limit.count() <= 0)
        limit = commandLimit();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed: " + command);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: the whole command line can be ended at once.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("spawn failed: " + command);
    }

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool overran = false;
    for (char buffer[4096];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overran = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // every writer is gone
        output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    // Its output closed, the command may still run with its output elsewhere
    // ("exec sleep 8 >/dev/null"): the same limit holds.
    if (!overran)
        overran = !endedBy(pid, deadline);
    // The whole group at the limit. A process the command started in the
    // background with its output elsewhere, and whose number it printed, is
    // the caller's to end (test peers are started that way).
    if (overran) {
        std::fprintf(stderr, "runCommand: still running after %lld s, ended: %s\n",
                     static_cast<long long>(limit.count()), command.c_str());
        kill(-pid, SIGKILL);
    }
    int rc = 0;
    while (waitpid(pid, &rc, 0) < 0 && errno == EINTR) {
    }
    if (status)
        *status = !overran && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

} // namespace testsupport
