// Reader-library conventions, the hardware layer dispatch and the callback
// implementation.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "CallbackRig.h"
#include "Hw.h"
#include "HwCallbacks.h"
#include "Iso14443a.h"
#include "MifareClassic.h"
#include "PlainCard.h"
#include "field/FieldSimulator.h"

using rigtest::Bytes;

namespace {

// Calls all twelve operations on a block and collects their statuses.
std::vector<uint16_t> allOperations(void* block)
{
    uint8_t* rx = nullptr;
    uint16_t length = 0, value = 0;
    uint8_t reg = 0;
    const uint8_t key[6] = {}, uid[4] = {};
    return {hwExchange(block, 0, key, 1, &rx, &length), hwWriteRegister(block, 1, 2), hwReadRegister(block, 1, &reg),
            hwApplyProtocolSettings(block, 1), hwSetConfig(block, CFG_PARITY, 1), hwGetConfig(block, CFG_PARITY, &value),
            hwMfcAuthenticateKeyNo(block, 4, 0x0A, 1, 0, uid), hwMfcAuthenticate(block, 4, 0x0A, key, uid),
            hwFieldOn(block), hwFieldOff(block), hwFieldReset(block), hwWait(block, HW_UNIT_MS, 1)};
}

} // namespace

TEST(HwFrame, ForeignBlocksGetInvalidBlockFromEveryOperation)
{
    for (uint16_t id : {0x0202, 0x0301, 0x02AC, 0x0000}) {
        uint8_t block[64] = {};
        std::memcpy(block, &id, 2);
        const uint8_t before[64] = {};
        std::memcpy(const_cast<uint8_t*>(before), block, sizeof block);
        EXPECT_EQ(allOperations(block), std::vector<uint16_t>(12, 0x0220)) << std::hex << id;
        EXPECT_EQ(std::memcmp(block, before, sizeof block), 0);
    }
}

TEST(HwCallbacksLayer, NullCallbacks)
{
    HwCallbacks block{};
    EXPECT_EQ(hwInitCallbacks(&block, sizeof block - 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0x0220);
    EXPECT_EQ(block.id, 0);
    ASSERT_EQ(hwInitCallbacks(&block, sizeof block, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(block.id, 0x02AB);
    // Exchange, registers and wait need their callback; the others do nothing.
    EXPECT_EQ(allOperations(&block),
              (std::vector<uint16_t>{0x020B, 0x020B, 0x020B, 0, 0, 0, 0, 0, 0, 0, 0, 0x020B}));
}

TEST(HwCallbacksLayer, NullAnswerPointersStillReachTheCallbackAsValidPointers)
{
    rigtest::CallbackRig rig;
    const uint8_t reqa = 0x26;
    hwSetConfig(rig.hw(), CFG_TX_LAST_BITS, 7);
    EXPECT_EQ(hwExchange(rig.hw(), XCHG_DEFAULT, &reqa, 1, nullptr, nullptr), 0x0201);
    ASSERT_EQ(rig.outPointers.size(), 1u);
    EXPECT_NE(rig.outPointers[0].first, nullptr);
    EXPECT_NE(rig.outPointers[0].second, nullptr);
}

TEST(HwCallbacksLayer, BufferedBytesGoOutWithTheLastPart)
{
    rigtest::CallbackRig rig;
    const uint8_t halt[2] = {0x50, 0x00};
    hwSetConfig(rig.hw(), CFG_TX_CRC, 1);
    EXPECT_EQ(hwExchange(rig.hw(), XCHG_BUFFER_FIRST, halt, 1, nullptr, nullptr), 0);
    EXPECT_EQ(hwExchange(rig.hw(), XCHG_BUFFER_CONT, halt + 1, 1, nullptr, nullptr), 0);
    EXPECT_TRUE(rig.field().onAir().empty());
    EXPECT_EQ(hwExchange(rig.hw(), XCHG_BUFFER_LAST, nullptr, 0, nullptr, nullptr), 0x0201);
    ASSERT_EQ(rig.field().onAir().size(), 1u);
    EXPECT_EQ(rig.field().onAir()[0], (Bytes{0x50, 0x00, 0x57, 0xCD}));
}

TEST(HwCallbacksLayer, UnknownOptionLeavesTheValueUntouched)
{
    rigtest::CallbackRig rig;
    uint16_t value = 0xBEEF;
    EXPECT_EQ(hwGetConfig(rig.hw(), 0x7777, &value), 0x0223);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(hwSetConfig(rig.hw(), 0x7777, 1), 0x0223);
}

TEST(Conventions, TypeBBlockToATypeAOperationChangesNothing)
{
    rigtest::CallbackRig rig;
    Iso14443a typeA{};
    ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, rig.hw()), 0);
    uint8_t typeB[sizeof(Iso14443a)] = {0x01, 0x04};
    uint8_t before[sizeof typeB];
    std::memcpy(before, typeB, sizeof typeB);
    Iso14443a copyA = typeA;
    uint8_t atqa[2] = {0xAA, 0xAA};
    EXPECT_EQ(iso14443a_request(reinterpret_cast<Iso14443a*>(typeB), atqa), 0x0320);
    EXPECT_EQ(iso14443a_halt(reinterpret_cast<Iso14443a*>(typeB)), 0x0320);
    EXPECT_EQ(std::memcmp(typeB, before, sizeof typeB), 0);
    EXPECT_EQ(std::memcmp(&typeA, &copyA, sizeof typeA), 0);
    EXPECT_EQ(atqa[0], 0xAA);
    EXPECT_TRUE(rig.exchanges.empty());
    EXPECT_EQ(iso14443a_init(&typeA, sizeof typeA + 1, rig.hw()), 0x0320);
}

TEST(Conventions, ClassicInitialisationWithAWrongSizeWritesNothing)
{
    uint8_t raw[sizeof(MifareClassic)];
    std::memset(raw, 0xA5, sizeof raw);
    auto* block = reinterpret_cast<MifareClassic*>(raw);
    EXPECT_EQ(mfc_init(block, 11, raw, nullptr), 0x1020);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof raw, [](uint8_t b) { return b == 0xA5; }));
    EXPECT_EQ(mfc_init(block, sizeof(MifareClassic), raw, nullptr), 0);
    EXPECT_EQ(block->id, 0x1001);
}

TEST(HwCallbacksLayer, ClassicAuthenticationsAreAnsweredByTheCardInTheField)
{
    rigtest::CallbackRig rig;
    rigtest::PlainCard card({0x11, 0x22, 0x33, 0x44}, 0x0004, 0x08);
    card.setClassicKey(0x0A, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    rig.field().add(card);
    const uint8_t uid[4] = {0x11, 0x22, 0x33, 0x44};
    const uint8_t good[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, bad[6] = {};
    rig.storeClassicKeys(3, 1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, {});

    // Before a selection no card takes part.
    EXPECT_EQ(hwMfcAuthenticate(rig.hw(), 4, 0x0A, good, uid), 0x0201);
    Iso14443a typeA{};
    ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, rig.hw()), 0);
    uint8_t sak = 0, more = 0;
    ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
    EXPECT_EQ(hwMfcAuthenticate(rig.hw(), 4, 0x0A, good, uid), 0);
    uint16_t cipherOff = 1;
    ASSERT_EQ(hwGetConfig(rig.hw(), CFG_CRYPTO1_OFF, &cipherOff), 0);
    EXPECT_EQ(cipherOff, 0);
    EXPECT_EQ(hwMfcAuthenticateKeyNo(rig.hw(), 4, 0x0A, 3, 1, uid), 0);
    EXPECT_EQ(hwMfcAuthenticateKeyNo(rig.hw(), 4, 0x0A, 3, 2, uid), 0x0226);
    EXPECT_EQ(hwMfcAuthenticate(rig.hw(), 4, 0x0A, good, bad), 0x0201); // another card's UID
    EXPECT_EQ(hwMfcAuthenticate(rig.hw(), 4, 0x0B, good, uid), 0x0207);
    // A refused key sends the card back to idle.
    EXPECT_EQ(hwMfcAuthenticate(rig.hw(), 4, 0x0A, good, uid), 0x0201);
}

TEST(Conventions, CrcAOfTheStandardsExamples)
{
    EXPECT_EQ(sim::withCrcA({0x00, 0x00}), (Bytes{0x00, 0x00, 0xA0, 0x1E}));
    EXPECT_EQ(sim::withCrcA({0x50, 0x00}), (Bytes{0x50, 0x00, 0x57, 0xCD}));
}
