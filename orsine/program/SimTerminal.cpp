// orsine-sim: the simulated payment terminal of the scenario named by
// ORSINE_SCENARIO, with its events on standard error, packages installed
// into the platform settings' "stagingDir" or else into "staging" beside
// the program and, when ORSINE_SIM_CONTROL names a socket path, its control
// lines there.
#include "Terminal.h"

#include <cstdlib>
#include <filesystem>

#include "PlatformSettings.h"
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
    // Called in the program's folder. A settings file that does not parse
    // leaves the staging folder to the platform, which then refuses installs.
    const auto configured = platform::settings::text("stagingDir", "");
    std::string staging = configured.value_or("");
    if (configured && configured->empty())
        staging = std::filesystem::current_path() / "staging";
    terminal = sim::RigProgram::start(scenario, control ? control : "", staging, error).release();
    return terminal != nullptr;
}
