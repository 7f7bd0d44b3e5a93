// The ISO 14443 layers, SAM slots and card-family client classes through
// the in-process transport and the operation server, down to the RC663
// model, the card models and the SAM model.
#include <gtest/gtest.h>

#include "CISOLayer3.h"
#include "CISOLayer4.h"
#include "CMifareClassic.h"
#include "CMifarePlus.h"
#include "CMifareSAM.h"
#include "CMifareUltralight.h"
#include "CStmTag.h"
#include "Operation.h"
#include "ServerRig.h"
#include "cards/ClassicCard.h"
#include "cards/MifarePlusCard.h"
#include "cards/UltralightCard.h"

using namespace nfc;
using servertest::ask;
using servertest::Local;

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(char(v));
    return s;
}

bool waitCard(Local& t, uint32_t types = 0xFF, bool iso4 = true)
{
    std::string uid, ats;
    uint32_t type = 0;
    return t.reader.waitCard(types, &uid, &ats, &type, 1000, iso4);
}

// A request of integer and byte items, answered with a status.
struct Item {
    uint8_t tag;
    uint32_t value;
    std::string data;
    bool isBytes = false;
};
Item u32(uint8_t tag, uint32_t value)
{
    return {tag, value, {}, false};
}
Item raw(uint8_t tag, std::string data)
{
    return {tag, 0, std::move(data), true};
}

Status request(Local& t, int operation, const std::vector<Item>& items)
{
    return ask(t.packet, operation, [&](CProtocolExt& p) {
        for (const Item& i : items)
            i.isBytes ? p.addToPacketBuf(i.tag, i.data) : p.addToPacket(i.tag, i.value);
    });
}

const char* RC663_EMPTY = R"({"boardType": 1, "chipKind": 1})";

} // namespace

// ---- ISO 14443 layers ---------------------------------------------------------

TEST(IsoLayers, RawFramesWithBitCountsCrcAndParity)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "ultralight-ev1"}]})");
    CISOLayer3 layer3(t.packet);
    ASSERT_TRUE(t.reader.powerOnField());

    // WUPA as a 7-bit short frame: the card answers its 2-byte ATQA.
    CISOLayer3::ExchangeData answer;
    ASSERT_TRUE(layer3.transparentExchange({bytes({0x52}), 7}, {0, 0, 1, 10}, &answer)) << layer3.getLastError();
    EXPECT_EQ(answer.data.size(), 2u);
    EXPECT_EQ(answer.bits, 16u);

    // A page write with CRC appended: the 4-bit ACK comes back as one byte.
    ASSERT_TRUE(waitCard(t));
    ASSERT_TRUE(layer3.transparentExchange({bytes({0xA2, 0x08, 1, 2, 3, 4}), 48}, {1, 0, 1, 20}, &answer))
        << layer3.getLastError();
    ASSERT_EQ(answer.data.size(), 1u);
    EXPECT_EQ(answer.bits, 4u);
    EXPECT_EQ(answer.data[0] & 0x0F, 0x0A);
    auto* card = t.rig->card<sim::UltralightEV1Card>(0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->page(8)[0], 1);
    EXPECT_EQ(card->page(8)[3], 4);

    // READ with both CRCs on: 16 bytes without the CRC.
    ASSERT_TRUE(layer3.transparentExchange({bytes({0x30, 0x08}), 16}, {1, 1, 1, 20}, &answer));
    EXPECT_EQ(answer.data.size(), 16u);
    EXPECT_EQ(answer.data.substr(0, 4), bytes({1, 2, 3, 4}));
    // RX CRC off: the CRC stays in the answer.
    ASSERT_TRUE(layer3.transparentExchange({bytes({0x30, 0x08}), 16}, {1, 0, 1, 20}, &answer));
    EXPECT_EQ(answer.data.size(), 18u);
    // Once the card has left, nothing answers.
    t.rig->field().clear();
    EXPECT_FALSE(layer3.transparentExchange({bytes({0x30, 0x08}), 16}, {1, 1, 1, 20}, &answer));
    EXPECT_EQ(layer3.getLastError(), EXCHANGE_TIMEOUT);
}

TEST(IsoLayers, RawFrameRequestsNeedEveryItem)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "ultralight-ev1"}]})");
    ASSERT_TRUE(t.reader.powerOnField());
    const size_t before = t.rig->field().onAir().size();
    EXPECT_EQ(request(t, Op::TRANSPARENT_EXCHANGE,
                      {raw(Tag::TPDU, bytes({0x52})), u32(Tag::BIT_COUNT, 7), u32(Tag::TX_CRC, 0),
                       u32(Tag::RX_CRC, 0), u32(Tag::TIMEOUT, 10)}),
              INVALID_PARAMETER);
    EXPECT_EQ(t.rig->field().onAir().size(), before);
    CISOLayer3 layer3(t.packet);
    EXPECT_FALSE(layer3.transparentExchange({bytes({0x52}), 7}, {}, nullptr));
    EXPECT_EQ(layer3.getLastError(), INVALID_ARGUMENT);
}

TEST(IsoLayers, WakeUpAndActivationCommands)
{
    Local empty(RC663_EMPTY);
    CISOLayer3 none(empty.packet);
    ASSERT_TRUE(empty.reader.powerOnField());
    EXPECT_FALSE(none.wupa());
    EXPECT_EQ(none.getLastError(), INVALID_PARAMETER);
    EXPECT_FALSE(none.wupb());
    EXPECT_EQ(none.getLastError(), INVALID_PARAMETER);
    EXPECT_FALSE(none.rats());
    EXPECT_NE(none.getLastError(), UNSUPPORTED_OPERATION);
    EXPECT_FALSE(none.attrib());
    EXPECT_NE(none.getLastError(), UNSUPPORTED_OPERATION);

    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "desfire"}]})");
    CISOLayer3 layer3(t.packet);
    ASSERT_TRUE(t.reader.powerOnField());
    EXPECT_TRUE(layer3.wupa()) << layer3.getLastError();
}

TEST(IsoLayers, ApduExchangesAndALostCard)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "desfire"}]})");
    CISOLayer4 layer4(t.packet);
    ASSERT_TRUE(waitCard(t));
    // GetVersion: three frames chained by the card with 0xAF.
    std::string answer;
    ASSERT_TRUE(layer4.exchangeTPDU(bytes({0x60}), &answer)) << layer4.getLastError();
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(uint8_t(answer[0]), 0xAF);
    ASSERT_TRUE(layer4.exchangeTPDU(bytes({0xAF}), &answer));
    EXPECT_EQ(uint8_t(answer[0]), 0xAF);
    ASSERT_TRUE(layer4.exchangeTPDU(bytes({0xAF}), &answer));
    ASSERT_GE(answer.size(), 8u);
    EXPECT_EQ(uint8_t(answer[0]), 0x00) << answer.size();

    // The card leaves: no answer, and the field is reset.
    t.rig->field().clear();
    EXPECT_FALSE(layer4.exchangeTPDU(bytes({0x60}), &answer));
    EXPECT_EQ(layer4.getLastError(), EXCHANGE_TIMEOUT);
    EXPECT_EQ(request(t, Op::EXCHANGE_TPDU, {}), INVALID_PARAMETER);
}

// ---- SAM slots -------------------------------------------------------------------

TEST(SamAccess, PresenceResetAndClose)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "slots": {"1": "sam-production.sam"}})");
    CMifareSAM sam(t.packet);
    std::string atr;

    // Clock parameter 2 is refused before the slot is touched.
    EXPECT_EQ(request(t, Op::SAM_IS_PRESENT, {u32(Tag::SAM_SLOT_NUMBER, 1), u32(Tag::SAM_CLOCK_PARAMS, 2)}),
              INVALID_ARGUMENT);
    EXPECT_EQ(t.log.count("Slot #1: Reset is succeed"), 0u);
    EXPECT_FALSE(sam.isSAMPresent(4, &atr));
    EXPECT_EQ(sam.getLastError(), WRONG_SAM_SLOT);
    EXPECT_TRUE(t.log.has("Wrong slot number: 4\n"));
    EXPECT_EQ(request(t, Op::SAM_IS_PRESENT, {}), NO_SAM_SLOT);

    // Reset once; the answer is the ATR's historical bytes.
    ASSERT_TRUE(sam.isSAMPresent(1, &atr)) << sam.getLastError();
    EXPECT_EQ(atr, "MIFARE Plus SAM");
    ASSERT_TRUE(sam.isSAMPresent(1, &atr));
    EXPECT_EQ(t.log.count("Slot #1: Reset is succeed"), 1u);
    EXPECT_TRUE(t.log.has("ATR: "));

    // An empty slot: no SAM, no exchange.
    EXPECT_FALSE(sam.isSAMPresent(2, &atr));
    EXPECT_EQ(sam.getLastError(), SAM_ABSENT);
    std::string answer;
    EXPECT_FALSE(sam.sendBytes(2, bytes({0x80, 0x60, 0x00, 0x00, 0x00}), &answer));
    EXPECT_EQ(sam.getLastError(), SAM_EXCHANGE_ERROR);
    EXPECT_TRUE(t.log.has("SAM Exchange error.\n"));

    // Closing and asking again resets it again.
    ASSERT_TRUE(sam.isSAMPresent(1, &atr));
    EXPECT_TRUE(sam.closeSAM(1));
    ASSERT_TRUE(sam.isSAMPresent(1, &atr));
    EXPECT_EQ(t.log.count("Slot #1: Reset is succeed"), 3u);
    EXPECT_FALSE(sam.closeSAM(7));
    EXPECT_EQ(sam.getLastError(), WRONG_SAM_SLOT);
}

TEST(SamAccess, RawTpduAndHostAuthentication)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "slots": {"1": "sam-production.sam"}})");
    CMifareSAM sam(t.packet);
    std::string atr, answer;
    ASSERT_TRUE(sam.isSAMPresent(1, &atr));
    // GetVersion of the SAM: version bytes and 90 00.
    ASSERT_TRUE(sam.sendBytes(1, bytes({0x80, 0x60, 0x00, 0x00, 0x00}), &answer)) << sam.getLastError();
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(answer.substr(answer.size() - 2), bytes({0x90, 0x00}));
    EXPECT_EQ(request(t, Op::SAM_SEND_BYTES, {u32(Tag::SAM_SLOT_NUMBER, 1)}), INVALID_PARAMETER);
    EXPECT_TRUE(t.log.has("TPDU parameter is missing.\n"));

    const std::string hostKey = bytes({0x7F, 0x3A, 0x9C, 0x51, 0xE2, 0x0B, 0x64, 0xD8, 0xA1, 0x5C, 0x37, 0xF0, 0x9E,
                                       0x2B, 0x4D, 0x6A});
    sam.setMasterKeyIndex(2);
    EXPECT_TRUE(sam.hostAuthOnClearKey(1, hostKey)) << sam.getLastError();
    // A key shorter than 16 bytes is refused before the SAM is asked.
    EXPECT_FALSE(sam.hostAuthOnClearKey(1, hostKey.substr(0, 15)));
    EXPECT_EQ(sam.getLastError(), BAD_KEY_VALUE);
    std::string wrong = hostKey;
    wrong[0] ^= 1;
    EXPECT_FALSE(sam.hostAuthOnClearKey(1, wrong));
    EXPECT_TRUE(t.log.has("rl_.host_auth_on_clear_key() failed\n"));
}
