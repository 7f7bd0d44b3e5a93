// orsine-sim: the simulated payment terminal of the scenario named by
// ORSINE_SCENARIO, with its events on standard error and, when
// ORSINE_SIM_CONTROL names a socket path, its control lines there.
#include "Terminal.h"

#include <cstdlib>

#include "terminal-rig/RigProgram.h"

bool Terminal::start(std::string& error)
{
    // Kept for the whole process and never destroyed: the platform's hooks
    // it fills may be gone by the time static objects are destroyed.
    static sim::RigProgram* terminal = nullptr;
    const char* scenario = std::getenv("ORSINE_SCENARIO");
    if (!scenario || !*scenario) {
        error = "ORSINE_SCENARIO names no scenario file";
        return false;
    }
    const char* control = std::getenv("ORSINE_SIM_CONTROL");
    terminal = sim::RigProgram::start(scenario, control ? control : "", error).release();
    return terminal != nullptr;
}
