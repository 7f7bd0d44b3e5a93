// Generation 1 against the SAM model in its generation-1 mode: host
// authentication with each key type, then MACed and enciphered commands
// that the model checks.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "SamRig.h"

using samtest::Bytes;
using samtest::SamRig;
using Type = sim::MifareSamAV2::KeyType;

namespace {

struct HostKey {
    const char* name;
    uint16_t keyType; // key store
    Type samType;     // SAM entry
    Bytes key;
};

Bytes keySeq(uint8_t from, size_t n, uint8_t step = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(from + i * step);
    return b;
}

const HostKey HOST_KEYS[] = {
    {"DES", KEY_TYPE_DES, Type::DESFireNative, keySeq(0x10, 8, 3)},
    {"2K3DES", KEY_TYPE_2K3DES, Type::ISO3DES, keySeq(0x20, 16, 5)},
    {"3K3DES", KEY_TYPE_3K3DES, Type::ThreeKey3DES, keySeq(0x30, 24, 7)},
    {"AES128", KEY_TYPE_AES128, Type::AES128, keySeq(0x40, 16, 11)},
    {"AES192", KEY_TYPE_AES192, Type::AES192, keySeq(0x50, 24, 13)},
};

constexpr uint8_t HOST_ENTRY = 3;

// A generation-1 SAM whose entry 3 holds the host key (SAM key version 0x5A),
// and whose entry 0 asks for MACed commands when macs is set.
void prepare(SamRig& rig, const HostKey& k, bool macs, uint16_t extraSet = 0)
{
    rig.model().setGeneration(1);
    sim::MifareSamAV2::KeyEntry entry;
    entry.set = uint16_t(uint16_t(k.samType) | extraSet);
    Bytes value = k.key;
    if (k.keyType == KEY_TYPE_DES)
        value.insert(value.end(), k.key.begin(), k.key.end());
    for (auto& key : entry.keys)
        key.value = value;
    entry.keys[0].version = 0x5A;
    entry.keys[1].version = 1;
    entry.keys[2].version = 2;
    rig.model().setKeyEntry(HOST_ENTRY, entry);
    sim::MifareSamAV2::KeyEntry zero;
    zero.set = macs ? 0x0100 : 0x0000;
    rig.model().setKeyEntry(0, zero);
    rig.setHostKey(1, k.keyType, k.key);
    // setHostKey gave the model an AES entry 1; entry 3 is the one used.
}

uint16_t authenticate(SamRig& rig) { return samHostAuthenticate(rig.sam(), 0, 1, 0, HOST_ENTRY, 0x5A, nullptr, 0); }

// The 60 bytes of a generation-1 key-entry write.
Bytes entryBytes(uint8_t fill, uint16_t set)
{
    Bytes d = keySeq(fill, 48);
    d.insert(d.end(), {0x0A, 0x0B, 0x0C, 4, 5, 6, 0xFF, uint8_t(set), uint8_t(set >> 8), 7, 8, 9});
    return d;
}

} // namespace

TEST(SamGen1, HostAuthenticationWithEachKeyType)
{
    for (const HostKey& k : HOST_KEYS) {
        for (uint16_t keepIv : {uint16_t(0), uint16_t(0x04)}) {
            SamRig rig;
            prepare(rig, k, false, keepIv);
            ASSERT_EQ(samDetect(rig.sam()), 0) << k.name;
            ASSERT_EQ(rig.sam()->generation, 1);
            ASSERT_EQ(authenticate(rig), 0) << k.name << " keep-IV " << keepIv;
            const Bytes session = rig.model().hostSessionKeys().first;
            const Bytes loaded = SamRig::loadedKey(rig.enc());
            ASSERT_FALSE(loaded.empty()) << k.name;
            EXPECT_EQ(Bytes(session.begin(), session.begin() + long(loaded.size())), loaded) << k.name;
            EXPECT_EQ(rig.enc()->keepIv, keepIv ? 1 : 0) << k.name;
            // The first command carries the key number and version, P1 the mode.
            EXPECT_EQ(rig.model().log()[3], (Bytes{0x80, 0xA4, 0x00, 0x00, 0x02, HOST_ENTRY, 0x5A, 0x00}));
        }
    }
}

TEST(SamGen1, WrongHostKeyOrEntryFails)
{
    SamRig rig;
    prepare(rig, HOST_KEYS[3], false);
    rig.setHostKey(1, KEY_TYPE_AES128, keySeq(0x99, 16));
    ASSERT_EQ(samDetect(rig.sam()), 0);
    EXPECT_EQ(authenticate(rig), 0x0289); // the SAM refuses the host's cryptogram
    // A 13-byte entry is not generation 1's.
    SamRig other;
    prepare(other, HOST_KEYS[3], false);
    other.sam()->generation = 1;
    other.model().setGeneration(2);
    other.model().unlock();
    EXPECT_EQ(authenticate(other), 0x0226);
}

TEST(SamGen1, MacedAndEncipheredCommandsCheckedByTheModel)
{
    for (const HostKey& k : HOST_KEYS) {
        SamRig rig;
        prepare(rig, k, true);
        ASSERT_EQ(samDetect(rig.sam()), 0);
        ASSERT_EQ(rig.sam()->entry0Mac, 1) << k.name;
        ASSERT_EQ(authenticate(rig), 0) << k.name;
        // MAC takes the session key as well.
        ASSERT_EQ(crypto_load_key_direct(rig.mac(), rig.enc()->key, rig.enc()->keyType), 0);
        uint8_t entry[SAM_KEY_ENTRY_MAX];
        uint8_t length = 0;
        // A MACed command: the model checks the chain and MACs its answer.
        ASSERT_EQ(samReadKeyEntry(rig.sam(), HOST_ENTRY, entry, &length), 0) << k.name;
        EXPECT_EQ(length, 12);
        EXPECT_EQ(entry[0], 0x5A);
        // An enciphered key-entry write, then a read of it.
        const Bytes data = entryBytes(0x61, 0x0020);
        ASSERT_EQ(samWriteKeyEntry(rig.sam(), 0, 9, 0x00, data.data(), uint8_t(data.size())), 0) << k.name;
        EXPECT_NE(Bytes(rig.model().log().back().begin() + 5, rig.model().log().back().begin() + 65),
                  data); // not in plain on the line
        const auto& written = rig.model().keyEntry(9);
        EXPECT_EQ(written.keys[1].value, keySeq(0x71, 16)) << k.name;
        EXPECT_EQ(written.keys[2].version, 9);
        EXPECT_EQ(written.dfAid, 0x0A0B0Cu);
        EXPECT_EQ(written.set, 0x0020);
        ASSERT_EQ(samReadKeyEntry(rig.sam(), 9, entry, &length), 0) << k.name;
        EXPECT_EQ(entry[2], 9);
        // A MAC key the SAM does not share: the answer's MAC fails.
        ASSERT_EQ(crypto_load_key_direct(rig.mac(), keySeq(1, 24).data(), rig.mac()->keyType), 0);
        EXPECT_EQ(samReadKeyEntry(rig.sam(), 9, entry, &length), 0x0289) << k.name;
    }
}

TEST(SamGen1, PlainKeyEntryWriteUsesCrc16AndNoCipher)
{
    SamRig rig;
    prepare(rig, HOST_KEYS[3], false);
    ASSERT_EQ(samDetect(rig.sam()), 0);
    const Bytes data = entryBytes(0x11, 0x0120);
    ASSERT_EQ(samWriteKeyEntry(rig.sam(), 0x01, 0, 0x00, data.data(), uint8_t(data.size())), 0);
    const Bytes& sent = rig.model().log().back();
    ASSERT_EQ(sent.size(), 5u + 64u); // 60 bytes, CRC-16, padding to 8
    EXPECT_EQ(sent[4], 64);
    EXPECT_EQ(Bytes(sent.begin() + 5, sent.begin() + 65), data);
    EXPECT_EQ(rig.model().keyEntry(0).set, 0x0120);
    // Entry 0's write sets the MAC flag from its configuration byte.
    EXPECT_EQ(rig.sam()->entry0Mac, 1);
}

TEST(SamGen1, KeyAnswerIsDecipheredAndItsCrcChecked)
{
    // The answer enciphered independently: 2K3DES-CBC with a zero IV over
    // the 6 key bytes and their CRC-16 (CRC_A), low byte first.
    const Bytes key = keySeq(0x21, 16, 3);
    const Bytes classicKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    auto encipher = [&](Bytes plain) {
        Bytes out(plain.size() + 8);
        int n = 0, m = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const uint8_t iv[8] = {};
        EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(size_t(n + m));
        return out;
    };
    // CRC_A of A0..A5.
    uint16_t crc = 0x6363;
    for (uint8_t b : classicKey) {
        b ^= uint8_t(crc);
        b ^= uint8_t(b << 4);
        crc = uint16_t((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    for (bool corrupt : {false, true}) {
        samtest::ScriptCard card;
        SamRig rig(&card);
        ASSERT_EQ(crypto_load_key_direct(rig.enc(), key.data(), KEY_TYPE_2K3DES), 0);
        Bytes plain = classicKey;
        plain.push_back(uint8_t(crc ^ (corrupt ? 1 : 0)));
        plain.push_back(uint8_t(crc >> 8));
        Bytes reply = encipher(plain);
        reply.insert(reply.end(), {0x90, 0x00});
        card.answers.push_back(reply);
        const uint8_t three[3] = {5, 0, 0x0A};
        uint8_t out[21] = {};
        uint8_t length = 0;
        const uint16_t s = samMfcKeyCommand(rig.sam(), 0x09, three, nullptr, nullptr, 0, out, &length);
        EXPECT_EQ(card.commands.at(0), (Bytes{0x80, 0xC5, 0x00, 0x01, 0x03, 5, 0, 0x0A, 0x00}));
        if (corrupt) {
            EXPECT_EQ(s, 0x0202);
            continue;
        }
        ASSERT_EQ(s, 0);
        EXPECT_EQ(Bytes(out, out + length), classicKey);
    }
}
