// The software key store as tables of cases, and the EEPROM store on the
// RC663 model.
#include <cstring>

#include <gtest/gtest.h>

#include "KeyStore.h"
#include "Rc663Rig.h"

using rigtest::Bytes;

namespace {

class SoftwareStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(slots, 0x77, sizeof slots); // key bytes are left as they are
        ASSERT_EQ(keystore_init_sw(&store, sizeof store, entries, 3, slots, 2, counters, 2), 0);
    }
    KeyEntry entries[3];
    KeyVersionSlot slots[6];
    KeyUsageCounter counters[2];
    KeyStoreSw store{};
};

} // namespace

TEST_F(SoftwareStore, VersionsAndPositions)
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[32] = {};
    uint16_t type = 0;
    // A never-formatted entry whose slot version matches: no bytes, no type.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(keystore_get_key(&store, 0, 0, sizeof out, out, &type), 0);
    EXPECT_EQ(type, KEY_TYPE_NONE);
    EXPECT_EQ(out[0], 0xEE);

    ASSERT_EQ(keystore_format_entry(&store, 0, KEY_TYPE_AES128), 0);
    EXPECT_EQ(keystore_set_key(&store, 0, 1, KEY_TYPE_AES128, key, 5), 0xE221);
    ASSERT_EQ(keystore_set_key(&store, 0, 0, KEY_TYPE_AES128, key, 5), 0); // position 0
    EXPECT_EQ(slots[0].version, 5);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 0, 1, KEY_TYPE_AES128, key, 6), 0);
    ASSERT_EQ(keystore_get_key(&store, 0, 6, sizeof out, out, &type), 0);
    EXPECT_EQ(type, KEY_TYPE_AES128);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(key, key + 16));

    struct Case {
        const char* what;
        uint16_t status;
    };
    for (const Case& c : {
             Case{"type mismatch", keystore_set_key(&store, 0, 5, KEY_TYPE_DES, key, 1)},
             Case{"position out of range", keystore_set_key_at_pos(&store, 0, 2, KEY_TYPE_AES128, key, 1)},
             Case{"entry out of range", keystore_format_entry(&store, 3, KEY_TYPE_AES128)},
             Case{"type above 6", keystore_format_entry(&store, 1, 7)},
             Case{"unknown version", keystore_get_key(&store, 0, 9, sizeof out, out, &type)},
             Case{"counter out of range", keystore_set_key_usage_counter(&store, 0, 2)},
         })
        EXPECT_EQ(c.status, 0xE221) << c.what;
    EXPECT_EQ(keystore_set_config(&store, 1, 1), 0xE223);
    EXPECT_EQ(keystore_get_template_option(&store, 1, &type), 0xE223);
    EXPECT_EQ(keystore_key_length(KEY_TYPE_MIFARE), 12);
    EXPECT_EQ(keystore_key_length(7), 0);
}

TEST_F(SoftwareStore, UsageCounters)
{
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[8] = {};
    uint16_t type = 0;
    ASSERT_EQ(keystore_format_entry(&store, 1, KEY_TYPE_DES), 0);
    ASSERT_EQ(keystore_set_key(&store, 1, 0, KEY_TYPE_DES, key, 0), 0);
    ASSERT_EQ(keystore_set_key_usage_counter(&store, 1, 1), 0);
    ASSERT_EQ(keystore_set_counter_limit(&store, 1, 2), 0);
    EXPECT_EQ(keystore_get_key(&store, 1, 0, 8, out, &type), 0);
    // A buffer too small fails after the use was counted.
    EXPECT_EQ(keystore_get_key(&store, 1, 0, 7, out, &type), 0xE204);
    EXPECT_EQ(keystore_get_key(&store, 1, 0, 8, out, &type), 0xE226);
    uint32_t limit = 0, count = 0;
    ASSERT_EQ(keystore_get_counter(&store, 1, &limit, &count), 0);
    EXPECT_EQ(limit, 2u);
    EXPECT_EQ(count, 2u);
}

TEST(KeyStoreDispatch, ForeignBlocks)
{
    uint16_t block[8] = {};
    uint16_t type = 0;
    uint8_t key[16] = {};
    for (uint16_t id : {uint16_t(0xE101), uint16_t(0xE203), uint16_t(0x0201)}) {
        block[0] = id;
        EXPECT_EQ(keystore_get_key(block, 0, 0, 16, key, &type), 0xE220) << std::hex << id;
        EXPECT_EQ(keystore_set_config(block, 0, 0), 0xE220);
    }
    KeyStoreSw store{};
    EXPECT_EQ(keystore_init_sw(&store, 24 + 1000, nullptr, 0, nullptr, 0, nullptr, 0), 0xE220);
}

TEST(EepromKeyStore, MifareKeyPairsInTheChip)
{
    rigtest::Rc663Rig rig;
    KeyStoreEeprom store{};
    ASSERT_EQ(keystore_init_eeprom(&store, sizeof store, &rig.rc663()), 0);
    const uint8_t pair[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    EXPECT_EQ(keystore_set_key_at_pos(&store, 128, 0, KEY_TYPE_MIFARE, pair, 0), 0xE221);
    EXPECT_EQ(keystore_set_key_at_pos(&store, 5, 0, KEY_TYPE_AES128, pair, 0), 0xE223);
    EXPECT_EQ(keystore_set_key_at_pos(&store, 5, 0, 7, pair, 0), 0xE221);

    rig.model().clearTrace();
    ASSERT_EQ(keystore_set_key(&store, 5, 3, KEY_TYPE_MIFARE, pair, 9), 0);
    EXPECT_EQ(rig.model().keySlot(10), (std::array<uint8_t, 6>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(rig.model().keySlot(11), (std::array<uint8_t, 6>{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
    const auto commands = rig.model().commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front().code, 0x0F);
    EXPECT_EQ(commands.front().parameters, (Bytes{10, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
    const auto writes = rig.model().writes();
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0], (std::pair<uint8_t, uint8_t>{0x06, 0x7F}));
    EXPECT_EQ(writes[1], (std::pair<uint8_t, uint8_t>{0x07, 0x7F}));
    EXPECT_EQ(writes[2], (std::pair<uint8_t, uint8_t>{0x00, 0x00}));
    EXPECT_EQ(writes[3].first, 0x02);
    EXPECT_TRUE(writes[3].second & 0x10);

    ASSERT_EQ(keystore_format_entry(&store, 5, KEY_TYPE_MIFARE), 0);
    EXPECT_EQ(rig.model().keySlot(10), (std::array<uint8_t, 6>{}));
    rig.model().failEepromOnce();
    EXPECT_EQ(keystore_set_key_at_pos(&store, 6, 0, KEY_TYPE_MIFARE, pair, 0), 0xE208);

    uint8_t out[12];
    uint16_t type = 0;
    uint32_t limit = 0, count = 0;
    EXPECT_EQ(keystore_get_key(&store, 5, 0, sizeof out, out, &type), 0xE224);
    EXPECT_EQ(keystore_get_counter(&store, 0, &limit, &count), 0xE224);
    EXPECT_EQ(keystore_set_config(&store, 0, 0), 0xE223);
}
