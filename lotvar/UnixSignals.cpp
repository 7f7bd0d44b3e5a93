#include "UnixSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

volatile sig_atomic_t g_writeFd = -1;

void handler(int signal)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(g_writeFd, &number, 1);
    errno = savedErrno;
}

void onSignalReadable(int readFd)
{
    unsigned char number = 0;
    if (read(readFd, &number, 1) != 1)
        return;
    std::printf("SIGNAL caught : %d\n", int(number));
    std::fflush(stdout);
    std::printf("Quitting application\n");
    std::fflush(stdout);
    QCoreApplication::quit();
}

} // namespace

void catchUnixSignals(std::initializer_list<int> numbers)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("signal pipe");
        return;
    }
    g_writeFd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [readFd = fds[0]] { onSignalReadable(readFd); });

    sigset_t blocking;
    sigemptyset(&blocking);
    for (int s : numbers)
        sigaddset(&blocking, s);
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = blocking;
    action.sa_flags = 0;
    for (int s : numbers)
        sigaction(s, &action, nullptr);
}
