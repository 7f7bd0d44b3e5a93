// The SAM command channel: APDU assembly, answer checks and the status-word
// map, generation detection, host authentication, unlock and the reset of
// the authentication state, against the SAM model or a scripted card.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "HwSamInternal.h"
#include "SamRig.h"

using samtest::Bytes;
using samtest::SamRig;
using samtest::ScriptCard;

namespace {

// The known CMAC in TruncatedCmacKeepsTheOddBytes belongs to this key, so changing it breaks that
// test.
const Bytes AES128_KEY = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                          0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const Bytes AES192_KEY = {0x8E, 0x73, 0xB0, 0xF7, 0xDA, 0x0E, 0x64, 0x52, 0xC8, 0x10, 0xF3, 0x2B,
                          0x80, 0x90, 0x79, 0xE5, 0x62, 0xF8, 0xEA, 0xD2, 0x52, 0x2C, 0x6B, 0x7B};

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Passes one piece of a command, or a whole one, to samTransceive and returns its status. The
// answer is copied out and comes back empty when no receive pointer was set.
uint16_t send(HwSam* sam, uint16_t option, const Bytes& bytes, Bytes* answer = nullptr)
{
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    const uint16_t s = samTransceive(sam, option, bytes.data(), uint16_t(bytes.size()), &rx, &length);
    if (answer)
        *answer = rx ? Bytes(rx, rx + length) : Bytes{};
    return s;
}

} // namespace

// Both calls must fail before anything reaches the card: SAM_LAST needs a command already begun,
// and a whole command needs its header. In these codes the high byte 02 is the hardware component
// and the low byte the error itself.
TEST(SamChannel, AppendingWithNothingBufferedIsAnInternalError)
{
    ScriptCard card;
    SamRig rig(&card);
    EXPECT_EQ(send(rig.sam(), SAM_LAST, {0x00}), 0x027F);
    EXPECT_EQ(send(rig.sam(), SAM_WHOLE, {0x80, 0x60, 0x00}), 0x0221); // a command needs its four header bytes
    EXPECT_TRUE(card.commands.empty());
}

// samSetLc fills in the length once the pieces are buffered: 3 + 2 data bytes give Lc 5. It runs
// before SAM_LAST, whose 0x00 is the Le and must not be counted. With nothing buffered the header
// setters return 0x027F, here once before SAM_FIRST and once after SAM_LAST.
TEST(SamChannel, CommandInThreePiecesGetsItsLcAndP2)
{
    ScriptCard card;
    SamRig rig(&card);
    HwSam* sam = rig.sam();
    EXPECT_EQ(samSetLc(sam), 0x027F);
    ASSERT_EQ(send(sam, SAM_FIRST, {0x80, 0xED, 0x00, 0x00, 0x00}), 0);
    ASSERT_EQ(send(sam, SAM_APPEND, {1, 2, 3}), 0);
    ASSERT_EQ(send(sam, SAM_APPEND, {4, 5}), 0);
    EXPECT_EQ(samSetLc(sam), 0);
    EXPECT_EQ(samSetP2(sam, 0x12), 0);
    card.answers.push_back({0xAA, 0xBB, 0x90, 0x00});
    Bytes answer;
    EXPECT_EQ(send(sam, SAM_LAST, {0x00}, &answer), 0);
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0], (Bytes{0x80, 0xED, 0x00, 0x12, 0x05, 1, 2, 3, 4, 5, 0x00}));
    EXPECT_EQ(answer, (Bytes{0xAA, 0xBB}));
    // Sent: nothing is buffered any more.
    EXPECT_EQ(samSetP2(sam, 0x01), 0x027F);
}

// An answer must hold at least its two status bytes. Replies of zero and one byte give 0x020C, and
// the session flags set beforehand have to be cleared as well.
TEST(SamChannel, ShortAnswersAreLengthErrorsAndClearTheSession)
{
    for (const Bytes& reply : {Bytes{}, Bytes{0x90}}) {
        ScriptCard card;
        SamRig rig(&card);
        rig.sam()->session[0] = 1;
        rig.sam()->session[3] = 1;
        card.answers.push_back(reply);
        EXPECT_EQ(send(rig.sam(), SAM_WHOLE, {0x80, 0x60, 0x00, 0x00, 0x00}), 0x020C) << reply.size();
        EXPECT_EQ(Bytes(rig.sam()->session, rig.sam()->session + 4), Bytes(4, 0));
    }
}

// In generation 2 the word 6A 84 ends the host session: both keys are dropped and the session flag
// is cleared, though the returned code is the same 0x027F that an unknown word gives.
TEST(SamChannel, Generation2Answer6A84InvalidatesTheSessionKeys)
{
    ScriptCard card;
    SamRig rig(&card);
    HwSam* sam = rig.sam();
    ASSERT_EQ(hwSetConfig(sam, CFG_IMPL_MODE, 2), 0);
    ASSERT_EQ(crypto_load_key_direct(rig.enc(), AES128_KEY.data(), KEY_TYPE_AES128), 0);
    ASSERT_EQ(crypto_load_key_direct(rig.mac(), AES128_KEY.data(), KEY_TYPE_AES128), 0);
    sam->session[1] = 1;
    card.answers.push_back({0x6A, 0x84});
    EXPECT_EQ(send(sam, SAM_WHOLE, {0x80, 0x84, 0x00, 0x00, 0x08}), 0x027F);
    EXPECT_TRUE(SamRig::loadedKey(rig.enc()).empty());
    EXPECT_TRUE(SamRig::loadedKey(rig.mac()).empty());
    EXPECT_EQ(sam->session[1], 0);
}

// Additional information comes from two places. For 90 01, 90 04 and 90 07 it is the second status
// byte, even with data in front; for 90 DF it is the answer data, high byte first, so 12 34 gives
// 0x1234.
TEST(SamChannel, StatusWordsMapToCodesAndAdditionalInformation)
{
    struct Case {
        Bytes reply;
        uint16_t status;
        uint16_t info; // additional information afterwards
    };
    const Case cases[] = {
        {{0x90, 0x00}, 0x0000, 0},
        {{0x90, 0x01}, 0x0272, 1},
        {{0xAB, 0x90, 0x04}, 0x0272, 4},
        {{0x90, 0x07}, 0x0272, 7},
        {{0x90, 0xAF}, 0x029B, 0},
        {{0x90, 0xE0}, 0x0201, 0},
        {{0x90, 0xE4}, 0x0202, 0},
        {{0x90, 0xE9}, 0x0204, 0},
        {{0x90, 0x1E}, 0x0289, 0},
        {{0x42, 0x90, 0xDF}, 0x0288, 0x42},
        {{0x12, 0x34, 0x90, 0xDF}, 0x0288, 0x1234},
        {{0x90, 0xF5}, 0x02A0, 0},
        {{0x65, 0x81}, 0x0293, 0},
        {{0x67, 0x00}, 0x028A, 0},
        {{0x69, 0x82}, 0x029A, 0},
        {{0x6A, 0x82}, 0x0298, 0},
        {{0x6E, 0x00}, 0x028E, 0},
        {{0x6A, 0x84}, 0x027F, 0}, // generation 1: no key invalidation, an unknown word
        {{0x12, 0x34}, 0x027F, 0},
    };
    for (const Case& c : cases) {
        // A new card and rig for each row keep one status from affecting the next row.
        ScriptCard card;
        SamRig rig(&card);
        card.answers.push_back(c.reply);
        rig.sam()->additionalInfo = 0;
        EXPECT_EQ(send(rig.sam(), SAM_WHOLE, {0x80, 0x60, 0x00, 0x00, 0x00}), c.status) << std::hex << c.reply.back();
        EXPECT_EQ(rig.sam()->additionalInfo, c.info) << std::hex << c.reply.back();
    }
}

// Class 0x80 combined with channel 2 gives 0x82.
TEST(SamChannel, LogicalChannelIsOredIntoTheClass)
{
    ScriptCard card;
    SamRig rig(&card);
    rig.sam()->channel = 2;
    send(rig.sam(), SAM_WHOLE, {0x80, 0x60, 0x00, 0x00, 0x00});
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(card.commands[0][0], 0x82);
}

TEST(SamDetect, VersionAnswerSetsTheGeneration)
{
    Bytes version(31);
    for (size_t i = 0; i < version.size(); ++i)
        version[i] = uint8_t(i);
    struct Case {
        size_t length;
        uint8_t last;
        uint16_t status;
        uint8_t generation;
    };
    // At 31 bytes the last byte decides: A1 is generation 1, A2 generation 2, and A3 is refused
    // with 0x020B. At 30 bytes the answer counts as generation 1 with an ordinary last byte.
    // Lengths 29 and 32 are refused with 0x020C, the latter even though it ends in A2.
    const Case cases[] = {
        {31, 0xA2, 0, 2}, {31, 0xA1, 0, 1}, {30, 0x1D, 0, 1}, {31, 0xA3, 0x020B, 0}, {29, 0x1C, 0x020C, 0},
        {32, 0xA2, 0x020C, 0},
    };
    for (const Case& c : cases) {
        SamRig rig;
        // The template has 31 bytes, so the copy is capped there and resize adds the 32nd.
        Bytes answer(version.begin(), version.begin() + long(std::min<size_t>(c.length, 31)));
        answer.resize(c.length, 0);
        answer.back() = c.last;
        rig.model().setVersion(answer);
        // Generation 2 before, so that a detected generation 1 shows.
        hwSetConfig(rig.sam(), CFG_IMPL_MODE, 2);
        EXPECT_EQ(samDetect(rig.sam()), c.status) << c.length << " " << int(c.last);
        if (c.status)
            continue;
        EXPECT_EQ(rig.sam()->generation, c.generation);
        // The UID is the seven bytes at index 14 to 20; as each of these template bytes equals its
        // index, a wrong offset would show.
        EXPECT_EQ(Bytes(rig.sam()->samUid, rig.sam()->samUid + 7), Bytes(version.begin() + 14, version.begin() + 21));
    }
}

// The flag is bit 8 of the entry's settings: 0x0120 gives 1 and 0x0020 gives 0. The model is
// unlocked first, because a locked SAM hides its key entries and the flag would keep its old
// value.
TEST(SamDetect, Entry0MacFlagComesFromKeyEntry0)
{
    for (uint16_t set : {uint16_t(0x0120), uint16_t(0x0020)}) {
        SamRig rig;
        rig.model().unlock();
        sim::MifareSamAV2::KeyEntry entry;
        entry.set = set;
        rig.model().setKeyEntry(0, entry);
        ASSERT_EQ(samDetect(rig.sam()), 0);
        EXPECT_EQ(rig.sam()->generation, 2);
        EXPECT_EQ(rig.sam()->entry0Mac, set >> 8) << std::hex << set;
    }
}

// entry0Mac is set beforehand to show that samDetect leaves it alone when entry 0 cannot be read.
// After the authentication, host and SAM must have derived the same two session keys, and the
// encryption key must differ from the MAC key.
TEST(SamHostAuthentication, Generation2WithAes128AndAes192HostKeys)
{
    for (const auto& [type, key] : {std::pair{KEY_TYPE_AES128, AES128_KEY}, std::pair{KEY_TYPE_AES192, AES192_KEY}}) {
        SamRig rig;
        rig.setHostKey(3, type, key);
        rig.sam()->entry0Mac = 1;
        ASSERT_EQ(samDetect(rig.sam()), 0); // the locked SAM hides its key entries
        ASSERT_EQ(rig.sam()->generation, 2);
        EXPECT_EQ(rig.sam()->entry0Mac, 1);
        ASSERT_EQ(samHostAuthenticate(rig.sam(), 0, 3, 0, 3, 0, nullptr, 0), 0) << type;
        EXPECT_FALSE(rig.model().locked());
        const auto [encKey, macKey] = rig.model().hostSessionKeys();
        ASSERT_EQ(encKey.size(), key.size());
        EXPECT_EQ(SamRig::loadedKey(rig.enc()), encKey);
        EXPECT_EQ(SamRig::loadedKey(rig.mac()), macKey);
        EXPECT_NE(encKey, macKey);
        EXPECT_EQ(rig.enc()->keyType, type);
    }
}

// Each round draws new random numbers and starts from the session the last one left, so a failure
// that depends on certain byte values or on leftover state has many chances to show. Failures are
// counted, not asserted, so the loop runs to its end.
TEST(SamHostAuthentication, ThousandConsecutiveAuthenticationsSucceed)
{
    SamRig rig;
    rig.setHostKey(1, KEY_TYPE_AES128, AES128_KEY);
    hwSetConfig(rig.sam(), CFG_IMPL_MODE, 2);
    int failures = 0;
    for (int i = 0; i < 1000; ++i)
        failures += samHostAuthenticate(rig.sam(), 0, 1, 0, 1, 0, nullptr, 0) != 0;
    EXPECT_EQ(failures, 0);
}

// Both scripted answers end in 90 AF, so the exchange goes on until the host checks the MAC in the
// second one, which the filler bytes do not match. Two commands sent and an empty ENC show that it
// stops there.
TEST(SamHostAuthentication, WrongMacOfTheSamFailsBeforeAnyKeyIsDerived)
{
    ScriptCard card;
    SamRig rig(&card);
    rig.setHostKey(1, KEY_TYPE_AES128, AES128_KEY);
    hwSetConfig(rig.sam(), CFG_IMPL_MODE, 2);
    card.answers.push_back(cat(Bytes(12, 0x11), {0x90, 0xAF}));
    card.answers.push_back(cat(Bytes(24, 0x22), {0x90, 0xAF}));
    EXPECT_EQ(samHostAuthenticate(rig.sam(), 0, 1, 0, 1, 0, nullptr, 0), 0x0206);
    EXPECT_EQ(card.commands.size(), 2u);
    EXPECT_TRUE(SamRig::loadedKey(rig.enc()).empty());
    EXPECT_EQ(card.commands[0], (Bytes{0x80, 0xA4, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(card.commands[1].size(), 26u);
}

TEST(SamHostAuthentication, RefusedInputs)
{
    SamRig rig;
    rig.setHostKey(1, KEY_TYPE_AES128, AES128_KEY);
    const Bytes desKey(16, 0x01);
    hwSetConfig(rig.sam(), CFG_IMPL_MODE, 2);
    const uint8_t div[2] = {1, 2};
    // Generation 2 is refused here with diversification input, and then with mode 1; each is a
    // parameter error.
    EXPECT_EQ(samHostAuthenticate(rig.sam(), 0, 1, 0, 1, 0, div, 2), 0x0221);
    EXPECT_EQ(samHostAuthenticate(rig.sam(), 1, 1, 0, 1, 0, nullptr, 0), 0x0221); // protected modes
    rig.sam()->generation = 3;
    EXPECT_EQ(samHostAuthenticate(rig.sam(), 0, 1, 0, 1, 0, nullptr, 0), 0x0220);
    // A host key the SAM does not hold fails the SAM's check of the first MAC.
    SamRig other;
    other.setHostKey(1, KEY_TYPE_AES128, AES128_KEY);
    sim::MifareSamAV2::KeyEntry entry;
    entry.keys[0].value = Bytes(16, 0x55);
    // The entry is replaced after setHostKey, which would otherwise write the matching key over
    // it. The refusal comes from the SAM as 0x029A, the code the status table gives for 69 82, and
    // not from the host's own MAC check, which gives 0x0206.
    other.model().setKeyEntry(1, entry);
    hwSetConfig(other.sam(), CFG_IMPL_MODE, 2);
    EXPECT_EQ(samHostAuthenticate(other.sam(), 0, 1, 0, 1, 0, nullptr, 0), 0x029A);
}

TEST(SamHostAuthentication, TruncatedCmacKeepsTheOddBytes)
{
    // SP 800-38B / RFC 4493 example 2: AES-128, one block.
    SamRig rig;
    ASSERT_EQ(crypto_load_key_direct(rig.mac(), AES128_KEY.data(), KEY_TYPE_AES128), 0);
    const uint8_t message[16] = {0x6B, 0xC1, 0xBE, 0xE2, 0x2E, 0x40, 0x9F, 0x96,
                                 0xE9, 0x3D, 0x7E, 0x11, 0x73, 0x93, 0x17, 0x2A};
    // Full CMAC: 07 0a 16 b4 6b 4d 41 44 f7 9b dd 9d d0 4a 28 7c.
    uint8_t mac[8];
    ASSERT_EQ(samhw::truncatedCmac(rig.mac(), message, mac), 0);
    // Counted from zero, bytes 1, 3, 5 and so on to 15 remain: the start 07 0a 16 b4 leaves 0A B4.
    EXPECT_EQ(Bytes(mac, mac + 8), (Bytes{0x0A, 0xB4, 0x4D, 0x44, 0x9B, 0x9D, 0x4A, 0x7C}));
}

TEST(SamUnlock, SwitchToGeneration2WithItsValueAndKeysDropped)
{
    SamRig rig;
    rig.setHostKey(0, KEY_TYPE_AES128, AES128_KEY);
    rig.model().setGeneration(1);
    // The last argument goes out low byte first: 0x030201 becomes 01 02 03, behind key number 0
    // and version 0. The 3 appears as P1.
    ASSERT_EQ(samUnlock(rig.sam(), 3, 0, 0, 0, 0, nullptr, 0x030201), 0);
    EXPECT_EQ(rig.model().generation(), 2);
    EXPECT_EQ(rig.model().log()[0], (Bytes{0x80, 0x10, 0x03, 0x00, 0x05, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00}));
    EXPECT_TRUE(SamRig::loadedKey(rig.enc()).empty());
    EXPECT_TRUE(SamRig::loadedKey(rig.mac()).empty());
    // P1 0 unlocks a locked SAM; P1 above 3 is refused.
    rig.model().lock();
    ASSERT_EQ(samUnlock(rig.sam(), 0, 0, 0, 0, 0, nullptr, 0), 0);
    EXPECT_FALSE(rig.model().locked());
    EXPECT_EQ(samUnlock(rig.sam(), 4, 0, 0, 0, 0, nullptr, 0), 0x0221);
}

TEST(SamResetAuthentication, OptionBit0ChoosesWhatEnds)
{
    SamRig rig;
    rig.setHostKey(1, KEY_TYPE_AES128, AES128_KEY);
    hwSetConfig(rig.sam(), CFG_IMPL_MODE, 2);
    ASSERT_EQ(samHostAuthenticate(rig.sam(), 0, 1, 0, 1, 0, nullptr, 0), 0);
    // Cleared by hand so that the reset below can be seen to set it.
    rig.sam()->encryptionOff = 0;
    // Bit 0 set: only the card-side authentication ends.
    EXPECT_EQ(samResetAuthentication(rig.sam(), 1), 0);
    EXPECT_EQ(rig.model().log().back(), (Bytes{0x80, 0xCA, 0x01, 0x00}));
    EXPECT_EQ(rig.sam()->encryptionOff, 1);
    EXPECT_FALSE(SamRig::loadedKey(rig.enc()).empty());
    EXPECT_FALSE(rig.model().hostSessionKeys().first.empty());
    // Bit 0 clear: the host session ends on both sides.
    EXPECT_EQ(samResetAuthentication(rig.sam(), 0), 0);
    EXPECT_EQ(rig.model().log().back(), (Bytes{0x80, 0xCA, 0x00, 0x00}));
    EXPECT_TRUE(SamRig::loadedKey(rig.enc()).empty());
    EXPECT_TRUE(SamRig::loadedKey(rig.mac()).empty());
    EXPECT_TRUE(rig.model().hostSessionKeys().first.empty());
    // Generation 1 always sends P1 0 and keeps MAC's key in the plain host mode.
    rig.sam()->generation = 1;
    // Loaded again because the host-side reset above dropped it; the last check needs a key that
    // could be lost.
    ASSERT_EQ(crypto_load_key_direct(rig.mac(), AES128_KEY.data(), KEY_TYPE_AES128), 0);
    EXPECT_EQ(samResetAuthentication(rig.sam(), 1), 0);
    EXPECT_EQ(rig.model().log().back(), (Bytes{0x80, 0xCA, 0x00, 0x00}));
    EXPECT_EQ(samResetAuthentication(rig.sam(), 0), 0);
    EXPECT_FALSE(SamRig::loadedKey(rig.mac()).empty());
}
