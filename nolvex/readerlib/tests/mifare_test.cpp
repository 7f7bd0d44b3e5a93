// The MIFARE protocol layer against card models in the field simulator,
// and the CRC and bit tools against published check values and zlib.
#include <random>

#include <zlib.h>

#include <gtest/gtest.h>

#include "CrcTools.h"
#include "Hw.h"
#include "Iso14443a.h"
#include "Iso14443p4.h"
#include "Mifare.h"
#include "RigSuite.h"
#include "cards/UltralightCard.h"
#include "field/FieldSimulator.h"

using rigtest::Bytes;
using rigtest::PlainCard;

namespace {

class MifareLayer : public rigtest::RigSuite {
protected:
    void SetUp() override
    {
        RigSuite::SetUp();
        ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, rig().hw()), 0);
        ASSERT_EQ(mifare_init(&mifare, sizeof mifare, rig().hw(), nullptr), 0);
    }
    sim::TypeACard& selected(sim::ContactlessCard& card)
    {
        sim::TypeACard& inField = rig().field().add(card);
        uint8_t sak = 0, more = 0;
        EXPECT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
        return inField;
    }
    struct Reply {
        uint16_t status;
        Bytes data;
    };
    Reply exchange(const Bytes& frame)
    {
        uint8_t* rx = nullptr;
        uint16_t length = 0;
        const uint16_t status = mifare_exchange(&mifare, XCHG_DEFAULT, frame.data(), uint16_t(frame.size()), &rx, &length);
        return {status, status == 0 && rx ? Bytes(rx, rx + length) : Bytes{}};
    }

    Iso14443a typeA{};
    Mifare mifare{};
};

} // namespace

RIG_SUITE_OVER(MifareLayer, rigtest::classicRigs());

TEST_P(MifareLayer, UltralightPagesRoundTrip)
{
    sim::UltralightEV1Card card({0x04, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36});
    selected(card);
    EXPECT_EQ(exchange({0xA2, 0x05, 0xDE, 0xAD, 0xBE, 0xEF}).status, 0);
    const Reply read = exchange({0x30, 0x04});
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.data.size(), 16u);
    EXPECT_EQ(Bytes(read.data.begin() + 4, read.data.begin() + 8), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(rig().option(CFG_TX_CRC), 1);
    EXPECT_EQ(rig().option(CFG_RX_CRC), 0);
    // A page beyond the card's memory is refused with its NAK.
    EXPECT_EQ(exchange({0xA2, 0x60, 0, 0, 0, 0}).status & 0xFF00, 0x0700);
}

TEST_P(MifareLayer, AnswersTheCardsNeverSend)
{
    struct Case {
        const char* name;
        Bytes answer;
        bool fullByte;
        uint16_t status;
    };
    const std::vector<Case> cases = {
        {"ACK", {0x0A}, false, 0},
        {"NAK 0", {0x00}, false, 0x0780},
        {"NAK 1", {0x01}, false, 0x0781},
        {"NAK 4", {0x04}, false, 0x0782},
        {"NAK 5", {0x05}, false, 0x0783},
        {"other 4 bits", {0x0C}, false, 0x0706},
        {"ACK with 8 bits", {0x0A}, true, 0x0706},
        {"two bytes", {0x01, 0x02}, false, 0x0706},
        {"bad CRC", {0x01, 0x02, 0x03, 0x00, 0x00}, false, 0x0702},
        {"good CRC", sim::withCrcA({0x01, 0x02, 0x03}), false, 0},
    };
    for (const Case& c : cases) {
        rig().field().clear();
        PlainCard card({0x11, 0x22, 0x33, 0x44}, 0x0004, 0x08);
        selected(card).fullByteAcks(c.fullByte);
        card.script(c.answer);
        EXPECT_EQ(exchange({0xA2, 0x04, 1, 2, 3, 4}).status, c.status) << c.name;
    }
}

TEST_P(MifareLayer, LayerFourNeedsTheBlockProtocol)
{
    const uint8_t frame[1] = {0x60};
    EXPECT_EQ(mifare_exchange_l4(&mifare, XCHG_DEFAULT, frame, 1, nullptr, nullptr), 0x0724);
    EXPECT_EQ(mifare_exchange_pc(&mifare, XCHG_DEFAULT, frame, 1, nullptr, nullptr), 0x0724);

    // With one, the frame goes through I-blocks.
    PlainCard card({0x11, 0x22, 0x33, 0x44}, 0x0004, 0x20);
    selected(card);
    Iso14443p4a activation{};
    Iso14443p4 protocol{};
    ASSERT_EQ(iso14443_4a_init(&activation, sizeof activation, rig().hw()), 0);
    ASSERT_EQ(iso14443_4_init(&protocol, sizeof protocol, rig().hw()), 0);
    ASSERT_EQ(iso14443_4a_rats(&activation, 8, 0, nullptr), 0);
    ASSERT_EQ(iso14443_4_set_protocol(&protocol, 0, 0, 0, 0, 7, 8, 8), 0);
    ASSERT_EQ(mifare_init(&mifare, sizeof mifare, rig().hw(), &protocol), 0);
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(mifare_exchange_l4(&mifare, XCHG_DEFAULT, frame, 1, &rx, &length), 0);
    EXPECT_EQ(Bytes(rx, rx + length), Bytes{0x60});
}

TEST_P(MifareLayer, RawExchangeRestoresParity)
{
    PlainCard card({0x11, 0x22, 0x33, 0x44}, 0x0004, 0x08);
    selected(card);
    card.script({0x0A});
    const uint8_t frame[1] = {0x40};
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    uint8_t lastBits = 0xFF;
    EXPECT_EQ(mifare_exchange_raw(&mifare, XCHG_DEFAULT, frame, 1, 7, &rx, &length, &lastBits), 0);
    EXPECT_EQ(lastBits, 4);
    EXPECT_EQ(rig().option(CFG_PARITY), 1);
    EXPECT_EQ(rig().option(CFG_TX_CRC), 0);
    EXPECT_EQ(mifare_exchange_raw(&mifare, XCHG_DEFAULT, frame, 1, 8, &rx, &length, &lastBits), 0x0721);
    EXPECT_EQ(mifare_exchange_raw(&mifare, XCHG_BUFFER_FIRST, frame, 1, 3, &rx, &length, &lastBits), 0x0721);
}

TEST_P(MifareLayer, ClassicAuthenticationIsRestamped)
{
    PlainCard card({0x11, 0x22, 0x33, 0x44}, 0x0004, 0x08);
    card.setClassicKey(0x0A, {1, 2, 3, 4, 5, 6});
    selected(card);
    const uint8_t uid[4] = {0x11, 0x22, 0x33, 0x44}, key[6] = {1, 2, 3, 4, 5, 6}, wrong[6] = {};
    EXPECT_EQ(mifare_auth_key(&mifare, 4, 0x0A, key, uid), 0);
    EXPECT_EQ(mifare_auth_key(&mifare, 4, 0x0A, wrong, uid), 0x0707);
}

TEST(CrcTools, PublishedValues)
{
    const uint8_t zeros[3] = {}, a[2] = {0x12, 0x34}, b[3] = {0x0F, 0xAA, 0xFF};
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    uint16_t crc16 = 0;
    ASSERT_EQ(crc16_calc(0, 0x6363, 0x8408, zeros, 2, &crc16), 0);
    EXPECT_EQ(crc16, 0x1EA0);
    ASSERT_EQ(crc16_calc(0, 0x6363, 0x8408, a, 2, &crc16), 0);
    EXPECT_EQ(crc16, 0xCF26); // 26 CF on air
    ASSERT_EQ(crc16_calc(CRC_OPT_COMPLEMENT, 0xFFFF, 0x8408, zeros, 3, &crc16), 0);
    EXPECT_EQ(crc16, 0xC6CC); // CRC_B: CC C6 on air
    ASSERT_EQ(crc16_calc(CRC_OPT_COMPLEMENT, 0xFFFF, 0x8408, b, 3, &crc16), 0);
    EXPECT_EQ(crc16, 0xD1FC);
    ASSERT_EQ(crc16_calc(CRC_OPT_MSB_FIRST, 0xFFFF, 0x1021, check, 9, &crc16), 0);
    EXPECT_EQ(crc16, 0x29B1); // CRC-16/CCITT-FALSE

    uint32_t crc32 = 0;
    ASSERT_EQ(crc32_calc(CRC_OPT_COMPLEMENT, 0xFFFFFFFF, 0xEDB88320, check, 9, &crc32), 0);
    EXPECT_EQ(crc32, 0xCBF43926u);
    ASSERT_EQ(crc32_calc(CRC_OPT_COMPLEMENT | CRC_OPT_MSB_FIRST, 0xFFFFFFFF, 0x04C11DB7, check, 9, &crc32), 0);
    EXPECT_EQ(crc32, 0xFC891918u); // CRC-32/BZIP2
    ASSERT_EQ(crc32_calc(CRC_OPT_MSB_FIRST, 0xFFFFFFFF, 0x04C11DB7, check, 9, &crc32), 0);
    EXPECT_EQ(crc32, 0x0376E6E7u); // CRC-32/MPEG-2

    uint8_t crc8 = 0;
    ASSERT_EQ(crc8_calc(CRC_OPT_MSB_FIRST, 0x00, 0x07, check, 9, &crc8), 0);
    EXPECT_EQ(crc8, 0xF4); // CRC-8/SMBUS
    ASSERT_EQ(crc5_calc(CRC_OPT_MSB_FIRST, 0x09, 0x09, check, 9, &crc8), 0);
    EXPECT_EQ(crc8, 0x00); // CRC-5/EPC-C1G2
    ASSERT_EQ(crc5_calc(CRC_OPT_COMPLEMENT, 0x1F, 0x14, check, 9, &crc8), 0);
    EXPECT_EQ(crc8, 0x19); // CRC-5/USB

    for (uint8_t options : {0x08, 0x10, 0x80}) {
        uint32_t untouched = 0x1234;
        EXPECT_EQ(crc32_calc(options, 0, 0, check, 9, &untouched), 0xE321);
        EXPECT_EQ(untouched, 0x1234u);
        EXPECT_EQ(crc16_calc(options, 0, 0, check, 9, &crc16), 0xE321);
    }
}

TEST(CrcTools, Crc32AgreesWithZlibAndTheBitwisePath)
{
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        Bytes data(random() % 300);
        for (uint8_t& b : data)
            b = uint8_t(random());
        uint32_t ours = 0;
        ASSERT_EQ(crc32_calc(CRC_OPT_COMPLEMENT, 0xFFFFFFFF, 0xEDB88320, data.data(), uint32_t(data.size()), &ours), 0);
        EXPECT_EQ(ours, uint32_t(::crc32(0, data.data(), uInt(data.size()))));
        // Counted in bits, the same bytes go through the bit-wise register.
        uint32_t bitwise = 0;
        ASSERT_EQ(crc32_calc(CRC_OPT_COMPLEMENT | CRC_OPT_BIT_LENGTH, 0xFFFFFFFF, 0xEDB88320, data.data(),
                             uint32_t(data.size() * 8), &bitwise),
                  0);
        EXPECT_EQ(bitwise, ours);
    }
}

TEST(CrcTools, ParityEncodingRoundTrip)
{
    const uint8_t data[3] = {0x00, 0x01, 0xFF};
    uint8_t encoded[8] = {}, decoded[8] = {};
    uint16_t length = 0, decodedLength = 0;
    uint8_t lastBits = 0, decodedBits = 0;
    ASSERT_EQ(parity_encode(PARITY_ODD, data, 3, 0, sizeof encoded, encoded, &length, &lastBits), 0);
    EXPECT_EQ(length, 4);   // 27 bits
    EXPECT_EQ(lastBits, 3);
    // 0x00 with odd parity 1 at bit 8, 0x01 with parity 0, 0xFF with parity 1.
    EXPECT_EQ(encoded[0], 0x00);
    EXPECT_EQ(encoded[1] & 0x01, 0x01);
    ASSERT_EQ(parity_decode(PARITY_ODD, encoded, length, lastBits, sizeof decoded, decoded, &decodedLength, &decodedBits),
              0);
    EXPECT_EQ(Bytes(decoded, decoded + decodedLength), Bytes(data, data + 3));
    encoded[1] ^= 0x01;
    EXPECT_EQ(parity_decode(PARITY_ODD, encoded, length, lastBits, sizeof decoded, decoded, &decodedLength, &decodedBits),
              0xE302);
    EXPECT_EQ(parity_encode(PARITY_EVEN, data, 3, 0, 3, encoded, &length, &lastBits), 0xE304);
    EXPECT_EQ(parity_encode(2, data, 3, 0, 8, encoded, &length, &lastBits), 0xE321);
}
