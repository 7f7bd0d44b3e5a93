#pragma once
// SIGTERM and SIGINT end Orsine at once, as the default action does, except
// while a package is being received: then they only raise a flag that the
// receiver sees at its next read (it cancels the session and removes the
// file it was receiving), and the signal ends the process once the
// reception has given way.
#include <csignal>

namespace StopSignal {

// Installs the handlers (no SA_RESTART: a wait of the receiver ends at once).
void install();

// While alive, a stop signal only sets flag(); on leaving, a signal that
// came meanwhile ends the process by its default action.
class Deferred {
public:
    Deferred();
    ~Deferred();
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;

    const volatile std::sig_atomic_t* flag() const;
};

} // namespace StopSignal
