// The SAM slots over the platform's smart-card driver with scripted slots
// holding simulated contact cards.
#include <gtest/gtest.h>

#include "CDevSam.h"
#include "ScriptedSlot.h"
#include "PlatformHooks.h"
#include "common/SimCard.h"
#include "sam/MifareSamAV2.h"

namespace {

using samtest::ScriptedSlot;

// A card with a fixed answer to reset that answers every command with its
// bytes reversed, then 90 00.
class EchoCard : public sim::ContactCard {
public:
    sim::Bytes atr() const override { return {0x3B, 0x02, 0x41, 0x42}; }
    sim::Bytes apdu(const sim::Bytes& command) override
    {
        sim::Bytes reply(command.rbegin(), command.rend());
        reply.push_back(0x90);
        reply.push_back(0x00);
        return reply;
    }
};

struct Fixture {
    EchoCard cards[4];
    ScriptedSlot slots[4] = {ScriptedSlot(&cards[0]), ScriptedSlot(&cards[1]), ScriptedSlot(&cards[2]),
                             ScriptedSlot(&cards[3])};
    platform::ScopedEntry<int, platform::SmartCardBackend*> e1{platform::hooks().smartCards, 1, &slots[0]};
    platform::ScopedEntry<int, platform::SmartCardBackend*> e2{platform::hooks().smartCards, 2, &slots[1]};
    platform::ScopedEntry<int, platform::SmartCardBackend*> e4{platform::hooks().smartCards, 4, &slots[2]};
    platform::ScopedEntry<int, platform::SmartCardBackend*> e5{platform::hooks().smartCards, 5, &slots[3]};
    platform::EventLog events;
    platform::ScopedHook<platform::EventLog*> eventHook{platform::hooks().events, &events};
    std::vector<std::string> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink{
        platform::hooks().logSink, [this](int, const std::string& text) { lines.push_back(text); }};
    CDevSam sam;
};

} // namespace

TEST(DevSam, OpeningOneSamClosesTheOthers)
{
    Fixture f;
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(f.sam.open(n, false)) << n;
    EXPECT_TRUE(f.sam.isActive(3));
    ASSERT_TRUE(f.sam.open(2, true));
    for (int n : {0, 1, 3})
        EXPECT_FALSE(f.sam.isActive(n)) << n;
    EXPECT_TRUE(f.sam.isActive(2));
    // Platform slot 4 got the fast clock.
    EXPECT_EQ(f.events.events(), (std::vector<std::string>{"smartcard 4 setClock 26", "smartcard 4 setDividers 9 6"}));
}

TEST(DevSam, SamFourIsRefusedByEveryOperation)
{
    Fixture f;
    uint8_t buffer[32];
    uint32_t length = 0;
    EXPECT_FALSE(f.sam.isValidSlot(4));
    EXPECT_TRUE(f.sam.isValidSlot(3));
    EXPECT_FALSE(f.sam.open(4, false));
    EXPECT_FALSE(f.sam.isActive(4));
    EXPECT_EQ(f.sam.atr(4, &length), nullptr);
    EXPECT_FALSE(f.sam.atrBytes(4, buffer, &length));
    EXPECT_EQ(f.sam.command(4, buffer, 1, buffer, sizeof buffer), 0);
    EXPECT_FALSE(f.sam.isValidSlot(-1));
    for (const auto& s : f.slots)
        EXPECT_EQ(s.resets, 0);
}

TEST(DevSam, OpenFailures)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedSlot&)> script;
        bool opens;
        int resets;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"open error", [](ScriptedSlot& s) { s.m_openError = 7; }, false, 0,
         {"ERROR: open error for sam #0, error = 7\n"}},
        {"no card", [](ScriptedSlot& s) { s.m_state = 1; }, false, 0, {}},
        {"clock refused", [](ScriptedSlot& s) { s.m_clockAccepted = false; }, true, 1,
         {"WARNING: Dividers setting failed!"}},
        {"two failed resets", [](ScriptedSlot& s) { s.failedResets = 2; }, true, 3, {}},
        {"three failed resets", [](ScriptedSlot& s) { s.failedResets = 3; }, false, 3, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.script(f.slots[0]);
        EXPECT_EQ(f.sam.open(0, true), c.opens) << c.name;
        EXPECT_EQ(f.slots[0].resets, c.resets) << c.name;
        EXPECT_EQ(f.lines, c.lines) << c.name;
    }
}

TEST(DevSam, AnswerToResetAndCommands)
{
    Fixture f;
    uint8_t buffer[32];
    uint32_t length = 0;
    EXPECT_EQ(f.sam.atr(1, &length), nullptr); // not active
    ASSERT_TRUE(f.sam.open(1, false));
    const auto* record = f.sam.atr(1, &length);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(length, 30u);
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_TRUE(f.sam.atrBytes(1, buffer, &length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(buffer[0], 0x41);
    EXPECT_EQ(buffer[2], 0x00);

    // A record whose count is above 16 is cut to 16.
    std::array<uint8_t, 30> raw{};
    raw[13] = 20;
    for (int i = 0; i < 16; ++i)
        raw[size_t(14 + i)] = uint8_t(i + 1);
    f.slots[1].m_record = raw;
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_TRUE(f.sam.atrBytes(1, buffer, &length));
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(buffer[15], 16);
    EXPECT_EQ(buffer[16], 0x00);
    EXPECT_EQ(f.sam.atr(1, &length)->historicalCount, 20); // a fresh read; atrBytes wrote 16 back

    const uint8_t apdu[4] = {1, 2, 3, 4};
    uint8_t answer[8];
    EXPECT_EQ(f.sam.command(1, apdu, 4, answer, sizeof answer), 6);
    EXPECT_EQ(answer[0], 4);
    EXPECT_EQ(f.sam.command(1, apdu, 4, answer, 3), 3); // cut to the capacity
    EXPECT_EQ(f.sam.command(0, apdu, 4, answer, 3), 0); // SAM 0 is closed
}

TEST(DevSam, MifareSamGetVersion)
{
    sim::MifareSamAV2 card;
    ScriptedSlot slot(&card);
    platform::ScopedEntry<int, platform::SmartCardBackend*> entry{platform::hooks().smartCards, 1, &slot};
    CDevSam sam;
    ASSERT_TRUE(sam.open(0, true));
    uint8_t historical[17];
    uint32_t length = 0;
    ASSERT_TRUE(sam.atrBytes(0, historical, &length));
    EXPECT_EQ(length, 15u);
    EXPECT_EQ(std::string(historical, historical + 15), "MIFARE Plus SAM");
    const uint8_t getVersion[5] = {0x80, 0x60, 0x00, 0x00, 0x00};
    uint8_t answer[64];
    const uint16_t n = sam.command(0, getVersion, 5, answer, sizeof answer);
    ASSERT_GT(n, 2);
    EXPECT_EQ(answer[n - 2], 0x90);
    EXPECT_EQ(answer[0], 0x04); // vendor NXP
}
