/*
 * Handles SIGTERM and SIGINT with one handler that ends the process by the default action or,
 * while a Deferred lives, stores the signal for its destructor to act on.
 */
#include "StopSignal.h"

#include "Log.h"

namespace StopSignal {
namespace {

volatile std::sig_atomic_t g_deferring = 0;
volatile std::sig_atomic_t g_signal = 0; // the stop signal that came while deferring

void endBy(int signal)
{
    // Without the default action restored, raise would lead back into onSignal.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void onSignal(int signal)
{
    if (g_deferring)
        g_signal = signal;
    else
        endBy(signal);
}

} // namespace

void install()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : {SIGTERM, SIGINT})
        sigaction(signal, &action, nullptr);
}

Deferred::Deferred()
{
    g_signal = 0;
    g_deferring = 1;
}

Deferred::~Deferred()
{
    // Cleared before g_signal is read: a signal arriving in between ends the process itself and is
    // not lost.
    g_deferring = 0;
    if (const int signal = g_signal) {
        Log::warning("Stopped by signal %d during a package reception", signal);
        endBy(signal);
    }
}

const volatile std::sig_atomic_t* Deferred::flag() const
{
    return &g_signal;
}

} // namespace StopSignal
