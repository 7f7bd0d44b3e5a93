#pragma once
// The simulated terminal inside a program that runs the reader library on
// it (orsine-sim): the rig of a scenario file, the platform's recorded
// events (LEDs, buzzer, restarts, installs) written to standard error as
// they happen, and optionally a control socket taking the terminal
// simulator program's lines:
//   card in [IMAGE] | card out | slot N in [SAMFILE] | slot N out
// each answered with "ok" or what is wrong.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "PlatformHooks.h"
#include "terminal-rig/TerminalRig.h"

namespace sim {

class RigProgram {
public:
    // Null with the reason ("FILE:LINE: reason") when the scenario is
    // refused or the control socket cannot be opened.
    static std::unique_ptr<RigProgram> start(const std::string& scenario, const std::string& controlPath,
                                             std::string& error);
    ~RigProgram();
    RigProgram(const RigProgram&) = delete;
    RigProgram& operator=(const RigProgram&) = delete;

    // One control line; "ok" or what is wrong.
    std::string control(const std::string& line);
    TerminalRig& rig() { return *m_rig; }

private:
    explicit RigProgram(std::unique_ptr<TerminalRig> rig);
    bool listen(const std::string& path, std::string& error);
    void printEvents();
    void serveControl();

    std::unique_ptr<TerminalRig> m_rig;
    platform::EventLog m_events;
    platform::ScopedHook<platform::EventLog*> m_eventsHook;
    std::atomic<bool> m_stop{false};
    std::thread m_printer;
    int m_server = -1;
    std::string m_controlPath;
    std::thread m_controller;
};

} // namespace sim
