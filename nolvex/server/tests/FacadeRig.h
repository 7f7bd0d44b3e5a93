#pragma once
// The facade started from a scenario file on the terminal rig, with
// Nolvex's settings file written beside it, and the library's log lines.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CHardware.h"
#include "CReaderLib.h"
#include "PlatformHooks.h"
#include "ReaderStartup.h"
#include "TempDir.h"
#include "terminal-rig/TerminalRig.h"

namespace facadetest {

class LogLines {
public:
    // Lines compared without their final line feed.
    bool has(const std::string& text) const { return count(text) > 0; }
    size_t count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : lines)
            n += l == text || l == text + "\n";
        return n;
    }
    std::vector<std::string> lines;

private:
    platform::ScopedHook<std::function<void(int, const std::string&)>> m_sink{
        platform::hooks().logSink, [this](int, const std::string& text) { lines.push_back(text); }};
};

// NOLVEX_SETTINGS pointing at a file for the guard's lifetime.
class SettingsFile {
public:
    SettingsFile(const testsupport::TempDir& dir, const std::string& content)
    {
        const std::string path = dir.file("nolvex.json");
        dir.write("nolvex.json", content);
        setenv("NOLVEX_SETTINGS", path.c_str(), 1);
    }
    ~SettingsFile() { unsetenv("NOLVEX_SETTINGS"); }
};

struct Facade {
    // The rig of the scenario text; the settings file carries its chip kind
    // and the extra settings given.
    explicit Facade(const std::string& scenario, const std::string& extraSettings = "")
    {
        dir.write("scenario.json", scenario);
        std::string error;
        rig = sim::TerminalRig::load(dir.file("scenario.json"), &error);
        EXPECT_NE(rig, nullptr) << error;
        if (!rig)
            return;
        settings = std::make_unique<SettingsFile>(
            dir, "{\"chipKind\": " + std::to_string(rig->chipKind()) + extraSettings + "}");
        hardware = std::make_unique<CHardware>("");
        started = nfc::startReaderLibrary(*hardware, lib);
    }

    testsupport::TempDir dir;
    LogLines log;
    platform::EventLog events;
    platform::ScopedHook<platform::EventLog*> eventsHook{platform::hooks().events, &events};
    std::unique_ptr<sim::TerminalRig> rig;
    std::unique_ptr<SettingsFile> settings;
    std::unique_ptr<CHardware> hardware;
    nfc::CReaderLib lib;
    bool started = false;
};

} // namespace facadetest
