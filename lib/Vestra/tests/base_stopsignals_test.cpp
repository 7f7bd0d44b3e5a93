// SIGINT and SIGTERM as every service takes them, also when the process
// inherited them ignored (a job a shell starts in the background).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "ProcessEnd.h"
#include "StopSignals.h"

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
