#include "StopSignals.h"

#include <cstdlib>
#include <pthread.h>
#include <utility>

namespace StopSignals {

sigset_t take()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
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
    : m_thread([this, onSignal = std::move(onSignal)] {
          sigset_t signals;
          sigemptyset(&signals);
          sigaddset(&signals, SIGINT);
          sigaddset(&signals, SIGTERM);
          // A pause bounded so the destructor need not signal the thread.
          const timespec pause{0, 100'000'000};
          while (!m_closing.load()) {
              const int signal = sigtimedwait(&signals, nullptr, &pause);
              if (signal > 0)
                  onSignal(signal);
          }
      })
{
}

StopSignalThread::~StopSignalThread()
{
    m_closing.store(true);
    m_thread.join();
}
