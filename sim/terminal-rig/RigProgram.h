#pragma once
// The simulated terminal inside a program that runs the reader library on
// it (orsine-sim): the rig of a scenario file, the platform's recorded
// events (LEDs, buzzer, restarts) and the files that package installs put
// into the staging folder written to standard error as they happen, and
// optionally a control socket taking the terminal simulator program's lines:
//   card in [IMAGE] | card out | slot N in [SAMFILE] | slot N out
// each answered with "ok" or what is wrong.
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "PlatformHooks.h"
#include "terminal-rig/TerminalRig.h"

namespace sim {

class RigProgram {
public:
    // Null with the reason ("FILE:LINE: reason") when the scenario is
    // refused or the control socket cannot be opened. Packages are
    // installed below `stagingDir` (empty: where the platform says, unwatched).
    static std::unique_ptr<RigProgram> start(const std::string& scenario, const std::string& controlPath,
                                             const std::string& stagingDir, std::string& error);
    ~RigProgram();
    RigProgram(const RigProgram&) = delete;
    RigProgram& operator=(const RigProgram&) = delete;

    // One control line; "ok" or what is wrong.
    std::string control(const std::string& line);
    TerminalRig& rig() { return *m_rig; }

private:
    RigProgram(std::unique_ptr<TerminalRig> rig, const std::string& stagingDir);
    bool listen(const std::string& path, std::string& error);
    void printEvents();
    // Files of the staging folder that are new or changed since the last look.
    void printInstalls();
    void serveControl();

    std::unique_ptr<TerminalRig> m_rig;
    platform::EventLog m_events;
    platform::ScopedHook<platform::EventLog*> m_eventsHook;
    std::string m_stagingDir;
    std::unique_ptr<platform::ScopedHook<std::optional<std::string>>> m_stagingHook;
    std::map<std::string, std::filesystem::file_time_type> m_staged;
    std::atomic<bool> m_stop{false};
    std::thread m_printer;
    int m_server = -1;
    std::string m_controlPath;
    std::thread m_controller;
};

} // namespace sim
