// The SAM hardware layer over the RC663 rig: plain exchanges forwarded to
// the radio side, MIFARE Classic authentication computed by the SAM model,
// and enciphered frames in both directions against the Classic card model.
#include <gtest/gtest.h>

#include "Iso14443a.h"
#include "Mifare.h"
#include "MifareClassic.h"
#include "SamRig.h"
#include "cards/ClassicCard.h"

using samtest::Bytes;
using samtest::SamRig;
using sim::ClassicCard;

namespace {

const Bytes UID7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const ClassicCard::Key KEY_A = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const ClassicCard::Key KEY_B = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
// Data blocks readable with A or B, written, incremented and decremented
// with B, decremented with A; trailer writable with B.
const std::array<uint8_t, 4> VALUE_ACCESS = {0x08, 0x77, 0x8F, 0x00};
constexpr uint8_t SAM_KEY = 5;

class SamClassic : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig.model().unlock();
        ASSERT_EQ(hwSetConfig(sam(), CFG_IMPL_MODE, 2), 0);
        setSamKey(KEY_A, KEY_B);
        card.setSectorTrailer(1, KEY_A, VALUE_ACCESS, KEY_B);
        rig.radio().field().add(card);
        ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, sam()), 0);
        ASSERT_EQ(mifare_init(&mifare, sizeof mifare, sam(), nullptr), 0);
        ASSERT_EQ(mfc_init(&classic, sizeof classic, &mifare, nullptr), 0);
        uint8_t sak = 0, more = 0;
        ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
    }
    void setSamKey(const ClassicCard::Key& a, const ClassicCard::Key& b)
    {
        sim::MifareSamAV2::KeyEntry entry;
        entry.set = uint16_t(sim::MifareSamAV2::KeyType::MIFARE);
        Bytes value(a.begin(), a.end());
        value.insert(value.end(), b.begin(), b.end());
        value.resize(16, 0);
        for (auto& k : entry.keys)
            k.value = value;
        entry.keys[1].version = 1;
        entry.keys[2].version = 2;
        rig.model().setKeyEntry(SAM_KEY, entry);
    }
    uint16_t authenticate(uint8_t blockNumber, uint8_t keyType)
    {
        return mfc_authenticate(&classic, blockNumber, keyType, SAM_KEY, 0, UID7.data(), 7);
    }
    uint16_t radioOption(uint16_t option)
    {
        uint16_t value = 0;
        hwGetConfig(&rig.radio().rc663(), option, &value);
        return value;
    }
    HwSam* sam() { return rig.sam(); }

    SamRig rig;
    ClassicCard card{ClassicCard::Kind::OneK, UID7};
    Iso14443a typeA{};
    Mifare mifare{};
    MifareClassic classic{};
};

} // namespace

TEST(SamHwInit, RefusedSettings)
{
    HwSam block{};
    SamBus bus{};
    uint8_t buffer[16];
    int radio = 0;
    EXPECT_EQ(hwInitSam(&block, sizeof block - 1, &bus, &radio, nullptr, nullptr, nullptr, nullptr, 0, 0, buffer, 16,
                        buffer, 16),
              0x0220);
    EXPECT_EQ(block.id, 0);
    struct Case {
        uint16_t txSize, rxSize;
        uint8_t mode;
        void* radio;
    };
    for (const Case& c : {Case{6, 16, 0, &radio}, Case{16, 2, 0, &radio}, Case{16, 16, 3, &radio},
                          Case{16, 16, 1, &radio}, Case{16, 16, 0, nullptr}}) {
        EXPECT_EQ(hwInitSam(&block, sizeof block, &bus, c.radio, nullptr, nullptr, nullptr, nullptr, c.mode, 0, buffer,
                            c.txSize, buffer, c.rxSize),
                  0x0221);
        EXPECT_EQ(block.id, 0x0203); // written all the same
        EXPECT_EQ(block.generation, 1);
        EXPECT_EQ(block.encryptionOff, 1);
    }
}

TEST_F(SamClassic, PlainExchangeIsTheRadioSideExchange)
{
    // A read without authentication: the card's 4-bit NAK, as the radio side sees it.
    ASSERT_EQ(hwSetConfig(sam(), CFG_TX_CRC, 1), 0);
    ASSERT_EQ(hwSetConfig(sam(), CFG_RX_CRC, 0), 0);
    const uint8_t read[2] = {0x30, 0x04};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(hwExchange(sam(), 0, read, 2, &answer, &length), 0x0272);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(answer[0] & 0x0F, 0x04);
    uint16_t bits = 0;
    ASSERT_EQ(hwGetConfig(sam(), CFG_RX_LAST_BITS, &bits), 0);
    EXPECT_EQ(bits, radioOption(CFG_RX_LAST_BITS));
    EXPECT_EQ(bits, 4);
    EXPECT_TRUE(rig.model().log().empty()); // the SAM took no part
    EXPECT_EQ(hwExchange(sam(), 0x0001, read, 2, &answer, &length), 0x0221);
}

TEST_F(SamClassic, AuthenticationThroughTheSamThenEncipheredFrames)
{
    ASSERT_EQ(authenticate(4, 0x0A), 0);
    EXPECT_TRUE(card.authenticated());
    EXPECT_TRUE(rig.model().classicAuthenticated());
    uint16_t off = 1;
    ASSERT_EQ(hwGetConfig(sam(), CFG_CRYPTO1_OFF, &off), 0);
    EXPECT_EQ(off, 0);

    // READ 4 (2 bytes and CRC_A: 36 bits) goes out in 5 bytes, 4 bits in the last.
    card.setBlock(4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    ASSERT_EQ(hwSetConfig(sam(), CFG_RX_CRC, 0), 0);
    const uint8_t read[2] = {0x30, 0x04};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    const size_t writesBefore = rig.radio().model().writes().size();
    ASSERT_EQ(hwExchange(sam(), 0, read, 2, &answer, &length), 0);
    EXPECT_EQ(rig.radio().field().onAir().back().size(), 5u);
    const auto writes = rig.radio().model().writes();
    bool lastBits4 = false;
    for (size_t i = writesBefore; i < writes.size(); ++i)
        if (writes[i].first == sim::Rc663::REG_TX_DATA_NUM)
            lastBits4 = lastBits4 || (writes[i].second & 0x07) == 4;
    EXPECT_TRUE(lastBits4);
    // Deciphered, with the CRC_A the caller would have seen in plain.
    ASSERT_EQ(length, 18);
    EXPECT_EQ(Bytes(answer, answer + 16), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    uint16_t info = 0xFF;
    hwGetConfig(sam(), CFG_RX_LAST_BITS, &info);
    EXPECT_EQ(info, 0);
    // With the caller's CRC check on, the data alone.
    ASSERT_EQ(hwSetConfig(sam(), CFG_RX_CRC, 1), 0);
    ASSERT_EQ(hwExchange(sam(), 0, read, 2, &answer, &length), 0);
    EXPECT_EQ(length, 16);
}

TEST_F(SamClassic, AcknowledgementUnderAckExpectedComesBackWithoutCrc)
{
    ASSERT_EQ(authenticate(4, 0x0B), 0);
    ASSERT_EQ(hwSetConfig(sam(), CFG_RX_CRC, 0), 0);
    const uint8_t write[2] = {0xA0, 0x04};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    rig.model().clearLog();
    EXPECT_EQ(hwExchange(sam(), XCHG_ACK_EXPECTED, write, 2, &answer, &length), 0x0272);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(answer[0], 0x0A);
    uint16_t bits = 0;
    hwGetConfig(sam(), CFG_RX_LAST_BITS, &bits);
    EXPECT_EQ(bits, 4);
    // Enciphered on the way out, deciphered on the way back.
    ASSERT_EQ(rig.model().log().size(), 2u);
    EXPECT_EQ(rig.model().log()[0][1], 0xED);
    EXPECT_EQ(rig.model().log()[1], (Bytes{0x80, 0xDD, 0x00, 0x00, 0x01, 0x0A, 0x00}));
}

TEST_F(SamClassic, ReadWriteAndValueOperationsRunThroughTheSam)
{
    ASSERT_EQ(authenticate(4, 0x0B), 0);
    const uint8_t data[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(mfc_write(&classic, 5, data), 0);
    uint8_t back[16] = {};
    ASSERT_EQ(mfc_read(&classic, 5, back), 0);
    EXPECT_EQ(Bytes(back, back + 16), Bytes(data, data + 16));
    const uint8_t start[4] = {100, 0, 0, 0}, up[4] = {7, 0, 0, 0}, down[4] = {10, 0, 0, 0};
    ASSERT_EQ(mfc_write_value(&classic, 6, start, 0x06), 0);
    uint8_t value[4] = {}, address = 0;
    ASSERT_EQ(mfc_increment(&classic, 6, up), 0);
    ASSERT_EQ(mfc_transfer(&classic, 6), 0);
    ASSERT_EQ(mfc_read_value(&classic, 6, value, &address), 0);
    EXPECT_EQ(value[0], 107);
    EXPECT_EQ(address, 0x06);
    ASSERT_EQ(mfc_decrement(&classic, 6, down), 0);
    ASSERT_EQ(mfc_transfer(&classic, 6), 0);
    ASSERT_EQ(mfc_read_value(&classic, 6, value, &address), 0);
    EXPECT_EQ(value[0], 97);
    ASSERT_EQ(mfc_restore(&classic, 6), 0);
    ASSERT_EQ(mfc_transfer(&classic, 4), 0);
    ASSERT_EQ(mfc_read_value(&classic, 4, value, &address), 0);
    EXPECT_EQ(value[0], 97);
    EXPECT_EQ(card.block(4)[0], 97);
}

TEST_F(SamClassic, WrongSamKeyLeavesEncryptionOffAndResetsTheSam)
{
    setSamKey(KEY_B, KEY_A);
    rig.model().clearLog();
    EXPECT_NE(authenticate(4, 0x0A), 0);
    EXPECT_FALSE(card.authenticated());
    EXPECT_FALSE(rig.model().classicAuthenticated());
    EXPECT_EQ(sam()->encryptionOff, 1);
    EXPECT_EQ(rig.model().log().back(), (Bytes{0x80, 0xCA, 0x01, 0x00}));
}

TEST_F(SamClassic, RefusedKeys)
{
    uint8_t key[6] = {};
    EXPECT_EQ(hwMfcAuthenticate(sam(), 4, 0x0A, key, UID7.data() + 3), 0x0224);
    EXPECT_EQ(hwMfcAuthenticateKeyNo(sam(), 4, 0x0C, SAM_KEY, 0, UID7.data() + 3), 0x0221);
    EXPECT_EQ(hwMfcAuthenticateKeyNo(sam(), 4, 0x0A, 256, 0, UID7.data() + 3), 0x0221);
    EXPECT_EQ(hwMfcAuthenticateKeyNo(sam(), 4, 0x0A, SAM_KEY, 256, UID7.data() + 3), 0x0221);
    // An entry the SAM does not hold.
    EXPECT_EQ(hwMfcAuthenticateKeyNo(sam(), 4, 0x0A, 200, 0, UID7.data() + 3), 0x0221);
}

TEST_F(SamClassic, Crypto1OffEndsTheSamsCardAuthentication)
{
    ASSERT_EQ(authenticate(4, 0x0A), 0);
    ASSERT_EQ(hwSetConfig(sam(), CFG_CRYPTO1_OFF, 1), 0);
    EXPECT_FALSE(rig.model().classicAuthenticated());
    EXPECT_EQ(rig.model().log().back(), (Bytes{0x80, 0xCA, 0x01, 0x00}));
    EXPECT_EQ(sam()->encryptionOff, 1);
    // Protocol settings switch it off as well.
    ASSERT_EQ(authenticate(4, 0x0A), 0);
    ASSERT_EQ(hwApplyProtocolSettings(sam(), CARD_TYPE_ISO14443A), 0);
    EXPECT_FALSE(rig.model().classicAuthenticated());
}

TEST_F(SamClassic, OptionsKeptOnTheBlock)
{
    uint16_t value = 0;
    ASSERT_EQ(hwSetConfig(sam(), CFG_LOAD_REG_MODE, 7), 0);
    ASSERT_EQ(hwGetConfig(sam(), CFG_LOAD_REG_MODE, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(hwGetConfig(sam(), CFG_IMPL_MODE, &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(hwSetConfig(sam(), CFG_IMPL_MODE, 3), 0x0221);
    // Other options are the radio side's.
    ASSERT_EQ(hwSetConfig(sam(), CFG_TIMEOUT_US, 1234), 0);
    EXPECT_EQ(radioOption(CFG_TIMEOUT_US), 1234);
}
