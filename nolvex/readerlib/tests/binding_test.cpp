// The AS3911B callback table over the protocol object on the chip model,
// and the SAM slot bus over scripted SAM slots.
#include <gtest/gtest.h>

#include "../../devices/tests/ScriptedSlot.h"
#include "As3911Rig.h"
#include "CDevSam.h"
#include "Hw.h"
#include "SamBus.h"
#include "sam/MifareSamAV2.h"

using rigtest::As3911Rig;
using rigtest::Bytes;

TEST(As3911Table, BareCodesBecomeHardwareStatuses)
{
    EXPECT_EQ(as3911::toHwStatus(0x0B), 0x020B);
    EXPECT_EQ(as3911::toHwStatus(0x7F), 0x027F);
    EXPECT_EQ(as3911::toHwStatus(0), 0);
    EXPECT_EQ(as3911::toHwStatus(0x0301), 0x0301);
}

TEST(As3911Table, CallsReachTheProtocolObject)
{
    As3911Rig rig;
    void* hw = rig.hw();
    uint8_t value8 = 0;
    EXPECT_EQ(hwWriteRegister(hw, 0x01, 0x02), 0x020B); // no register access through the table
    EXPECT_EQ(hwReadRegister(hw, 0x01, &value8), 0x020B);
    uint16_t value = 0;
    EXPECT_EQ(hwGetConfig(hw, CFG_PARITY, &value), 0x027F); // never set
    EXPECT_EQ(hwSetConfig(hw, CFG_PARITY, 1), 0);
    EXPECT_EQ(hwGetConfig(hw, CFG_PARITY, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(hwApplyProtocolSettings(hw, CARD_TYPE_FELICA), 0x027F);
    EXPECT_EQ(hwApplyProtocolSettings(hw, CARD_TYPE_ISO14443B), 0);
    EXPECT_EQ(rig.bench().chip.peek(0x03), 0x10);
    EXPECT_EQ(hwFieldOff(hw), 0);
    EXPECT_EQ(rig.bench().chip.peek(0x02) & 0x08, 0);
    EXPECT_EQ(hwFieldOn(hw), 0);
    EXPECT_EQ(rig.bench().chip.peek(0x02) & 0x08, 0x08);
    EXPECT_EQ(hwFieldReset(hw), 0);
    EXPECT_EQ(hwWait(hw, HW_UNIT_US, 5), 0);
    EXPECT_EQ(hwSetConfig(hw, CFG_TIMEOUT_MS, 100), 0);
    EXPECT_EQ(hwGetConfig(hw, CFG_TIMEOUT_US, &value), 0x0222);
    const Bytes big(1025, 0);
    EXPECT_EQ(hwExchange(hw, XCHG_DEFAULT, big.data(), uint16_t(big.size()), nullptr, nullptr), 0x0204);

    // The chip's failure reaches the caller with the hardware component.
    rig.bench().chip.failTransfers(true);
    EXPECT_EQ(hwFieldOn(hw), 0x020B);
}

TEST(As3911Table, ClassicAuthenticationIsUnsupported)
{
    As3911Rig rig;
    const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, uid[4] = {1, 2, 3, 4};
    for (const uint8_t keyType : {0x0A, 0x0B, 0x00})
        for (const uint8_t block : {0, 4, 255}) {
            EXPECT_EQ(hwMfcAuthenticateKeyNo(rig.hw(), block, keyType, 1, 0, uid), 0x0224);
            EXPECT_EQ(hwMfcAuthenticate(rig.hw(), block, keyType, key, uid), 0x0224);
            EXPECT_EQ(as3911::mfcAuthenticateKeyNo(block, keyType, 0xFFFF, 0xFFFF, nullptr, nullptr), 0x0224);
        }
}

namespace {

// Answers every command with 40 bytes and 90 00.
class LongAnswerCard : public sim::ContactCard {
public:
    sim::Bytes atr() const override { return {0x3B, 0x00}; }
    sim::Bytes apdu(const sim::Bytes&) override
    {
        sim::Bytes answer(40, 0x77);
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
    }
};

struct SamSlots {
    sim::MifareSamAV2 sam;
    LongAnswerCard longCard;
    samtest::ScriptedSlot slot0{&sam};
    samtest::ScriptedSlot slot1{&longCard};
    platform::ScopedEntry<int, platform::SmartCardBackend*> e0{platform::hooks().smartCards, 1, &slot0};
    platform::ScopedEntry<int, platform::SmartCardBackend*> e1{platform::hooks().smartCards, 2, &slot1};
    CDevSam devices;
    SamBus bus{};

    SamSlots()
    {
        EXPECT_EQ(sam_bus_init(&bus, sizeof bus), 0);
        bus.sam = &devices;
    }
    uint16_t exchange(uint8_t slot, const Bytes& command, uint16_t room, Bytes* answer)
    {
        EXPECT_EQ(sam_bus_set_slot(&bus, &slot), 0);
        answer->assign(room, 0);
        uint16_t length = 0xFFFF;
        EXPECT_EQ(sam_bus_exchange(&bus, 0, command.data(), uint16_t(command.size()), room, answer->data(), &length),
                  0);
        answer->resize(length);
        return length;
    }
};

} // namespace

TEST(SamBus, CommandsGoToTheSlotsSam)
{
    SamSlots s;
    EXPECT_EQ(s.bus.id, 0x0110);
    EXPECT_EQ(s.bus.slot, 0);
    ASSERT_TRUE(s.devices.open(0, true));
    Bytes answer;
    ASSERT_GT(s.exchange(0, {0x80, 0x60, 0x00, 0x00, 0x00}, 64, &answer), 2); // the SAM's version
    EXPECT_EQ(answer[answer.size() - 2], 0x90);
    EXPECT_EQ(answer[0], 0x04); // vendor NXP

    // A slot without a SAM answers nothing, and the bus still succeeds.
    EXPECT_EQ(s.exchange(3, {0x80, 0x60, 0x00, 0x00, 0x00}, 64, &answer), 0);
    // An answer longer than the buffer is cut to it.
    ASSERT_TRUE(s.devices.open(1, true));
    EXPECT_EQ(s.exchange(1, {0x00, 0xB0, 0x00, 0x00, 0x00}, 16, &answer), 16);
    EXPECT_EQ(answer, Bytes(16, 0x77));
    EXPECT_EQ(s.exchange(1, {0x00, 0xB0, 0x00, 0x00, 0x00}, 64, &answer), 42);
}

TEST(SamBus, WrongBlocksAndConfiguration)
{
    SamBus bus{};
    EXPECT_EQ(sam_bus_init(&bus, sizeof bus + 1), 0x0120);
    const uint8_t slot = 1;
    uint16_t length = 0, value = 0;
    uint8_t answer[4];
    EXPECT_EQ(sam_bus_set_slot(&bus, &slot), 0x0120);
    EXPECT_EQ(sam_bus_exchange(&bus, 0, answer, 1, 4, answer, &length), 0x0120);
    ASSERT_EQ(sam_bus_init(&bus, sizeof bus), 0);
    EXPECT_EQ(sam_bus_set_config(&bus, 0, 0), 0x0120);
    EXPECT_EQ(sam_bus_get_config(&bus, 0, &value), 0x0120);
    bus.id = 0x0210;
    EXPECT_EQ(sam_bus_set_slot(&bus, &slot), 0x0120);
}
