// The key store on the SAM's key entries against the SAM model of both
// generations: what each operation writes into an entry, which keys leave
// the SAM, and the template options as the model stores them.
#include <functional>

#include <gtest/gtest.h>

#include "KeyStore.h"
#include "SamRig.h"

using samtest::Bytes;
using Entry = sim::MifareSamAV2::KeyEntry;

namespace {

// Test keys as a run of bytes counting up from the first, modulo 256: seq(0x99, 16) is 99 to A8.
// Different starts keep the keys in an entry distinguishable.
Bytes seq(uint8_t from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(from + i);
    return b;
}

// Runs the key store against the SAM model, with the generation as test parameter. Operations go
// in through the store, and results are read from the model's entries directly, so a mistake in
// the store's own reading cannot hide one in its writing.
class SamKeyStore : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        rig.model().unlock();
        rig.model().setGeneration(generation());
        if (generation() == 1) {
            // Generation 1 enciphers key-entry writes: a host authentication first.
            const Bytes hostKey = seq(0x99, 16);
            sim::MifareSamAV2::KeyEntry host;
            // SET carries the key type, and the three key positions get the same value. Position 0
            // alone gets version 0x5A, the one the authentication below names.
            host.set = uint16_t(sim::MifareSamAV2::KeyType::AES128);
            for (auto& k : host.keys)
                k.value = hostKey;
            host.keys[0].version = 0x5A;
            rig.model().setKeyEntry(HOST_ENTRY, host);
            rig.setHostKey(1, KEY_TYPE_AES128, hostKey);
            // The authentication has to follow the detection and come before the first entry
            // write, as the model would otherwise refuse the enciphered writes of generation 1.
            ASSERT_EQ(samDetect(rig.sam()), 0);
            ASSERT_EQ(samHostAuthenticate(rig.sam(), 0, 1, 0, HOST_ENTRY, 0x5A, nullptr, 0), 0);
        }
        // Tells the layer which generation's commands to use, before the store is built on it.
        ASSERT_EQ(hwSetConfig(rig.sam(), CFG_IMPL_MODE, uint16_t(generation())), 0);
        ASSERT_EQ(keystore_init_sam(&store, sizeof store, rig.sam()), 0);
    }
    // The fixture's tests write entries 30 and up, so the key that the generation 1 session
    // depends on is not overwritten.
    static constexpr uint8_t HOST_ENTRY = 3;
    int generation() const { return GetParam(); }
    const Entry& entry(uint8_t n) { return rig.model().keyEntry(n); }

    samtest::SamRig rig;
    KeyStoreSam store{};
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Generations, SamKeyStore, ::testing::Values(1, 2),
                         [](const auto& info) { return "Generation" + std::to_string(info.param); });

TEST_P(SamKeyStore, BlockAndTemplateOptions)
{
    KeyStoreSam other{};
    // The size must match the structure, which catches a caller built with another layout.
    EXPECT_EQ(keystore_init_sam(&other, sizeof other + 1, rig.sam()), 0xE220);
    EXPECT_EQ(store.id, 0xE205);
    // 0xFF stands for no usage counter; the reset further down has to bring it back, not 0.
    EXPECT_EQ(store.entryTemplate.counterRef, 0xFF);
    uint16_t value = 0;
    EXPECT_EQ(keystore_set_config(&store, 29, 1), 0xE221);
    EXPECT_EQ(keystore_set_config(&store, 21, 1), 0xE221);
    EXPECT_EQ(keystore_get_template_option(&store, 21, &value), 0xE221);
    // The option has three bits: 0x0D is 1101 in binary, and the low 101 is kept, which is 5.
    ASSERT_EQ(keystore_set_config(&store, 15, 0x0D), 0);
    ASSERT_EQ(keystore_get_template_option(&store, 15, &value), 0);
    EXPECT_EQ(value, 5);
    ASSERT_EQ(keystore_set_config(&store, 4, 1), 0);
    ASSERT_EQ(keystore_get_template_option(&store, 5, &value), 0); // 4 and 5 are one bit
    EXPECT_EQ(value, 1);
    ASSERT_EQ(keystore_set_config(&store, 24, 2), 0);
    // 0xFFFF is no option of its own but puts the entry template back to its defaults.
    ASSERT_EQ(keystore_set_config(&store, 0xFFFF, 0), 0);
    EXPECT_EQ(store.entryTemplate.set1, 0);
    EXPECT_EQ(store.entryTemplate.counterRef, 0xFF);
    EXPECT_EQ(store.entryTemplate.desFlavour, 2); // kept by the reset
}

TEST_P(SamKeyStore, TemplateOptionsLandInTheEntries)
{
    struct Case {
        uint16_t option, value;
        std::function<bool(const Entry&)> check;
        bool generation2Only;
    };
    // Each row pairs an option with the place in the entry where it must appear. The last three
    // sit in the extended SET, which generation 1 entries lack, hence the flag.
    const Case cases[] = {
        {0, 1, [](const Entry& e) { return (e.set & 0x01) != 0; }, false},
        {1, 1, [](const Entry& e) { return (e.set & 0x02) != 0; }, false},
        {3, 1, [](const Entry& e) { return (e.set & 0x04) != 0; }, false},
        {5, 1, [](const Entry& e) { return (e.set & 0x0100) != 0; }, false},
        {20, 1, [](const Entry& e) { return (e.set & 0x0200) != 0; }, false},
        {7, 1, [](const Entry& e) { return (e.set & 0x0400) != 0; }, false},
        {8, 1, [](const Entry& e) { return (e.set & 0x0800) != 0; }, false},
        {10, 1, [](const Entry& e) { return (e.set & 0x1000) != 0; }, false},
        {9, 1, [](const Entry& e) { return (e.set & 0x2000) != 0; }, false},
        {11, 1, [](const Entry& e) { return (e.set & 0x4000) != 0; }, false},
        {12, 1, [](const Entry& e) { return (e.set & 0x8000) != 0; }, false},
        {22, 0x07, [](const Entry& e) { return e.dfKeyNo == 0x07; }, false},
        {16, 0x11, [](const Entry& e) { return e.keyNoCEK == 0x11; }, false},
        {17, 0x22, [](const Entry& e) { return e.keyVCEK == 0x22; }, false},
        {23, 0x03, [](const Entry& e) { return e.refNoKUC == 0x03; }, false},
        {15, 0x05, [](const Entry& e) { return (e.extSet & 0x07) == 0x05; }, true},
        {2, 1, [](const Entry& e) { return (e.extSet & 0x08) != 0; }, true},
        {13, 1, [](const Entry& e) { return (e.extSet & 0x10) != 0; }, true},
    };
    // A new entry for each tested option, so a bit left by an earlier row cannot make a later one
    // pass.
    uint8_t number = 40;
    for (const Case& c : cases) {
        if (c.generation2Only && generation() == 1)
            continue;
        // The template keeps its options between calls. Without the reset, the bits of earlier
        // rows would pile up in the later entries.
        ASSERT_EQ(keystore_set_config(&store, 0xFFFF, 0), 0);
        ASSERT_EQ(keystore_set_config(&store, c.option, c.value), 0) << c.option;
        ASSERT_EQ(keystore_format_entry(&store, number, KEY_TYPE_AES128), 0) << c.option;
        const Entry& e = entry(number);
        EXPECT_TRUE(c.check(e)) << "option " << c.option << " set " << std::hex << e.set;
        // Bits 3 to 5 of SET hold the key type, and AES-128 has code 4, thus 4 << 3 = 0x20. No
        // template option may spill into them.
        EXPECT_EQ(e.set & 0x38, 0x20) << c.option; // the key type's code stays
        ++number;
    }
}

TEST_P(SamKeyStore, FormatAndSetKeys)
{
    ASSERT_EQ(keystore_format_entry(&store, 30, KEY_TYPE_AES128), 0);
    EXPECT_EQ(entry(30).set & 0x38, 0x20);
    EXPECT_EQ(entry(30).refNoKUC, 0xFF);
    const Bytes a = seq(0x10, 16), b = seq(0x40, 16), c = seq(0x70, 16);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 30, 0, KEY_TYPE_AES128, a.data(), 5), 0);
    // keystore_set_key finds the position by its present version: the 0 is the old version and the
    // 6 the new one. Formatting left versions 0, 0, 0 and the line before made them 5, 0, 0, so B
    // is the first match.
    ASSERT_EQ(keystore_set_key(&store, 30, 0, KEY_TYPE_AES128, b.data(), 6), 0); // slot B had version 0
    ASSERT_EQ(keystore_set_key_at_pos(&store, 30, 2, KEY_TYPE_AES128, c.data(), 7), 0);
    EXPECT_EQ(entry(30).keys[0].value, a);
    EXPECT_EQ(entry(30).keys[0].version, 5);
    EXPECT_EQ(entry(30).keys[1].value, b);
    EXPECT_EQ(entry(30).keys[1].version, 6);
    EXPECT_EQ(entry(30).keys[2].value, c);
    EXPECT_EQ(entry(30).keys[2].version, 7);
    // Version 6 is now at B, so that position is overwritten and takes version 8.
    ASSERT_EQ(keystore_set_key(&store, 30, 6, KEY_TYPE_AES128, c.data(), 8), 0);
    EXPECT_EQ(entry(30).keys[1].value, c);
    EXPECT_EQ(keystore_set_key(&store, 30, 9, KEY_TYPE_AES128, c.data(), 8), 0xE221); // no such version
    // The entry's type was fixed when it was formatted, and a key of another type is refused.
    // Positions run from 0 to 2, and neither AES-256 nor single DES can be chosen as the type of
    // an entry.
    EXPECT_EQ(keystore_set_key_at_pos(&store, 30, 0, KEY_TYPE_2K3DES, c.data(), 1), 0xE221); // another type
    EXPECT_EQ(keystore_set_key_at_pos(&store, 30, 3, KEY_TYPE_AES128, c.data(), 1), 0xE221);
    EXPECT_EQ(keystore_format_entry(&store, 31, KEY_TYPE_AES256), 0xE221);
    EXPECT_EQ(keystore_format_entry(&store, 31, KEY_TYPE_DES), 0xE221);
}

TEST_P(SamKeyStore, ThreeKeyDesEntryHasNoKeyC)
{
    ASSERT_EQ(keystore_format_entry(&store, 32, KEY_TYPE_3K3DES), 0);
    EXPECT_EQ(entry(32).set & 0x38, 0x18);
    const Bytes key = seq(0x01, 24);
    // An entry has 48 bytes for keys: three of 16 or two of 24. With three-key DES position 2
    // therefore does not exist.
    EXPECT_EQ(keystore_set_key_at_pos(&store, 32, 2, KEY_TYPE_3K3DES, key.data(), 1), 0xE221);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 32, 1, KEY_TYPE_3K3DES, key.data(), 1), 0);
    EXPECT_EQ(entry(32).keys[1].value, key);
}

TEST_P(SamKeyStore, KeysLeaveTheSamOnlyWhereAllowed)
{
    const Bytes aes = seq(0x20, 16);
    ASSERT_EQ(keystore_format_entry(&store, 33, KEY_TYPE_AES128), 0);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 33, 0, KEY_TYPE_AES128, aes.data(), 3), 0);
    uint8_t out[24] = {};
    uint16_t type = KEY_TYPE_NONE;
    // Export is refused, yet the type is still reported, so a caller learns what the entry holds.
    EXPECT_EQ(keystore_get_key(&store, 33, 3, sizeof out, out, &type), 0xE224);
    EXPECT_EQ(type, KEY_TYPE_AES128);
    if (generation() == 2) {
        ASSERT_EQ(keystore_set_config(&store, 2, 1), 0); // extended SET bit 3: the key may be exported
        // Changing the template does not touch the SAM. The permission reaches the entry with the
        // next key write, which is why the same key is written again.
        ASSERT_EQ(keystore_set_key_at_pos(&store, 33, 0, KEY_TYPE_AES128, aes.data(), 3), 0);
        ASSERT_EQ(keystore_get_key(&store, 33, 3, sizeof out, out, &type), 0);
        EXPECT_EQ(Bytes(out, out + 16), aes);
        // A buffer of 15 bytes is one short for an AES-128 key and has its own code, 0xE222; the
        // missing version 4 below gives 0xE221.
        EXPECT_EQ(keystore_get_key(&store, 33, 3, 15, out, &type), 0xE222);
        EXPECT_EQ(keystore_get_key(&store, 33, 4, sizeof out, out, &type), 0xE221);
    }

    // A MIFARE pair: exported through the Classic key command when SET bit 0 allows it.
    const Bytes pair = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    // Options 25 and 28 fill the first and the last of the four spare bytes in a MIFARE key
    // position. The 12-byte pair is stored as key A, F1 00, key B, 00 F4, which makes 16.
    ASSERT_EQ(keystore_set_config(&store, 25, 0xF1), 0);
    ASSERT_EQ(keystore_set_config(&store, 28, 0xF4), 0);
    ASSERT_EQ(keystore_format_entry(&store, 34, KEY_TYPE_MIFARE), 0);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 34, 0, KEY_TYPE_MIFARE, pair.data(), 2), 0);
    EXPECT_EQ(entry(34).keys[0].value,
              (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xF1, 0x00, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0x00, 0xF4}));
    // In generation 2 the template still has option 2 set from above. The pair stays closed all
    // the same, so it depends on SET bit 0 and not on the extended SET.
    EXPECT_EQ(keystore_get_key(&store, 34, 2, sizeof out, out, &type), 0xE224);
    EXPECT_EQ(type, KEY_TYPE_MIFARE);
    ASSERT_EQ(keystore_set_config(&store, 0, 1), 0);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 34, 0, KEY_TYPE_MIFARE, pair.data(), 2), 0);
    ASSERT_EQ(keystore_get_key(&store, 34, 2, sizeof out, out, &type), 0);
    // The spare bytes are not part of the export: key A and key B come back side by side as 12
    // bytes.
    EXPECT_EQ(Bytes(out, out + 12), pair);
}

// The plain entry write carries the SAM's UID; the model takes it and
// keeps the parts of the entry the program mask leaves out.
class SamKeyStoreGen1 : public SamKeyStore {};
// A suite name of its own lets these tests run for generation 1 alone, with the set-up of the base
// class unchanged.
INSTANTIATE_TEST_SUITE_P(Generations, SamKeyStoreGen1, ::testing::Values(1),
                         [](const auto& info) { return "Generation" + std::to_string(info.param); });

TEST_P(SamKeyStoreGen1, PlainEntryWriteWithTheSamUid)
{
    // Option 14 selects the plain entry write, and it must be on before formatting, which writes
    // the entry too.
    ASSERT_EQ(keystore_set_config(&store, 14, 1), 0);
    ASSERT_EQ(keystore_format_entry(&store, 35, KEY_TYPE_AES128), 0);
    const Bytes a = seq(0x10, 16), b = seq(0x40, 16);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 35, 0, KEY_TYPE_AES128, a.data(), 5), 0);
    ASSERT_EQ(keystore_set_key_at_pos(&store, 35, 1, KEY_TYPE_AES128, b.data(), 6), 0);
    const Bytes& sent = rig.model().log().back();
    // Byte 4 is the data length. 60 bytes of entry and 7 of UID make 67, the CRC brings it to 69,
    // and padding to a multiple of 8 gives 72.
    EXPECT_EQ(sent[4], 72); // 67 bytes, CRC-16, padding
    EXPECT_EQ(entry(35).keys[0].value, a);
    EXPECT_EQ(entry(35).keys[0].version, 5);
    EXPECT_EQ(entry(35).keys[1].value, b);
    EXPECT_EQ(entry(35).set & 0x38, 0x20);
    // Another SAM's UID: refused.
    rig.sam()->samUid[0] ^= 0xFF;
    EXPECT_NE(keystore_set_key_at_pos(&store, 35, 2, KEY_TYPE_AES128, b.data(), 7), 0);
    // Still the 0 from formatting: the refused write changed nothing at position C.
    EXPECT_EQ(entry(35).keys[2].version, 0);
}

// Generation 1 with the plain entry write: 60 bytes and the SAM's UID, a
// CRC and no encryption, to a scripted SAM.
TEST(SamKeyStorePlain, GenerationOneAppendsTheSamUid)
{
    // Answers are taken from a list and commands are recorded, so the exact bytes sent can be
    // checked without a model that interprets them.
    samtest::ScriptCard script;
    samtest::SamRig rig(&script);
    ASSERT_EQ(hwSetConfig(rig.sam(), CFG_IMPL_MODE, 1), 0);
    const Bytes uid = {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6};
    // No detection runs here, so the UID the write must carry is put in place by hand.
    std::copy(uid.begin(), uid.end(), rig.sam()->samUid);
    KeyStoreSam store{};
    ASSERT_EQ(keystore_init_sam(&store, sizeof store, rig.sam()), 0);
    ASSERT_EQ(keystore_set_config(&store, 14, 1), 0);
    ASSERT_EQ(keystore_set_config(&store, 1, 1), 0);
    // The entry read: versions A, B, C, DF AID, DF key, change key and version, counter, SET.
    script.answers.push_back({0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x20, 0x00, 0x90, 0x00});
    ASSERT_EQ(keystore_format_entry(&store, 7, KEY_TYPE_AES128), 0);
    // Formatting reads the entry first and then writes it. Just the read has a scripted answer,
    // and the call still returns 0, so the ScriptCard answers the write with success by itself.
    ASSERT_EQ(script.commands.size(), 2u);
    const Bytes& write = script.commands[1];
    ASSERT_GE(write.size(), 5u + 67 + 2);
    // The third byte is the entry number 7, and the fourth is the program mask with its eight bits
    // set.
    EXPECT_EQ(Bytes(write.begin(), write.begin() + 4), (Bytes{0x80, 0xC1, 0x07, 0xFF}));
    // The data begins after a five-byte header. 48 key bytes, three of DF AID, the DF key number
    // and the change key with its version fill offsets 0 to 53, which puts the counter at 54 and
    // SET at 55.
    EXPECT_EQ(write[5 + 55], 0x22); // AES code and the template's bit 1
    EXPECT_EQ(write[5 + 54], 0xFF);
    EXPECT_EQ(Bytes(write.begin() + 5 + 60, write.begin() + 5 + 67), uid);

    // Generation 1 exports no key but a MIFARE pair whose SET allows it.
    uint8_t out[16];
    uint16_t type = KEY_TYPE_NONE;
    // Version 3 is at position A and SET 0x20 says AES. The next entry has 0x11: type code 0x10
    // for MIFARE plus bit 0, which allows the export.
    script.answers.push_back({3, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x20, 0x00, 0x90, 0x00});
    EXPECT_EQ(keystore_get_key(&store, 8, 3, sizeof out, out, &type), 0xE224);
    script.answers.push_back({3, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x11, 0x00, 0x90, 0x00});
    // The pair needs two commands, one per key, so two answers of six bytes are queued and joined
    // in out.
    script.answers.push_back({1, 2, 3, 4, 5, 6, 0x90, 0x00});
    script.answers.push_back({7, 8, 9, 10, 11, 12, 0x90, 0x00});
    ASSERT_EQ(keystore_get_key(&store, 9, 3, sizeof out, out, &type), 0);
    EXPECT_EQ(type, KEY_TYPE_MIFARE);
    EXPECT_EQ(Bytes(out, out + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Three data bytes name entry 9, version 3 and 0x0B for key B. Being the last command, it
    // shows that key A was fetched before.
    EXPECT_EQ(script.commands.back(), (Bytes{0x80, 0xC5, 0x00, 0x00, 0x03, 0x09, 0x03, 0x0B, 0x00}));
}
