// SIGINT and SIGTERM as every service takes them, also when the process
// inherited them ignored (a job a shell starts in the background).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "ProcessCost.h"
#include "ProcessEnd.h"
#include "StopSignals.h"
#include "WaitFor.h"

namespace {

// Runs body in a child that inherits SIGINT and SIGTERM ignored; once it
// says it is ready, sends the signal. The child's exit status, or -1 when it
// had to be killed after 10 s.
int childAfterSignal(int signal, void (*body)(int ready))
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -2;
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
        close(pipeFds[0]);
        body(pipeFds[1]);
        _exit(3);
    }
    close(pipeFds[1]);
    char ready = 0;
    const bool readyRead = read(pipeFds[0], &ready, 1) == 1;
    close(pipeFds[0]);
    bool killed = false;
    const int status = testsupport::endProcess(pid, readyRead ? signal : SIGKILL, std::chrono::seconds(10), {}, &killed);
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StopSignals, WaitTakesEachSignalWhateverTheProcessInherited)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        EXPECT_EQ(childAfterSignal(signal,
                                   [](int ready) {
                                       const sigset_t set = StopSignals::take();
                                       (void)!write(ready, "r", 1);
                                       _exit(StopSignals::wait(set));
                                   }),
                  signal)
            << strsignal(signal);
    }
}

TEST(StopSignals, ThreadCallsBackOnceASignalComes)
{
    EXPECT_EQ(childAfterSignal(SIGINT,
                               [](int ready) {
                                   StopSignals::take();
                                   std::atomic<int> caught{0};
                                   {
                                       const StopSignalThread thread([&](int signal) { caught = signal; });
                                       (void)!write(ready, "r", 1);
                                       while (caught.load() == 0)
                                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                   }
                                   _exit(caught.load());
                               }),
              SIGINT);
}

// The /proc folder of the process's stop-signal thread, empty while it has none.
std::string stopThread(pid_t pid)
{
    std::string found;
    testsupport::forEachThread(pid, [&](const std::string& task) {
        std::ifstream comm(task + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "stop-signals")
            found = task;
    });
    return found;
}

// What follows key in a thread's /proc status file ("State" holds S while
// it sleeps).
std::string statusLine(const std::string& task, const std::string& key)
{
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// An idle service's stop thread sleeps until a signal comes (at most the
// odd wake-up in a second), and the signal still reaches the callback, after
// which the thread is joined.
TEST(StopSignals, ThreadSleepsUntilASignalComes)
{
    int ready[2], caught[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(caught), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        StopSignals::take();
        close(ready[0]);
        int signal = 0;
        {
            const StopSignalThread thread([&](int taken) { (void)!write(caught[1], &taken, sizeof taken); });
            (void)!write(ready[1], "r", 1);
            if (read(caught[0], &signal, sizeof signal) != sizeof signal)
                _exit(2);
        }
        _exit(signal);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    std::string task;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            task = stopThread(pid);
            return !task.empty() && statusLine(task, "State").find('S') != std::string::npos;
        },
        std::chrono::seconds(10)))
        << "the stop thread never slept";
    if (!task.empty()) {
        const long long before = std::stoll(statusLine(task, "voluntary_ctxt_switches"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long wakeUps = std::stoll(statusLine(task, "voluntary_ctxt_switches")) - before;
        EXPECT_LE(wakeUps, 2) << "wake-ups in an idle second";
    }
    bool killed = false;
    const int status = testsupport::endProcess(pid, SIGTERM, std::chrono::seconds(10), {}, &killed);
    EXPECT_FALSE(killed) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status;
}

// Ended with no signal having come, the thread is joined all the same.
TEST(StopSignals, ThreadEndsWithoutASignal)
{
    const pid_t pid = fork();
    if (pid == 0) {
        StopSignals::take();
        { const StopSignalThread thread([](int) { _exit(1); }); }
        _exit(0);
    }
    bool killed = false;
    const int status = testsupport::endProcess(pid, 0, std::chrono::seconds(10), {}, &killed);
    EXPECT_FALSE(killed) << "the thread was not ended within 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(StopSignals, EndByEndsAsTheSignalDoes)
{
    const pid_t pid = fork();
    if (pid == 0) {
        StopSignals::take();
        StopSignals::endBy(SIGTERM);
    }
    const int status = testsupport::endProcess(pid, 0, std::chrono::seconds(10));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

} // namespace
