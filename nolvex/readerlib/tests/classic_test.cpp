// The MIFARE Classic layer against the Classic card models, on every rig:
// authentication with keys from the software key store or held by the
// reader, blocks, value blocks and their operations, and the key stores.
#include <cstring>

#include <gtest/gtest.h>

#include "Iso14443a.h"
#include "KeyStore.h"
#include "Mifare.h"
#include "MifareClassic.h"
#include "Rc663Rig.h"
#include "RigSuite.h"
#include "cards/ClassicCard.h"

using rigtest::Bytes;
using sim::ClassicCard;

namespace {

const Bytes UID7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const ClassicCard::Key KEY_A = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const ClassicCard::Key KEY_B = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
// Data blocks readable with A or B, written, incremented and decremented
// with B, decremented with A (110); trailer writable with B (011).
const std::array<uint8_t, 4> VALUE_ACCESS = {0x08, 0x77, 0x8F, 0x00};

class Classic : public rigtest::RigSuite {
protected:
    void SetUp() override
    {
        RigSuite::SetUp();
        ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, rig().hw()), 0);
        ASSERT_EQ(mifare_init(&mifare, sizeof mifare, rig().hw(), nullptr), 0);
        ASSERT_EQ(keystore_init_sw(&store, sizeof store, entries, 4, slots, 1, counters, 4), 0);
        ASSERT_EQ(mfc_init(&withStore, sizeof withStore, &mifare, &store), 0);
        ASSERT_EQ(mfc_init(&withoutStore, sizeof withoutStore, &mifare, nullptr), 0);
        card.setSectorTrailer(1, KEY_A, VALUE_ACCESS, KEY_B);
        rig().field().add(card);
        activate();
        uint8_t pair[12];
        std::copy(KEY_A.begin(), KEY_A.end(), pair);
        std::copy(KEY_B.begin(), KEY_B.end(), pair + 6);
        ASSERT_EQ(keystore_format_entry(&store, 1, KEY_TYPE_MIFARE), 0);
        ASSERT_EQ(keystore_set_key(&store, 1, 0, KEY_TYPE_MIFARE, pair, 0), 0);
    }
    void activate()
    {
        uint8_t sak = 0, more = 0;
        ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
    }
    uint16_t authenticate(uint8_t blockNumber, uint8_t keyType)
    {
        return mfc_authenticate(&withStore, blockNumber, keyType, 1, 0, UID7.data(), 7);
    }
    Bytes blockOf(uint8_t number)
    {
        const auto b = card.block(number);
        return Bytes(b.begin(), b.end());
    }
    uint32_t readValue(uint8_t blockNumber)
    {
        uint8_t value[4] = {}, address = 0;
        EXPECT_EQ(mfc_read_value(&withStore, blockNumber, value, &address), 0);
        return uint32_t(value[0] | value[1] << 8 | value[2] << 16 | value[3] << 24);
    }

    ClassicCard card{ClassicCard::Kind::OneK, UID7};
    Iso14443a typeA{};
    Mifare mifare{};
    KeyEntry entries[4];
    KeyVersionSlot slots[4];
    KeyUsageCounter counters[4];
    KeyStoreSw store{};
    MifareClassic withStore{}, withoutStore{};
};

} // namespace

RIG_SUITE_OVER(Classic, rigtest::classicRigs());

TEST_P(Classic, AuthenticationTakesTheLastFourUidBytes)
{
    EXPECT_EQ(authenticate(4, 0x0B), 0);
    EXPECT_TRUE(card.authenticated());
    // Only bytes 3 to 6 matter.
    Bytes other = UID7;
    other[0] = other[1] = other[2] = 0xEE;
    EXPECT_EQ(mfc_authenticate(&withStore, 4, 0x0B, 1, 0, other.data(), 7), 0);
    // The key is chosen on the low seven bits; the byte goes on unchanged.
    EXPECT_EQ(mfc_authenticate(&withStore, 4, 0x8B, 1, 0, UID7.data(), 7), 0x0721);
    EXPECT_EQ(mfc_authenticate(&withStore, 4, 0x0B, 1, 0, UID7.data(), 5), 0x1021);
}

TEST_P(Classic, KeysThatCannotServe)
{
    // An AES entry gives 0x0221 before anything goes on air.
    const uint8_t aes[16] = {};
    ASSERT_EQ(keystore_format_entry(&store, 2, KEY_TYPE_AES128), 0);
    ASSERT_EQ(keystore_set_key(&store, 2, 0, KEY_TYPE_AES128, aes, 0), 0);
    const size_t before = rig().field().onAir().size();
    EXPECT_EQ(mfc_authenticate(&withStore, 4, 0x0A, 2, 0, UID7.data(), 7), 0x0221);
    EXPECT_EQ(mfc_authenticate(&withStore, 4, 0x0C, 1, 0, UID7.data(), 7), 0x0221);
    EXPECT_EQ(mfc_authenticate(&withStore, 4, 0x0A, 1, 5, UID7.data(), 7), 0xE221);
    EXPECT_EQ(rig().field().onAir().size(), before);
    // A wrong key is refused in the MIFARE layer's words.
    EXPECT_EQ(mfc_authenticate(&withStore, 0, 0x0A, 1, 0, UID7.data(), 7), 0x0707);
    EXPECT_FALSE(card.authenticated());
}

TEST_P(Classic, KeysHeldByTheReader)
{
    rig().storeClassicKeys(3, 0, KEY_A, KEY_B);
    EXPECT_EQ(mfc_authenticate(&withoutStore, 4, 0x0A, 3, 0, UID7.data(), 7), 0);
    EXPECT_TRUE(card.authenticated());
}

TEST_P(Classic, BlocksAndValueBlocksRoundTrip)
{
    ASSERT_EQ(authenticate(4, 0x0B), 0);
    Bytes data(16);
    for (size_t i = 0; i < 16; ++i)
        data[i] = uint8_t(0x10 + i);
    ASSERT_EQ(mfc_write(&withStore, 4, data.data()), 0);
    EXPECT_EQ(blockOf(4), data);
    uint8_t read[16] = {};
    ASSERT_EQ(mfc_read(&withStore, 4, read), 0);
    EXPECT_EQ(Bytes(read, read + 16), data);

    const uint8_t hundred[4] = {0x64, 0, 0, 0};
    ASSERT_EQ(mfc_write_value(&withStore, 5, hundred, 5), 0);
    EXPECT_EQ(blockOf(5), (Bytes{0x64, 0, 0, 0, 0x9B, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0, 0x05, 0xFA, 0x05, 0xFA}));
    EXPECT_EQ(readValue(5), 100u);

    const uint8_t ten[4] = {10, 0, 0, 0}, three[4] = {3, 0, 0, 0};
    ASSERT_EQ(mfc_increment(&withStore, 5, ten), 0);
    ASSERT_EQ(mfc_transfer(&withStore, 5), 0);
    EXPECT_EQ(readValue(5), 110u);
    ASSERT_EQ(mfc_decrement_transfer(&withStore, 5, 6, three), 0);
    EXPECT_EQ(readValue(6), 107u);
    EXPECT_EQ(readValue(5), 110u);
    ASSERT_EQ(mfc_increment_transfer(&withStore, 6, 6, ten), 0);
    EXPECT_EQ(readValue(6), 117u);
    ASSERT_EQ(mfc_restore_transfer(&withStore, 5, 6), 0);
    EXPECT_EQ(readValue(6), 110u);
    uint8_t value[4], address = 0;
    ASSERT_EQ(mfc_read_value(&withStore, 6, value, &address), 0);
    EXPECT_EQ(address, 5) << "the address byte travels with the value";
}

TEST_P(Classic, RefusedAndMalformedAnswers)
{
    ASSERT_EQ(authenticate(4, 0x0A), 0);
    const uint8_t one[4] = {1, 0, 0, 0};
    uint8_t data[16] = {};
    // Key A may read and decrement, not write or increment: NAK 4.
    EXPECT_EQ(mfc_write(&withStore, 4, data), 0x0782);
    ASSERT_EQ(authenticate(4, 0x0B), 0);
    ASSERT_EQ(mfc_write_value(&withStore, 5, one, 5), 0);
    // A value block whose byte 13 is not the complement of byte 12.
    ClassicCard::Block broken = card.block(5);
    broken[13] = 0x00;
    broken[15] = 0x00;
    card.setBlock(5, broken);
    uint8_t value[4], address = 0;
    EXPECT_EQ(mfc_read_value(&withStore, 5, value, &address), 0x1006);
    // A card that acknowledges the value bytes.
    ASSERT_EQ(mfc_write_value(&withStore, 5, one, 5), 0);
    card.acknowledgeValueData(true);
    EXPECT_EQ(mfc_increment(&withStore, 5, one), 0x1006);
    card.acknowledgeValueData(false);
    // A block outside the authenticated sector.
    ASSERT_EQ(authenticate(4, 0x0B), 0);
    EXPECT_EQ(mfc_read(&withStore, 8, data), 0x0782);

    MifareClassic foreign{};
    foreign.id = 0x1101;
    EXPECT_EQ(mfc_read(&foreign, 4, data), 0x1020);
    EXPECT_EQ(mfc_init(&foreign, 11, &mifare, nullptr), 0x1020);
}

TEST_P(Classic, PersonalizeUidUsage)
{
    const uint8_t defaultKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t pair[12];
    std::copy(defaultKey, defaultKey + 6, pair);
    std::copy(defaultKey, defaultKey + 6, pair + 6);
    ASSERT_EQ(keystore_format_entry(&store, 0, KEY_TYPE_MIFARE), 0);
    ASSERT_EQ(keystore_set_key(&store, 0, 0, KEY_TYPE_MIFARE, pair, 0), 0);
    ASSERT_EQ(mfc_authenticate(&withStore, 0, 0x0A, 0, 0, UID7.data(), 7), 0);
    EXPECT_EQ(mfc_personalize_uid(&withStore, 0x40), 0);
    EXPECT_EQ(card.uidUsage(), 0x40);
}

TEST(ClassicModels, SectorLayouts)
{
    const ClassicCard mini(ClassicCard::Kind::Mini, {1, 2, 3, 4}), big(ClassicCard::Kind::FourK, {1, 2, 3, 4});
    EXPECT_EQ(mini.blockCount(), 20u);
    EXPECT_EQ(mini.sak(), 0x09);
    EXPECT_EQ(big.blockCount(), 256u);
    EXPECT_EQ(big.sak(), 0x18);
    EXPECT_EQ(big.sectorOf(127), 31);
    EXPECT_EQ(big.sectorOf(200), 36);
    EXPECT_EQ(big.trailerOf(36), 207);
    // Every trailer starts in the transport configuration.
    const auto trailer = big.block(255);
    EXPECT_EQ(Bytes(trailer.begin() + 6, trailer.begin() + 10), (Bytes{0xFF, 0x07, 0x80, 0x69}));
    EXPECT_EQ(mini.block(0)[4], 1 ^ 2 ^ 3 ^ 4);
}
