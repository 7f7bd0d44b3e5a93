#pragma once
// SIGINT and SIGTERM as every service takes them. A service started in the
// background by a shell inherits SIGINT ignored; whatever it inherited, the
// service sets its own handling at start: both signals back to their default
// action and blocked, in the calling thread and every thread made after it,
// and taken by sigwait (on the main thread, or on a StopSignalThread), so the
// stop runs outside a signal handler.
#include <csignal>
#include <functional>
#include <thread>

namespace StopSignals {

// Call first in main, before any thread is made. The set of both signals.
sigset_t take();
// The signal of the set that came.
int wait(const sigset_t& set);
// Ends the process as the signal's default action does.
[[noreturn]] void endBy(int signal);

} // namespace StopSignals

// A thread that takes the stop signals (blocked by StopSignals::take) for a
// program whose main thread is busy, and calls onSignal with each one there.
// It sleeps until a signal comes or it is ended: it never wakes idle.
class StopSignalThread {
public:
    // Throws std::runtime_error when the system gives no descriptor for it.
    explicit StopSignalThread(std::function<void(int)> onSignal);
    // Ends the thread (at once, or once a running onSignal returns) and joins it.
    ~StopSignalThread();
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

private:
    struct Descriptor {
        explicit Descriptor(int made) : fd(made) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        const int fd;
    };
    void run(const std::function<void(int)>& onSignal);

    const Descriptor m_signals;  // the stop signals, read as they come
    const Descriptor m_closing;  // written by the destructor
    std::thread m_thread;
};
