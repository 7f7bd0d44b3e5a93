#pragma once
// The simulated terminal for Orsine's reader tests: a scenario's RC663,
// cards and SAMs installed into the platform hooks, Nolvex's settings file
// naming its chip, the platform's device events, and scripted contact cards
// put into platform slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PlatformHooks.h"
#include "TempDir.h"
#include "terminal-rig/TerminalRig.h"

namespace orsinetest {

using Bytes = std::vector<uint8_t>;

// A contact card that answers a fixed ATR and a script of replies (the last
// one repeats), and keeps the commands it was sent.
class ScriptedCard : public platform::SmartCardBackend {
public:
    explicit ScriptedCard(Bytes atr, std::vector<Bytes> replies = {{0x90, 0x00}})
        : m_atr(std::move(atr)), m_replies(std::move(replies))
    {
    }
    int state() override { return powered ? 4 : 3; }
    bool reset(bool, std::vector<uint8_t>& atr) override
    {
        ++resets;
        powered = true;
        atr = m_atr;
        return true;
    }
    bool command(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) override
    {
        commands.push_back(request);
        reply = m_replies[std::min(commands.size(), m_replies.size()) - 1];
        return true;
    }
    void powerOff() override { powered = false; }

    std::vector<Bytes> commands;
    int resets = 0;
    bool powered = false;

private:
    Bytes m_atr;
    std::vector<Bytes> m_replies;
};

struct Terminal {
    explicit Terminal(const std::string& scenario)
    {
        dir.write("scenario.json", scenario);
        std::string error;
        rig = sim::TerminalRig::load(dir.file("scenario.json"), &error);
        EXPECT_NE(rig, nullptr) << error;
        dir.write("nolvex.json", "{\"chipKind\": " + std::to_string(rig ? rig->chipKind() : 1) + "}");
        setenv("NOLVEX_SETTINGS", dir.file("nolvex.json").c_str(), 1);
    }
    ~Terminal() { unsetenv("NOLVEX_SETTINGS"); }

    // A scripted card in a platform slot for the terminal's lifetime.
    ScriptedCard& insert(int platformSlot, ScriptedCard card)
    {
        cards.push_back(std::make_unique<ScriptedCard>(std::move(card)));
        entries.push_back(std::make_unique<platform::ScopedEntry<int, platform::SmartCardBackend*>>(
            platform::hooks().smartCards, platformSlot, cards.back().get()));
        return *cards.back();
    }
    size_t eventCount(const std::string& event) const { return events.count(event); }

    testsupport::TempDir dir;
    platform::EventLog events;
    platform::ScopedHook<platform::EventLog*> eventsHook{platform::hooks().events, &events};
    std::unique_ptr<sim::TerminalRig> rig;
    std::vector<std::unique_ptr<ScriptedCard>> cards;
    std::vector<std::unique_ptr<platform::ScopedEntry<int, platform::SmartCardBackend*>>> entries;
};

} // namespace orsinetest
