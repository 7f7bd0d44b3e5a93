#include "StopSignals.h"

#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace StopSignals {

namespace {

sigset_t both()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// A descriptor made for the stop signal thread; a failure is thrown, naming it.
int checked(int fd, const char* what)
{
    if (fd < 0)
        throw std::runtime_error(std::string("No ") + what + " for the stop signals: " + strerror(errno));
    return fd;
}

// Reads the stop signals, which stay blocked in every thread.
int signalDescriptor()
{
    const sigset_t signals = both();
    return checked(signalfd(-1, &signals, SFD_CLOEXEC), "signal descriptor");
}

} // namespace

sigset_t take()
{
    const sigset_t signals = both();
    // An inherited SIG_IGN would drop a signal that comes while it is not blocked.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

int wait(const sigset_t& signals)
{
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    return signal;
}

void endBy(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    // Only when the signal was taken by another thread first.
    std::_Exit(128 + signal);
}

} // namespace StopSignals

StopSignalThread::StopSignalThread(std::function<void(int)> onSignal)
    : m_signals(StopSignals::signalDescriptor()),
      m_closing(StopSignals::checked(eventfd(0, EFD_CLOEXEC), "wake-up descriptor")),
      m_thread([this, onSignal = std::move(onSignal)] { run(onSignal); })
{
}

StopSignalThread::~StopSignalThread()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_closing.fd, &one, sizeof one);
    m_thread.join();
}

void StopSignalThread::run(const std::function<void(int)>& onSignal)
{
    pthread_setname_np(pthread_self(), "stop-signals");  // as a hang report or ps names it
    // Sleeps until a signal or the destructor's wake-up: an idle service
    // never wakes for it.
    pollfd waits[] = {{m_signals.fd, POLLIN, 0}, {m_closing.fd, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[1].revents != 0)
            return;
        signalfd_siginfo info{};
        if (::read(m_signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            onSignal(static_cast<int>(info.ssi_signo));
    }
}

StopSignalThread::Descriptor::~Descriptor()
{
    if (fd >= 0)
        ::close(fd);
}
