// The ISO 14443 layers, SAM slots and card-family client classes through
// the in-process transport and the operation server, down to the RC663
// model, the card models and the SAM model.
#include <openssl/evp.h>

#include <functional>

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
#include "desfire/DESFireCard.h"
#include "cards/MifarePlusCard.h"
#include "cards/UltralightCard.h"
#include "../../client/tests/ScriptedTransport.h"

using namespace nfc;
using servertest::ask;
using servertest::Local;

namespace {

// Builds a byte string from numbers, so that zero bytes inside it count towards its length. A
// value above 0x7F may come back negative as a char, which is why the tests cast to uint8_t before
// they compare a single byte with a number such as 0xAF.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(char(v));
    return s;
}

// Looks for a card for up to 1000 ms and drops its UID, ATS and type, since the tests need only
// the outcome. Several tests call it again in mid-course to get a freshly selected card after a
// failed command.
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
    // Chooses which of the two fields request() sends: value when false, data when true. The other
    // one is ignored.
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

// Sends the items in the order given, without going through the client classes. A test can so
// leave an item out or send a number that a client method would not produce. The result is the
// status in the answer, or the packet object's last error when sending or receiving fails.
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
    // Switching the field on has already written registers, so the trace is emptied to hold this
    // one frame's writes.
    t.rig->rc663()->clearTrace();
    // The second argument holds transmit CRC, receive CRC, parity and time-out. A short frame and
    // its ATQA carry no CRC, hence the two zeros; the ATQA's 2 bytes are the 16 bits expected
    // below.
    ASSERT_TRUE(layer3.transparentExchange({bytes({0x52}), 7}, {0, 0, 1, 10}, &answer)) << layer3.getLastError();
    EXPECT_EQ(answer.data.size(), 2u);
    EXPECT_EQ(answer.bits, 16u);
    bool sevenBits = false;
    // The low three bits of this register give the number of bits sent from the last byte, so a
    // 7-bit frame must leave a 7 there. One such write among the traced ones is enough.
    for (const auto& [reg, value] : t.rig->rc663()->writes())
        sevenBits |= reg == sim::Rc663::REG_TX_DATA_NUM && (value & 0x07) == 7;
    EXPECT_TRUE(sevenBits);

    // A page write with CRC appended: the 4-bit ACK comes back as one byte.
    ASSERT_TRUE(waitCard(t));
    // The bit count covers the six bytes given, 6 * 8 = 48, and not the CRC that the front end
    // appends. The receive CRC stays off because a 4-bit ACK has none. The card had to be selected
    // first: after a bare WUPA it does not yet take a write.
    ASSERT_TRUE(layer3.transparentExchange({bytes({0xA2, 0x08, 1, 2, 3, 4}), 48}, {1, 0, 1, 20}, &answer))
        << layer3.getLastError();
    ASSERT_EQ(answer.data.size(), 1u);
    EXPECT_EQ(answer.bits, 4u);
    // Four bits were received, so the upper half of the byte means nothing and is masked off. 0xA
    // is the card's ACK.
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
    // The 16 data bytes are followed by the 2 CRC bytes, which the front end now neither checks
    // nor removes: 16 + 2 = 18.
    EXPECT_EQ(answer.data.size(), 18u);
    // Once the card has left, nothing answers.
    t.rig->field().clear();
    EXPECT_FALSE(layer3.transparentExchange({bytes({0x30, 0x08}), 16}, {1, 1, 1, 20}, &answer));
    // The command is the same as the one that was just answered, so the time-out can come only
    // from the emptied field.
    EXPECT_EQ(layer3.getLastError(), EXCHANGE_TIMEOUT);
}

TEST(IsoLayers, RawFrameRequestsNeedEveryItem)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "ultralight-ev1"}]})");
    ASSERT_TRUE(t.reader.powerOnField());
    // Taken after the field is on, so that the comparison below concerns the refused request
    // alone.
    const size_t before = t.rig->field().onAir().size();
    // The PARITY item is the one left out. The frame would otherwise be a valid WUPA, and the
    // unchanged frame count shows that the server does not put a default in its place and send it.
    EXPECT_EQ(request(t, Op::TRANSPARENT_EXCHANGE,
                      {raw(Tag::TPDU, bytes({0x52})), u32(Tag::BIT_COUNT, 7), u32(Tag::TX_CRC, 0),
                       u32(Tag::RX_CRC, 0), u32(Tag::TIMEOUT, 10)}),
              INVALID_PARAMETER);
    EXPECT_EQ(t.rig->field().onAir().size(), before);
    CISOLayer3 layer3(t.packet);
    EXPECT_FALSE(layer3.transparentExchange({bytes({0x52}), 7}, {}, nullptr));
    // The client call is refused with INVALID_ARGUMENT, while the incomplete request above got
    // INVALID_PARAMETER, so the two refusals can be told apart.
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
    // Which error comes back is left open here. The check is that the server knows the operation,
    // so a failure for want of a card is fine and an unsupported operation is not.
    EXPECT_NE(none.getLastError(), UNSUPPORTED_OPERATION);
    EXPECT_FALSE(none.attrib());
    EXPECT_NE(none.getLastError(), UNSUPPORTED_OPERATION);

    // This terminal points NOLVEX_SETTINGS at its own file while the first one is still alive. The
    // empty terminal is therefore not used again below this line.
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
    // A native DESFire answer begins with the status byte, so this one is 1 status byte and 7
    // version bytes. 0xAF means that more frames follow and is also the command that fetches the
    // next one; 0x00 ends the chain after the third.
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
    // Without a TPDU the request is refused for its form. The field is still empty here, so a
    // server that went to the card first would report the time-out instead.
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
    // No reset line yet: the bad clock parameter was found before slot 1 was powered up. The
    // counts further down start from this zero.
    EXPECT_EQ(t.log.count("Slot #1: Reset is succeed"), 0u);
    EXPECT_FALSE(sam.isSAMPresent(4, &atr));
    EXPECT_EQ(sam.getLastError(), WRONG_SAM_SLOT);
    EXPECT_TRUE(t.log.has("Wrong slot number: 4\n"));
    // A missing slot number has its own status, NO_SAM_SLOT, and is not mixed up with the
    // WRONG_SAM_SLOT of a number that no slot has.
    EXPECT_EQ(request(t, Op::SAM_IS_PRESENT, {}), NO_SAM_SLOT);

    // Reset once; the answer is the ATR's historical bytes.
    ASSERT_TRUE(sam.isSAMPresent(1, &atr)) << sam.getLastError();
    EXPECT_EQ(atr, "MIFARE Plus SAM");
    ASSERT_TRUE(sam.isSAMPresent(1, &atr));
    // The second call found the SAM already running and returned the ATR bytes without a new
    // reset, so the count stays at 1.
    EXPECT_EQ(t.log.count("Slot #1: Reset is succeed"), 1u);
    // has() compares whole lines, so the text must be a line of its own and not the beginning of a
    // longer one.
    EXPECT_TRUE(t.log.has("ATR: "));

    // An empty slot: no SAM, no exchange.
    EXPECT_FALSE(sam.isSAMPresent(2, &atr));
    EXPECT_EQ(sam.getLastError(), SAM_ABSENT);
    std::string answer;
    EXPECT_FALSE(sam.sendBytes(2, bytes({0x80, 0x60, 0x00, 0x00, 0x00}), &answer));
    // The presence check reports SAM_ABSENT for the empty slot, but an exchange with it reports
    // the general exchange error.
    EXPECT_EQ(sam.getLastError(), SAM_EXCHANGE_ERROR);
    EXPECT_TRUE(t.log.has("SAM Exchange error.\n"));

    // Closing and asking again resets it again.
    ASSERT_TRUE(sam.isSAMPresent(1, &atr));
    EXPECT_TRUE(sam.closeSAM(1));
    ASSERT_TRUE(sam.isSAMPresent(1, &atr));
    // The log has not been cleared since the start of the test. One reset came from the first
    // request, one when slot 1 was asked again after the calls on empty slot 2, and one after
    // closeSAM(): 3 in all.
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
    // A SAM answer is an ISO 7816 response and ends with its status words, unlike a native DESFire
    // answer, where the status comes first. The version bytes in front are not compared.
    EXPECT_EQ(answer.substr(answer.size() - 2), bytes({0x90, 0x00}));
    // The slot is given but the TPDU is not, so the request must stop at the item check; the log
    // line names the missing item.
    EXPECT_EQ(request(t, Op::SAM_SEND_BYTES, {u32(Tag::SAM_SLOT_NUMBER, 1)}), INVALID_PARAMETER);
    EXPECT_TRUE(t.log.has("TPDU parameter is missing.\n"));

    const std::string hostKey = bytes({0x7F, 0x3A, 0x9C, 0x51, 0xE2, 0x0B, 0x64, 0xD8, 0xA1, 0x5C, 0x37, 0xF0, 0x9E,
                                       0x2B, 0x4D, 0x6A});
    // The index is kept in the client object and says which SAM key entry the host authentication
    // uses, so it has to be set before the call.
    sam.setMasterKeyIndex(2);
    EXPECT_TRUE(sam.hostAuthOnClearKey(1, hostKey)) << sam.getLastError();
    // A key shorter than 16 bytes is refused before the SAM is asked.
    EXPECT_FALSE(sam.hostAuthOnClearKey(1, hostKey.substr(0, 15)));
    EXPECT_EQ(sam.getLastError(), BAD_KEY_VALUE);
    std::string wrong = hostKey;
    // One flipped bit turns the first byte 0x7F into 0x7E and leaves the length at 16. The key
    // passes the length check, and the failure has to come from the authentication with the SAM.
    wrong[0] ^= 1;
    EXPECT_FALSE(sam.hostAuthOnClearKey(1, wrong));
    EXPECT_TRUE(t.log.has("rl_.host_auth_on_clear_key() failed\n"));
}

// ---- MIFARE Classic, Ultralight, ST tags -------------------------------------------

namespace {

const char* CLASSIC = R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "classic-1k", "uid": "A1B2C3D4"}]})";
const sim::ClassicCard::Key CARD_KEY_A{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const sim::ClassicCard::Key CARD_KEY_B{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
// The client's key strings are copied from the card model's key arrays, so both sides hold the
// same bytes. Objects at namespace scope are initialised in the order in which they stand here, so
// the arrays must stay above the strings.
const std::string KEY_A(CARD_KEY_A.begin(), CARD_KEY_A.end());
const std::string KEY_B(CARD_KEY_B.begin(), CARD_KEY_B.end());

// A Classic card whose sector 1 opens with key B, selected and authenticated.
struct ClassicTerminal : Local {
    // The base class is complete before this body runs, so the models and the reader can be used
    // in it. The expectations do not stop a constructor: after a failure here the test body still
    // runs, and the first messages are the ones to look at.
    ClassicTerminal() : Local(CLASSIC)
    {
        card = rig->card<sim::ClassicCard>(0);
        // The trailer is put straight into the card model, before the card is selected, so no
        // authentication with the old keys is needed. Sector 1 covers blocks 4 to 7, which is why
        // authenticating for block 4 opens the blocks that the tests use.
        card->setSectorTrailer(1, CARD_KEY_A, {0x7F, 0x07, 0x88, 0x69}, CARD_KEY_B);
        // iso4 is off because a MIFARE Classic card has no ISO 14443-4 layer.
        EXPECT_TRUE(waitCard(*this, 0xFF, false));
        EXPECT_TRUE(classic.authenticate(4, KEY_B, CMifareClassic::KEY_B)) << classic.getLastError();
    }
    // Reads the number in a value block from the card model itself, past the server, so a mistake
    // made alike in writing and reading cannot hide. The low byte comes first: 105, 0, 0, 0 gives
    // 105. The shifts are done unsigned and the sign enters with the last cast.
    int32_t value(uint8_t block) const
    {
        const auto b = card->block(block);
        return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }

    sim::ClassicCard* card = nullptr;
    // Works on the packet object of the base class, which is built before this member and
    // destroyed after it.
    CMifareClassic classic{packet};
};

} // namespace

TEST(ClassicOperations, BlocksAndValuesInTheCardsMemory)
{
    ClassicTerminal t;
    std::string block;
    for (int i = 0; i < 16; ++i)
        block.push_back(char(i * 3));
    ASSERT_TRUE(t.classic.writeValue(4, block, false)) << t.classic.getLastError();
    // Byte 15 of the pattern is 15 * 3 = 45.
    EXPECT_EQ(t.card->block(4)[15], 45);
    std::string read;
    ASSERT_TRUE(t.classic.readValue(4, &read, false));
    EXPECT_EQ(read, block);

    // A 4-byte value becomes a value block; read back as 4 bytes.
    ASSERT_TRUE(t.classic.writeValue(5, bytes({100, 0, 0, 0}), true)) << t.classic.getLastError();
    EXPECT_EQ(t.value(5), 100);
    ASSERT_TRUE(t.classic.readValue(5, &read, true));
    EXPECT_EQ(read, bytes({100, 0, 0, 0}));
    // With the check off the same block comes back as it is stored. A value block fills all 16
    // bytes, as it holds the number three times, once of them inverted, and its address bytes.
    ASSERT_TRUE(t.classic.readValue(5, &read, false));
    EXPECT_EQ(read.size(), 16u);

    // The arguments are source block, destination block, amount and whether to transfer at once.
    // Block 5 holds 100, so block 6 gets 100 + 5 = 105 while block 5 keeps its 100; the restore
    // further down relies on that.
    ASSERT_TRUE(t.classic.increment(5, 6, bytes({5, 0, 0, 0}), true)) << t.classic.getLastError();
    EXPECT_EQ(t.value(6), 105);
    // Source and destination may be the same block: 105 - 10 = 95.
    ASSERT_TRUE(t.classic.decrement(6, 6, bytes({10, 0, 0, 0}), true));
    EXPECT_EQ(t.value(6), 95);
    ASSERT_TRUE(t.classic.restore(5, 6, true));
    EXPECT_EQ(t.value(6), 100);
    // Without a transfer the card keeps the result, 100 - 1 = 99, in its internal register and
    // changes no block. The separate transfer() then writes it to block 5, which held 100 until
    // then.
    ASSERT_TRUE(t.classic.decrement(6, 0, bytes({1, 0, 0, 0}), false));
    ASSERT_TRUE(t.classic.transfer(5));
    EXPECT_EQ(t.value(5), 99);
    EXPECT_FALSE(t.classic.readValue(5, nullptr, true));
    EXPECT_EQ(t.classic.getLastError(), INVALID_ARGUMENT);
}

TEST(ClassicOperations, AuthenticationFailuresAndOtherKeySources)
{
    ClassicTerminal t;
    // A 12-byte key is refused; a wrong key fails at the card.
    EXPECT_FALSE(t.classic.authenticate(4, KEY_A + KEY_B, CMifareClassic::KEY_B));
    EXPECT_EQ(t.classic.getLastError(), INVALID_PARAMETER);
    EXPECT_TRUE(t.log.has("KEY_VALUE parameter has invalid length.\n"));
    // Key A offered as key B has the right length but the wrong bytes, so this failure comes from
    // the card. A Classic card stops answering after a failed authentication and has to be
    // selected again before the next one.
    EXPECT_FALSE(t.classic.authenticate(4, KEY_A, CMifareClassic::KEY_B));
    EXPECT_TRUE(t.log.has("rl_.classic_auth_clear_key() failed.\n"));

    // A key pair in the front end's EEPROM.
    ASSERT_TRUE(t.reader.storeCrypto1Key(7, KEY_A + KEY_B));
    ASSERT_TRUE(waitCard(t, 0xFF, false));
    EXPECT_TRUE(t.classic.authenticateOnEEPROM(4, 7, CMifareClassic::KEY_A)) << t.classic.getLastError();
    std::string read;
    // Reading block 4 proves that the authentication really opened the sector and did not just
    // return true.
    EXPECT_TRUE(t.classic.readValue(4, &read, false));

    // A SAM key without a SAM in the slot.
    EXPECT_FALSE(t.classic.authenticate(4, 9, 1, 0, CMifareClassic::KEY_A));
    EXPECT_EQ(t.classic.getLastError(), WRONG_SAM_SLOT);
    EXPECT_TRUE(t.log.has("SAM Slot number is invalid.\n"));
}

TEST(ClassicOperations, RequestItemsAreCheckedInOrder)
{
    ClassicTerminal t;
    // The block gets known contents before the cases run. Most of the cases name block 6, so a
    // request that was carried out in spite of its fault would show in the comparison at the end.
    t.card->setBlock(6, {});
    const sim::ClassicCard::Block before = t.card->block(6);
    struct Case {
        int op;
        std::vector<Item> items;
        Status status;
        // Null where only the status is checked.
        const char* line;
    };
    // Where several items are missing or bad, the status tells which one is looked at first:
    // KEY_TYPE alone is answered with NO_BLOCK_NUMBER, although the key is missing too. The status
    // does not name the item in each case. A missing KEY_TYPE gives NO_SECURITY_LEVEL and a
    // missing destination block gives NO_BLOCK_NUMBER, so the log line is compared as well.
    const std::vector<Case> cases = {
        {Op::CLASSIC_AUTH_KEY, {u32(Tag::BLOCK_NUMBER, 4), raw(Tag::KEY_VALUE, KEY_B)}, NO_SECURITY_LEVEL, nullptr},
        {Op::CLASSIC_AUTH_KEY, {u32(Tag::KEY_TYPE, 11)}, NO_BLOCK_NUMBER, "BLOCK_NUMBER parameter is missing.\n"},
        {Op::CLASSIC_AUTH_EEPROM, {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_TYPE, 10)}, NO_KEY_NUMBER,
         "KEY_NUMBER parameter is missing.\n"},
        {Op::CLASSIC_WRITE_VALUE, {u32(Tag::BLOCK_NUMBER, 6), raw(Tag::BLOCK_VALUE, bytes({1, 2, 3, 4}))},
         NO_CHECK_VALUE, "CHECK_VALUE parameter is missing.\n"},
        {Op::CLASSIC_WRITE_VALUE,
         {u32(Tag::BLOCK_NUMBER, 6), u32(Tag::CHECK_VALUE, 1), raw(Tag::BLOCK_VALUE, std::string(16, '\1'))},
         BAD_BLOCK_VALUE, "BLOCK_VALUE parameter has wrong length.\n"},
        {Op::CLASSIC_READ_VALUE, {u32(Tag::BLOCK_NUMBER, 6)}, NO_CHECK_VALUE, nullptr},
        {Op::CLASSIC_INCREMENT, {u32(Tag::BLOCK_NUMBER, 6), raw(Tag::BLOCK_VALUE, bytes({1, 0, 0, 0}))},
         NO_MAKE_TRANSFER, "MAKE_TRANSFER parameter is missing.\n"},
        {Op::CLASSIC_INCREMENT,
         {u32(Tag::BLOCK_NUMBER, 6), u32(Tag::MAKE_TRANSFER, 1), raw(Tag::BLOCK_VALUE, bytes({1, 0, 0, 0}))},
         NO_BLOCK_NUMBER, "DST_BLOCK_NUMBER parameter is missing.\n"},
        // Values shorter than the 4 bytes used.
        {Op::CLASSIC_INCREMENT,
         {u32(Tag::BLOCK_NUMBER, 6), u32(Tag::MAKE_TRANSFER, 0), raw(Tag::BLOCK_VALUE, bytes({1, 0, 0}))},
         BAD_BLOCK_VALUE, "BLOCK_VALUE parameter is missing or invalid.\n"},
        {Op::CLASSIC_DECREMENT,
         {u32(Tag::BLOCK_NUMBER, 6), u32(Tag::MAKE_TRANSFER, 0), raw(Tag::BLOCK_VALUE, bytes({1}))},
         BAD_BLOCK_VALUE, nullptr},
        {Op::ULTRALIGHT_WRITE, {u32(Tag::BLOCK_NUMBER, 6), raw(Tag::BLOCK_VALUE, bytes({1, 2, 3}))}, BAD_BLOCK_VALUE,
         nullptr},
        {Op::CLASSIC_RESTORE, {u32(Tag::BLOCK_NUMBER, 6)}, NO_MAKE_TRANSFER, nullptr},
        {Op::CLASSIC_TRANSFER, {}, NO_BLOCK_NUMBER, nullptr},
        {Op::CLASSIC_AUTH_SAM,
         {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_TYPE, 10), u32(Tag::KEY_NUMBER, 1), u32(Tag::KEY_VERSION, 0)},
         NO_SAM_SLOT, "SAM Slot number is missing.\n"},
        {Op::CLASSIC_AUTH_SAM,
         {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_TYPE, 10), u32(Tag::SAM_SLOT_NUMBER, 1), u32(Tag::KEY_NUMBER, 1)},
         NO_KEY_VERSION, "KEY_VERSION parameter is missing.\n"},
        {Op::ULTRALIGHT_AUTH_SAM, {u32(Tag::KEY_NUMBER, 1), u32(Tag::SAM_SLOT_NUMBER, 1)}, NO_KEY_VERSION, nullptr},
        {Op::ULTRALIGHT_AUTH_KEY, {}, BAD_KEY_VALUE, "KEY_VALUE parameter is missing or invalid.\n"},
        {Op::ULTRALIGHT_AUTH_KEY, {raw(Tag::KEY_VALUE, std::string(15, '\0'))}, INVALID_PARAMETER,
         "KEY_VALUE parameter has invalid length.\n"},
    };
    for (const Case& c : cases) {
        // Several cases expect the same words, so lines left from an earlier case could satisfy a
        // later one.
        t.log.lines.clear();
        EXPECT_EQ(request(t, c.op, c.items), c.status) << "operation " << c.op;
        if (c.line) {
            EXPECT_TRUE(t.log.has(c.line)) << "operation " << c.op << ": " << c.line;
        }
    }
    EXPECT_EQ(t.card->block(6), before);
}

TEST(UltralightOperations, PagesAndClearKeyAuthentication)
{
    // The key stands here twice, as hex text for the scenario and as bytes for the client. A
    // change to one needs the same change to the other, or the authentication below fails.
    const char* ULC_KEY_HEX = "49454D4B41455242214E4143554F5946";
    const std::string key = bytes({0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42, 0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F,
                                   0x59, 0x46});
    Local t(std::string(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "ultralight-c", "key": ")") +
            ULC_KEY_HEX + R"("}]})");
    CMifareUltralight ul(t.packet);
    ASSERT_TRUE(waitCard(t));
    ASSERT_TRUE(ul.write(8, bytes({0x12, 0x34, 0x56, 0x78}))) << ul.getLastError();
    auto* card = t.rig->card<sim::UltralightCCard>(0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->page(8)[3], 0x78);
    std::string read;
    ASSERT_TRUE(ul.read(8, &read));
    // READ returns four pages of 4 bytes, beginning with the one asked for, so the page just
    // written is the first 4 of 16 bytes.
    ASSERT_EQ(read.size(), 16u);
    EXPECT_EQ(read.substr(0, 4), bytes({0x12, 0x34, 0x56, 0x78}));
    EXPECT_TRUE(ul.authenticate(key)) << ul.getLastError();
    EXPECT_FALSE(ul.authenticate(key.substr(0, 12)));
    EXPECT_EQ(ul.getLastError(), INVALID_PARAMETER);
    ASSERT_TRUE(waitCard(t));
    // Sixteen bytes pass the length check that stopped the 12-byte key, so this refusal comes from
    // the authentication itself. The card was selected anew to leave the earlier successful
    // authentication behind.
    EXPECT_FALSE(ul.authenticate(std::string(16, '\0')));
    EXPECT_TRUE(t.log.has("ultralightCAuthKey() failed.\n"));
}

TEST(StOperations, MultiBlockReadsAndWrites)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "sri", "chipId": 7, "uid": "D0021A0000000001"}]})");
    CStmTag tag(t.packet);
    ASSERT_TRUE(waitCard(t, CARD_SRI));
    std::string data;
    // 64 bytes are 16 blocks of 4, the most that one request may carry. The bytes run from 1 to
    // 64, so block 10 + i begins with 4 * i + 1: block 10 with 1 and block 25 with 61. A block
    // written to the wrong place would show.
    for (int i = 0; i < 64; ++i)
        data.push_back(char(i + 1));
    ASSERT_TRUE(tag.writeBlocks(10, data)) << tag.getLastError();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(t.rig->cards()[0].sri->block(uint8_t(10 + i))[0], 4 * i + 1) << i;
    std::string read;
    ASSERT_TRUE(tag.readBlocks(10, 16, &read)) << tag.getLastError();
    EXPECT_EQ(read, data);

    // Four bytes more make 68, or 17 blocks, one above the limit.
    EXPECT_FALSE(tag.writeBlocks(10, data + bytes({1, 2, 3, 4})));
    EXPECT_EQ(tag.getLastError(), BAD_BLOCK_VALUE);
    EXPECT_TRUE(t.log.has("Too many blocks required to write: 17."));
    EXPECT_FALSE(tag.writeBlocks(10, bytes({1, 2, 3})));
    EXPECT_TRUE(t.log.has("BLOCK_VALUE parameter is not multiply to 4.\n"));
    // Reading has the same limit of 16 but a status of its own: TOO_MANY_BLOCKS, where the
    // oversized write gave BAD_BLOCK_VALUE.
    EXPECT_FALSE(tag.readBlocks(10, 17, &read));
    EXPECT_EQ(tag.getLastError(), TOO_MANY_BLOCKS);
    EXPECT_EQ(request(t, Op::SRI_READ_BLOCKS, {u32(Tag::BLOCK_NUMBER, 1)}), NO_NUMBER_OF_BLOCKS);

    // Count 0 is refused before anything is sent.
    const size_t frames = t.rig->field().onAir().size();
    EXPECT_FALSE(tag.readBlocks(10, 0, &read));
    EXPECT_EQ(tag.getLastError(), INVALID_ARGUMENT);
    EXPECT_EQ(t.rig->field().onAir().size(), frames);
}

// ---- MIFARE Plus -------------------------------------------------------------------

namespace {

const char* PLUS_KEY_HEX = "000102030405060708090A0B0C0D0E0F";
// The same bytes as PLUS_KEY_HEX. The scenario in PlusTerminal spells them out a third time, and
// all three have to agree for the authentications to succeed.
const std::string PLUS_KEY = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});

// A MIFARE Plus card at security level 3, already selected but not authenticated. Its key lies at
// address 0x4002; AES sector keys start at 0x4000 with two to a sector, so this is key A of sector
// 1 and opens blocks 4 to 7.
struct PlusTerminal : Local {
    PlusTerminal()
        : Local(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "plus", "level": 3,)"
                R"( "keys": {"4002": "000102030405060708090A0B0C0D0E0F"}}]})")
    {
        card = rig->card<sim::MifarePlusCard>(0);
        EXPECT_TRUE(waitCard(*this));
    }
    sim::MifarePlusCard* card = nullptr;
    CMifarePlus plus{packet};
};

} // namespace

TEST(PlusOperations, DataAndValuesAfterAClearKeyAuthentication)
{
    PlusTerminal t;
    // Before any authentication the SAM instance serves, and fails without a SAM.
    std::string value;
    EXPECT_FALSE(t.plus.readValue(5, &value));
    EXPECT_TRUE(t.log.has("rl_.plus_read_value() failed.\n"));

    EXPECT_FALSE(t.plus.authenticate(0x4002, PLUS_KEY.substr(0, 15), 3));
    EXPECT_EQ(t.plus.getLastError(), BAD_KEY_VALUE);
    // The attempts above failed. Resetting the field returns the card to its starting state, and
    // it has to be found again before the first valid authentication.
    ASSERT_TRUE(t.reader.resetField());
    ASSERT_TRUE(waitCard(t));
    ASSERT_TRUE(t.plus.authenticate(0x4002, PLUS_KEY, 3)) << t.plus.getLastError();
    std::string data;
    for (int i = 0; i < 32; ++i)
        data.push_back(char(0xA0 + i));
    // 32 bytes fill blocks 4 and 5. Byte 15 of block 5 is byte 31 of the data, 0xA0 + 31 = 0xBF.
    ASSERT_TRUE(t.plus.writeData(4, data)) << t.plus.getLastError();
    EXPECT_EQ(t.card->block(5)[15], 0xA0 + 31);
    std::string read;
    ASSERT_TRUE(t.plus.readData(4, 2, &read)) << t.plus.getLastError();
    EXPECT_EQ(read, data);

    // Block 5 becomes a value block of 100. The increment puts 100 + 7 = 107 in block 6, and the
    // decrement from block 6 into itself brings it back to 100.
    ASSERT_TRUE(t.plus.writeValue(5, bytes({100, 0, 0, 0}))) << t.plus.getLastError();
    ASSERT_TRUE(t.plus.increment(5, 6, bytes({7, 0, 0, 0}), true)) << t.plus.getLastError();
    ASSERT_TRUE(t.plus.readValue(6, &value));
    EXPECT_EQ(value, bytes({107, 0, 0, 0}));
    ASSERT_TRUE(t.plus.decrement(6, 6, bytes({7, 0, 0, 0}), true));
    ASSERT_TRUE(t.plus.readValue(6, &value));
    EXPECT_EQ(value, bytes({100, 0, 0, 0}));
}

TEST(PlusOperations, RequestItemsAreCheckedInOrder)
{
    PlusTerminal t;
    struct Case {
        int op;
        std::vector<Item> items;
        Status status;
        const char* line;
    };
    // The bad counts lie just outside the limits: 217 blocks where 216 are allowed, and 0 and 8
    // steps of a proximity check that takes 1 to 7. In the last PLUS_AUTH_SAM case the security
    // level and the key version are missing too, yet the answer is about slot 9, so the slot is
    // checked before them.
    const std::vector<Case> cases = {
        {Op::PLUS_READ_DATA, {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::NUMBER_OF_BLOCKS, 217)}, TOO_MANY_BLOCKS,
         "NUMBER_OF_BLOCKS parameter is too big.\n"},
        {Op::PLUS_READ_DATA, {u32(Tag::BLOCK_NUMBER, 4)}, NO_NUMBER_OF_BLOCKS, "NUMBER_OF_BLOCKS parameter is missing.\n"},
        {Op::PLUS_WRITE_DATA, {u32(Tag::BLOCK_NUMBER, 4), raw(Tag::BLOCK_VALUE, std::string(20, '\1'))},
         BAD_BLOCK_VALUE, "BLOCK_VALUE parameter is not multiply to 16.\n"},
        {Op::PLUS_PROXIMITY_CHECK, {u32(Tag::NUMBER_OF_BLOCKS, 0)}, TOO_MANY_BLOCKS, nullptr},
        {Op::PLUS_PROXIMITY_CHECK, {u32(Tag::NUMBER_OF_BLOCKS, 8)}, TOO_MANY_BLOCKS, nullptr},
        {Op::PLUS_AUTH_KEY, {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::SEC_LEVEL_NUMBER, 3), raw(Tag::KEY_VALUE, PLUS_KEY + "x")},
         BAD_KEY_VALUE, "KEY_VALUE parameter is missing or invalid.\n"},
        {Op::PLUS_AUTH_KEY, {u32(Tag::BLOCK_NUMBER, 4), raw(Tag::KEY_VALUE, PLUS_KEY)}, NO_SECURITY_LEVEL,
         "SEC_LEVEL_NUMBER parameter is missing.\n"},
        {Op::PLUS_INCREMENT,
         {u32(Tag::BLOCK_NUMBER, 5), u32(Tag::MAKE_TRANSFER, 1), raw(Tag::BLOCK_VALUE, bytes({1, 0, 0, 0}))},
         NO_BLOCK_NUMBER, "DST_BLOCK_NUMBER parameter is missing.\n"},
        // Items shorter than the bytes used.
        {Op::PLUS_WRITE_PERSO, {u32(Tag::BLOCK_NUMBER, 0x4002), raw(Tag::BLOCK_VALUE, std::string(15, '\1'))},
         BAD_BLOCK_VALUE, nullptr},
        {Op::PLUS_WRITE_VALUE, {u32(Tag::BLOCK_NUMBER, 5), raw(Tag::BLOCK_VALUE, bytes({1, 0, 0}))}, BAD_BLOCK_VALUE,
         nullptr},
        {Op::PLUS_INCREMENT,
         {u32(Tag::BLOCK_NUMBER, 5), u32(Tag::MAKE_TRANSFER, 0), raw(Tag::BLOCK_VALUE, bytes({1, 0, 0}))},
         BAD_BLOCK_VALUE, nullptr},
        {Op::PLUS_DECREMENT,
         {u32(Tag::BLOCK_NUMBER, 5), u32(Tag::MAKE_TRANSFER, 0), raw(Tag::BLOCK_VALUE, bytes({1}))}, BAD_BLOCK_VALUE,
         nullptr},
        {Op::PLUS_AUTH_SAM,
         {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_NUMBER, 1), u32(Tag::SAM_SLOT_NUMBER, 1), u32(Tag::KEY_VERSION, 0)},
         NO_SECURITY_LEVEL, "SEC_LEVEL_NUMBER parameter is missing.\n"},
        {Op::PLUS_AUTH_SAM, {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_NUMBER, 1), u32(Tag::SAM_SLOT_NUMBER, 9)},
         WRONG_SAM_SLOT, "SAM Slot number is invalid.\n"},
        {Op::PLUS_RESTORE, {u32(Tag::BLOCK_NUMBER, 5)}, NO_MAKE_TRANSFER, nullptr},
    };
    for (const Case& c : cases) {
        t.log.lines.clear();
        EXPECT_EQ(request(t, c.op, c.items), c.status) << "operation " << c.op;
        if (c.line) {
            EXPECT_TRUE(t.log.has(c.line)) << "operation " << c.op << ": " << c.line;
        }
    }

    // 216 blocks pass the count check and reach the card (which refuses a
    // read across sectors it has not authenticated).
    ASSERT_TRUE(t.reader.resetField());
    // The earlier cases were refused requests; the card is started afresh so that the large read
    // runs in a valid session.
    ASSERT_TRUE(waitCard(t));
    ASSERT_TRUE(t.plus.authenticate(0x4002, PLUS_KEY, 3));
    t.log.lines.clear();
    std::string read;
    EXPECT_FALSE(t.plus.readData(4, 216, &read));
    // The status differs from the TOO_MANY_BLOCKS of 217 blocks, and the log line names the read
    // as the step that failed. Together they show that the count itself was accepted.
    EXPECT_EQ(t.plus.getLastError(), INVALID_PARAMETER);
    EXPECT_TRUE(t.log.has("rl_.plus_read() failed.\n"));
}

TEST(PlusOperations, ReadDataNeedsTheWholeAnswer)
{
    // The answer frame of a server that returns 2 blocks where 3 were asked.
    nolvextest::ScriptedTransport answerSide;
    // A second packet object plays the server: it builds a well-formed answer with its own
    // framing, and the scripted transport keeps the frame. The test so needs no hand-written
    // packet bytes.
    CProtocolExt answer(answerSide);
    answer.clearPacket();
    answer.addToPacket(Tag::STATUS, uint32_t(OK));
    answer.addToPacketBuf(Tag::BLOCK_VALUE, std::string(32, '\7'));
    ASSERT_TRUE(answer.sendPacket());

    nolvextest::ScriptedTransport transport;
    // The frame recorded on the answering side is what the client will now receive.
    transport.script(answerSide.sent[0]);
    CProtocolExt packet(transport);
    CMifarePlus plus(packet);
    std::string data;
    // Three blocks are 48 bytes, and the answer holds 32. The status in it is OK, so the client
    // must compare the length itself; otherwise the caller would get two blocks and believe them
    // to be three.
    EXPECT_FALSE(plus.readData(4, 3, &data));
    EXPECT_EQ(plus.getLastError(), MISSING_RESULT);
}

// ---- card keys held by the SAM -------------------------------------------------------

namespace {

// Must equal the hex key of entry 02 in samScenario(), against which the SAM checks the host.
const std::string HOST_KEY = bytes({0x7F, 0x3A, 0x9C, 0x51, 0xE2, 0x0B, 0x64, 0xD8, 0xA1, 0x5C, 0x37, 0xF0, 0x9E, 0x2B,
                                    0x4D, 0x6A});
const char* ULC_KEY = "49454D4B41455242214E4143554F5946";

// A SAM with the production host key in entry 2, the Plus key in entry
// 0x20 and the Ultralight C key in entry 0x21, in slot 1.
std::string samScenario(const testsupport::TempDir& dir, const std::string& card)
{
    // Writes the key file first and then returns a scenario that names it by path. The directory
    // must therefore outlive the loading of the scenario, which the callers ensure by declaring it
    // before the terminal.
    dir.write("cards.sam", std::string("entry 02 aes128 0 7F3A9C51E20B64D8A15C37F09E2B4D6A lockunlock\n") +
                               "entry 20 aes128 0 " + PLUS_KEY_HEX + "\n" + "entry 21 iso3des 0 " + ULC_KEY + "\n");
    return R"({"boardType": 1, "chipKind": 1, "cards": [)" + card + R"(], "slots": {"1": ")" + dir.file("cards.sam") +
           R"("}})";
}

// Leaves the SAM in slot 1 authenticated for the host. The client object here is a temporary one:
// the result lives in the server and the SAM, where later calls of other client classes find it. A
// failed ASSERT leaves this helper but not the calling test, which then goes on and fails later.
void hostAuthenticated(Local& t)
{
    CMifareSAM sam(t.packet);
    std::string atr;
    ASSERT_TRUE(sam.isSAMPresent(1, &atr)) << sam.getLastError();
    sam.setMasterKeyIndex(2);
    ASSERT_TRUE(sam.hostAuthOnClearKey(1, HOST_KEY)) << sam.getLastError();
}

} // namespace

TEST(SamKeys, PlusAndUltralightCAuthenticateThroughTheSam)
{
    // Shared by the two terminals below, which follow one another in their own scopes. The first
    // is gone before the second writes the key file again and loads it.
    testsupport::TempDir samDir;
    {
        Local t(samScenario(samDir, std::string(R"({"kind": "plus", "level": 3, "keys": {"4002": ")") + PLUS_KEY_HEX +
                                        R"("}})"));
        hostAuthenticated(t);
        ASSERT_TRUE(waitCard(t));
        CMifarePlus plus(t.packet);
        // The arguments are the key's address on the card, the SAM slot, the SAM key entry, the
        // key version and the security level. The key bytes themselves do not pass through the
        // client.
        ASSERT_TRUE(plus.authenticate(0x4002, 1, 0x20, 0, 3)) << plus.getLastError();
        std::string data(16, '\x5A');
        ASSERT_TRUE(plus.writeData(4, data)) << plus.getLastError();
        // Looks into the card model, so the block must have arrived there in the clear form and
        // not merely have been read back the way it was sent.
        EXPECT_EQ(t.rig->card<sim::MifarePlusCard>(0)->block(4)[0], 0x5A);
        std::string read;
        ASSERT_TRUE(plus.readData(4, 1, &read)) << plus.getLastError();
        EXPECT_EQ(read, data);
    }
    {
        Local t(samScenario(samDir, std::string(R"({"kind": "ultralight-c", "key": ")") + ULC_KEY + R"("})"));
        hostAuthenticated(t);
        ASSERT_TRUE(waitCard(t));
        CMifareUltralight ul(t.packet);
        // Slot 1, entry 0x21, version 0: the entry that holds this card's 3DES key.
        EXPECT_TRUE(ul.authenticate(1, 0x21, 0)) << ul.getLastError();
        ASSERT_TRUE(t.reader.resetField());
        ASSERT_TRUE(waitCard(t));
        EXPECT_FALSE(ul.authenticate(1, 0x20, 0)); // an AES entry
        EXPECT_TRUE(t.log.has("rl_.ultralight_c_auth() failed.\n"));
    }
}

// ---- an authenticated DESFire session over ISO 14443-4 -------------------------------

namespace {

// AES-128-CBC without padding, the independent side of the test.
std::string aesCbc(const std::string& key, const std::string& iv, const std::string& data, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL reads 16 bytes from both key and IV without knowing how long the strings are, so
    // callers must pass at least that many.
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
    // With padding off, the output is as long as the input, which has to be a multiple of 16. Each
    // whole block is already written by the update call, so no final call is needed. With padding
    // on, decryption would hold back the last block.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(data.size(), '\0');
    int n = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Moves the first byte to the end: 1, 2, 3 becomes 2, 3, 1. The string must not be empty, as
// substr(1) would throw.
std::string rotateLeft(const std::string& s)
{
    return s.substr(1) + s[0];
}

} // namespace

TEST(IsoLayers, AuthenticatedDesfireSessionWithTheTestsKey)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "desfire"}]})");
    auto* card = t.rig->card<sim::DESFireCard>(0);
    ASSERT_NE(card, nullptr);
    const std::string key = bytes({0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED,
                                   0xFE, 0x0F});
    // The key is set in the card model before the card is selected, so both sides know it without
    // a key change over the air. Application 0 is the card level, where an authentication without
    // selecting an application takes place.
    card->setKey(0, 0, {sim::DESFireCard::KeyType::AES, sim::Bytes(key.begin(), key.end())});
    ASSERT_TRUE(waitCard(t));
    CISOLayer4 layer4(t.packet);

    // The application list without a session: the status alone (none yet).
    std::string answer;
    ASSERT_TRUE(layer4.exchangeTPDU(bytes({0x6A}), &answer));
    EXPECT_EQ(answer, bytes({0x00}));

    // AES authentication with key 0 of the PICC.
    ASSERT_TRUE(layer4.exchangeTPDU(bytes({0xAA, 0x00}), &answer)) << layer4.getLastError();
    // One status byte and the card's random number RndB, encrypted as one block of 16 bytes.
    ASSERT_EQ(answer.size(), 17u);
    ASSERT_EQ(uint8_t(answer[0]), 0xAF);
    const std::string encRndB = answer.substr(1);
    const std::string zero(16, '\0');
    // The first step decrypts with an IV of zeros. From here on CBC is chained across the
    // messages: the IV of each step is the last cipher block that went over the air, in either
    // direction.
    const std::string rndB = aesCbc(key, zero, encRndB, false);
    const std::string rndA = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // The reply joins RndA and the rotated RndB, 32 bytes, and is encrypted with the card's own
    // cipher block as IV. The rotation shows the card that the test has decrypted RndB rather than
    // sent it back.
    const std::string token = aesCbc(key, encRndB, rndA + rotateLeft(rndB), true);
    ASSERT_TRUE(layer4.exchangeTPDU(std::string(1, '\xAF') + token, &answer)) << layer4.getLastError();
    ASSERT_EQ(answer.size(), 17u);
    ASSERT_EQ(uint8_t(answer[0]), 0x00);
    // The IV is the second and last block of the token, hence substr(16). The card proves its
    // knowledge of the key by returning RndA rotated by one byte.
    EXPECT_EQ(aesCbc(key, token.substr(16), answer.substr(1), false), rotateLeft(rndA));
    EXPECT_EQ(card->session().kind(), sim::desfire::AuthKind::AES);

    // The session goes on over the following blocks.
    ASSERT_TRUE(layer4.exchangeTPDU(bytes({0x6A}), &answer));
    // Only the status byte is compared here, not the whole answer as before the authentication,
    // because answers inside a session can carry a MAC.
    EXPECT_EQ(uint8_t(answer[0]), 0x00);
    EXPECT_EQ(card->session().kind(), sim::desfire::AuthKind::AES);
}

// ---- numbers beyond what the layer below takes ---------------------------------------

namespace {

// Every byte a request could change: the card's memory and the front end's
// EEPROM key slots.
std::vector<std::vector<uint8_t>> memory(Local& t)
{
    std::vector<std::vector<uint8_t>> m;
    // Copies each block into a plain vector, whatever container the model returns. The snapshot so
    // keeps the old contents when the card changes later, and blocks of different sizes fit in one
    // list.
    auto add = [&m](const auto& bytes) { m.emplace_back(bytes.begin(), bytes.end()); };
    // A branch runs only when the first card is of its type, so one function serves all the
    // terminals. Blocks or pages come first and the key slots follow: on a Classic 1K card with 64
    // blocks, entry 64 is key slot 0.
    if (auto* c = t.rig->card<sim::ClassicCard>(0))
        for (size_t i = 0; i < c->blockCount(); ++i)
            add(c->block(uint8_t(i)));
    if (auto* c = t.rig->card<sim::UltralightEV1Card>(0))
        for (size_t i = 0; i < c->pageCount(); ++i)
            add(c->page(uint8_t(i)));
    if (auto* c = t.rig->card<sim::MifarePlusCard>(0))
        for (uint16_t i = 0; i < 128; ++i)
            add(c->block(i));
    if (!t.rig->cards().empty() && t.rig->cards()[0].sri)
        for (int i = 0; i < 128; ++i)
            add(t.rig->cards()[0].sri->block(uint8_t(i)));
    // Key slots belong to the front end and not to the card, so they are added for each kind of
    // card. Without them a wrongly accepted STORE_CRYPTO1_KEY would go unnoticed.
    for (size_t i = 0; i < sim::Rc663::KEY_SLOTS; ++i)
        add(t.rig->rc663()->keySlot(i));
    return m;
}

// A terminal whose card is selected and, where it has keys, authenticated
// for blocks 4 to 7.
std::unique_ptr<Local> preparedTerminal(const std::string& kind)
{
    // The terminal is made on the heap and only its pointer is passed on, because its log sink has
    // captured the address of the LogLines inside it.
    if (kind == "classic") {
        auto t = std::make_unique<Local>(CLASSIC);
        t->rig->card<sim::ClassicCard>(0)->setSectorTrailer(1, CARD_KEY_A, {0x7F, 0x07, 0x88, 0x69}, CARD_KEY_B);
        EXPECT_TRUE(waitCard(*t, 0xFF, false));
        // This client object ends with the block, but the authentication does not: it is held by
        // the card and the reader side, and the raw requests of the test run under it.
        CMifareClassic classic(t->packet);
        EXPECT_TRUE(classic.authenticate(4, KEY_B, CMifareClassic::KEY_B)) << classic.getLastError();
        return t;
    }
    if (kind == "plus") {
        auto t = std::make_unique<Local>(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "plus", "level": 3,)"
                                         R"( "keys": {"4002": "000102030405060708090A0B0C0D0E0F"}}]})");
        EXPECT_TRUE(waitCard(*t));
        CMifarePlus plus(t->packet);
        EXPECT_TRUE(plus.authenticate(0x4002, PLUS_KEY, 3)) << plus.getLastError();
        return t;
    }
    if (kind == "ultralight") {
        auto t = std::make_unique<Local>(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "ultralight-ev1"}]})");
        EXPECT_TRUE(waitCard(*t));
        return t;
    }
    // Reached for "sri" and for a name not handled above, so a misspelt kind in a case would get
    // an SRI card.
    auto t = std::make_unique<Local>(
        R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "sri", "chipId": 7, "uid": "D0021A0000000001"}]})");
    EXPECT_TRUE(waitCard(*t, CARD_SRI));
    return t;
}

} // namespace

TEST(RequestNumbers, BeyondTheirLayerAreRefusedAndChangeNothing)
{
    const std::string block16(16, '\x5A'), value4 = bytes({9, 0, 0, 0});
    struct Case {
        const char* card;
        int op;
        // The cases rest on numbers that are harmless only if they are refused whole. Cut to 8
        // bits, 263 becomes 7, the trailer of the open sector with its keys, and key type 0x10B
        // becomes 11, a valid type. Key number 128 is different: nothing is cut, it is the first
        // one after 0 to 127.
        std::vector<Item> items;
        Status status;
    };
    // Each number, cut to the width below, would name a block, page or key
    // that exists (260 -> 4, 0x10005 -> 5, ...).
    const std::vector<Case> cases = {
        // MIFARE Classic: 8-bit blocks, keys A or B, EEPROM key pairs 0 to 127.
        {"classic", Op::CLASSIC_AUTH_KEY, {u32(Tag::BLOCK_NUMBER, 260), raw(Tag::KEY_VALUE, KEY_B), u32(Tag::KEY_TYPE, 11)},
         INVALID_PARAMETER},
        {"classic", Op::CLASSIC_AUTH_KEY, {u32(Tag::BLOCK_NUMBER, 4), raw(Tag::KEY_VALUE, KEY_B), u32(Tag::KEY_TYPE, 0x10B)},
         INVALID_PARAMETER},
        {"classic", Op::CLASSIC_WRITE_VALUE,
         {u32(Tag::BLOCK_NUMBER, 261), u32(Tag::CHECK_VALUE, 0), raw(Tag::BLOCK_VALUE, block16)}, INVALID_PARAMETER},
        {"classic", Op::CLASSIC_WRITE_VALUE,
         {u32(Tag::BLOCK_NUMBER, 263), u32(Tag::CHECK_VALUE, 0), raw(Tag::BLOCK_VALUE, block16)}, INVALID_PARAMETER},
        {"classic", Op::CLASSIC_READ_VALUE, {u32(Tag::BLOCK_NUMBER, 260), u32(Tag::CHECK_VALUE_READ, 0)},
         INVALID_PARAMETER},
        {"classic", Op::CLASSIC_INCREMENT,
         {u32(Tag::BLOCK_NUMBER, 5), u32(Tag::MAKE_TRANSFER, 1), u32(Tag::DST_BLOCK_NUMBER, 0x106),
          raw(Tag::BLOCK_VALUE, value4)},
         INVALID_PARAMETER},
        {"classic", Op::CLASSIC_RESTORE,
         {u32(Tag::BLOCK_NUMBER, 0x105), u32(Tag::MAKE_TRANSFER, 1), u32(Tag::DST_BLOCK_NUMBER, 6)}, INVALID_PARAMETER},
        {"classic", Op::CLASSIC_TRANSFER, {u32(Tag::BLOCK_NUMBER, 0x106)}, INVALID_PARAMETER},
        {"classic", Op::CLASSIC_AUTH_EEPROM,
         {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_TYPE, 10), u32(Tag::KEY_NUMBER, 0x10005)}, INVALID_PARAMETER},
        {"classic", Op::STORE_CRYPTO1_KEY, {u32(Tag::KEY_NUMBER, 0x10005), raw(Tag::KEY_VALUE, KEY_A + KEY_B)},
         INVALID_PARAMETER},
        {"classic", Op::STORE_CRYPTO1_KEY, {u32(Tag::KEY_NUMBER, 128), raw(Tag::KEY_VALUE, KEY_A + KEY_B)},
         INVALID_PARAMETER},
        {"classic", Op::CLASSIC_AUTH_SAM,
         {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_TYPE, 10), u32(Tag::SAM_SLOT_NUMBER, 0x101),
          u32(Tag::KEY_NUMBER, 1), u32(Tag::KEY_VERSION, 0)},
         WRONG_SAM_SLOT},
        {"classic", Op::CLASSIC_AUTH_SAM,
         {u32(Tag::BLOCK_NUMBER, 4), u32(Tag::KEY_TYPE, 10), u32(Tag::SAM_LOGICAL_CHANNEL, 0x7F),
          u32(Tag::SAM_SLOT_NUMBER, 1), u32(Tag::KEY_NUMBER, 1), u32(Tag::KEY_VERSION, 0)},
         INVALID_PARAMETER},
        // Ultralight: 8-bit pages.
        {"ultralight", Op::ULTRALIGHT_WRITE, {u32(Tag::BLOCK_NUMBER, 262), raw(Tag::BLOCK_VALUE, bytes({1, 2, 3, 4}))},
         INVALID_PARAMETER},
        {"ultralight", Op::ULTRALIGHT_READ, {u32(Tag::BLOCK_NUMBER, 0x104)}, INVALID_PARAMETER},
        {"ultralight", Op::ULTRALIGHT_AUTH_SAM,
         {u32(Tag::KEY_NUMBER, 0x121), u32(Tag::KEY_VERSION, 0), u32(Tag::SAM_SLOT_NUMBER, 1)}, INVALID_PARAMETER},
        // MIFARE Plus: 16-bit block addresses, security levels 1 to 3.
        {"plus", Op::PLUS_READ_DATA, {u32(Tag::BLOCK_NUMBER, 0x10004), u32(Tag::NUMBER_OF_BLOCKS, 1)},
         INVALID_PARAMETER},
        {"plus", Op::PLUS_WRITE_DATA, {u32(Tag::BLOCK_NUMBER, 0x10004), raw(Tag::BLOCK_VALUE, block16)},
         INVALID_PARAMETER},
        {"plus", Op::PLUS_WRITE_VALUE, {u32(Tag::BLOCK_NUMBER, 0x10005), raw(Tag::BLOCK_VALUE, value4)},
         INVALID_PARAMETER},
        {"plus", Op::PLUS_INCREMENT,
         {u32(Tag::BLOCK_NUMBER, 5), u32(Tag::MAKE_TRANSFER, 1), u32(Tag::DST_BLOCK_NUMBER, 0x10006),
          raw(Tag::BLOCK_VALUE, value4)},
         INVALID_PARAMETER},
        {"plus", Op::PLUS_AUTH_KEY,
         {u32(Tag::BLOCK_NUMBER, 0x14002), u32(Tag::SEC_LEVEL_NUMBER, 3), raw(Tag::KEY_VALUE, PLUS_KEY)},
         INVALID_PARAMETER},
        {"plus", Op::PLUS_AUTH_KEY,
         {u32(Tag::BLOCK_NUMBER, 0x4002), u32(Tag::SEC_LEVEL_NUMBER, 0x103), raw(Tag::KEY_VALUE, PLUS_KEY)},
         INVALID_PARAMETER},
        {"plus", Op::PLUS_AUTH_SAM,
         {u32(Tag::BLOCK_NUMBER, 0x4002), u32(Tag::KEY_NUMBER, 0x120), u32(Tag::SAM_SLOT_NUMBER, 1),
          u32(Tag::SEC_LEVEL_NUMBER, 3), u32(Tag::KEY_VERSION, 0)},
         INVALID_PARAMETER},
        // ST tags: 8-bit blocks.
        {"sri", Op::SRI_WRITE_BLOCKS, {u32(Tag::BLOCK_NUMBER, 0x10A), raw(Tag::BLOCK_VALUE, bytes({1, 2, 3, 4}))},
         INVALID_PARAMETER},
        {"sri", Op::SRI_READ_BLOCKS, {u32(Tag::BLOCK_NUMBER, 0x10A), u32(Tag::NUMBER_OF_BLOCKS, 1)},
         INVALID_PARAMETER},
        // Raw frames: a 16-bit time-out, a bit count within the last byte.
        {"ultralight", Op::TRANSPARENT_EXCHANGE,
         {raw(Tag::TPDU, bytes({0x30, 0x04})), u32(Tag::BIT_COUNT, 16), u32(Tag::TX_CRC, 1), u32(Tag::RX_CRC, 1),
          u32(Tag::PARITY, 1), u32(Tag::TIMEOUT, 0x10014)},
         INVALID_PARAMETER},
        {"ultralight", Op::TRANSPARENT_EXCHANGE,
         {raw(Tag::TPDU, bytes({0x52})), u32(Tag::BIT_COUNT, 0x107), u32(Tag::TX_CRC, 0), u32(Tag::RX_CRC, 0),
          u32(Tag::PARITY, 1), u32(Tag::TIMEOUT, 10)},
         INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + ", operation " + std::to_string(c.op));
        // Each case gets its own terminal, so a change made by one cannot spoil or mask the result
        // of the next.
        const auto t = preparedTerminal(c.card);
        const auto before = memory(*t);
        // Selecting and authenticating put frames on air too, so the count and the memory snapshot
        // are taken after the preparation and just before the request.
        const size_t frames = t->rig->field().onAir().size();
        t->log.lines.clear();
        EXPECT_EQ(request(*t, c.op, c.items), c.status);
        EXPECT_EQ(t->rig->field().onAir().size(), frames) << "nothing goes on air";
        const auto after = memory(*t);
        // The loop below indexes both snapshots by the same number, so unequal sizes must end the
        // test first.
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i], before[i]) << "block, page or key slot " << i << " of the memory snapshot";
        // Searches within the lines, unlike has(), because the full wording depends on the item.
        // The second text is the one for a bad SAM slot.
        bool named = false;
        for (const auto& line : t->log.lines)
            named = named || line.find("out of range") != std::string::npos ||
                    line.find("SAM Slot number is invalid") != std::string::npos;
        EXPECT_TRUE(named) << "an error line names the refused item";
    }
}

TEST(RequestNumbers, RegistersBeyondEightBitsAreNotApplied)
{
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "ultralight-ev1"}]})");
    // Register 0x12C cut to 8 bits would be the transmit CRC register.
    EXPECT_EQ(request(t, Op::SET_TYPE_A_REGISTERS, {u32(Tag::REGISTER_ADDRESS, 0x12C), u32(Tag::REGISTER_VALUE, 0xA5)}),
              INVALID_PARAMETER);
    // Here the address fits but the value does not: 0x1A5 cut to 8 bits is 0xA5. If either request
    // were cut and accepted, the outcome would be the same pair, 0xA5 in register 0x2C.
    EXPECT_EQ(request(t, Op::SET_TYPE_A_REGISTERS, {u32(Tag::REGISTER_ADDRESS, 0x2C), u32(Tag::REGISTER_VALUE, 0x1A5)}),
              INVALID_PARAMETER);
    // From here the trace holds the writes of the card search and not those of the two requests.
    // Other values may go to register 0x2C; only the refused one is looked for.
    t.rig->rc663()->clearTrace();
    ASSERT_TRUE(waitCard(t));
    for (const auto& [reg, value] : t.rig->rc663()->writes())
        EXPECT_FALSE(reg == 0x2C && value == 0xA5);
}

TEST(RequestNumbers, OneWayOperationsIgnoreNumbersBeyondTheirWidth)
{
    Local t(RC663_EMPTY);
    ASSERT_TRUE(t.reader.powerOnField());
    // Sends without waiting for an answer, so true means only that the packet went out and not
    // that the server accepted it. That is why the test judges by the device events. Items go out
    // as numbers, and the isBytes flag is not looked at.
    auto oneWay = [&t](int op, std::vector<Item> items) {
        t.packet.clearPacket();
        t.packet.addOperationToPacket(uint8_t(op));
        for (const Item& i : items)
            t.packet.addToPacket(i.tag, i.value);
        return t.packet.sendPacket();
    };
    // Switching the field on may have left events of its own, which would disturb the search for
    // gpio lines.
    t.events.clear();
    // Cut to 16 bits, 0x10000 + 1000 is 1000 and 0x10000 + 40 is 40. A server that cut the numbers
    // would beep exactly as the event text searched for below says.
    ASSERT_TRUE(oneWay(Op::BEEP, {u32(Tag::BEEP_FREQUENCY, 0x10000 + 1000), u32(Tag::BEEP_DURATION, 40)}));
    ASSERT_TRUE(oneWay(Op::BEEP, {u32(Tag::BEEP_FREQUENCY, 1000), u32(Tag::BEEP_DURATION, 0x10000 + 40)}));
    ASSERT_TRUE(oneWay(Op::HIGHLIGHT_LEDS, {u32(Tag::LED_MASK, 0x1F0)}));
    EXPECT_EQ(t.events.count("buzzer.beep 1000 40"), 0u);
    for (const auto& e : t.events.events())
        EXPECT_EQ(e.find("gpio"), std::string::npos) << e;
    EXPECT_TRUE(oneWay(Op::BEEP, {u32(Tag::BEEP_FREQUENCY, 1000), u32(Tag::BEEP_DURATION, 40)}));
    // The same beep with valid numbers is recorded as soon as the send returns. This shows that
    // the zero count above was a refusal, not a late event or a wrong event text.
    EXPECT_EQ(t.events.count("buzzer.beep 1000 40"), 1u);
}

// ---- the SAM logical channel -------------------------------------------------------

TEST(SamChannel, RefusedBeyondThreeAndBackToZeroAfterUse)
{
    testsupport::TempDir samDir;
    Local t(samScenario(samDir, R"({"kind": "classic-1k", "uid": "A1B2C3D4"})"));
    auto* card = t.rig->card<sim::ClassicCard>(0);
    card->setSectorTrailer(1, CARD_KEY_A, {0x7F, 0x07, 0x88, 0x69}, CARD_KEY_B);
    sim::MifareSamAV2::KeyEntry entry;
    entry.set = uint16_t(sim::MifareSamAV2::KeyType::MIFARE);
    // One SAM entry holds both Classic keys: 6 bytes of key A, 6 bytes of key B and 4 bytes to
    // fill up the 16. The bytes must match the card keys set in the sector trailer above.
    entry.keys[0].value = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0, 0, 0, 0};
    t.rig->sam(1)->setKeyEntry(0x30, entry);
    hostAuthenticated(t);
    CMifareClassic classic(t.packet);
    // The class byte of the SAM command that last reached the SAM.
    auto lastClass = [&t] { return t.rig->sam(1)->log().empty() ? -1 : int(t.rig->sam(1)->log().back()[0]); };

    // A channel beyond the two bits of the class byte is refused before the
    // SAM is asked, and leaves the SAM usable.
    ASSERT_TRUE(waitCard(t, 0xFF, false));
    classic.setSAMLogicalChannel(0x7F);
    // Counted just before the call. 0x7F cut to two bits would be channel 3, so an unchanged count
    // shows that no command was sent on that channel either.
    const size_t commands = t.rig->sam(1)->log().size();
    EXPECT_FALSE(classic.authenticate(4, 1, 0x30, 0, CMifareClassic::KEY_B));
    EXPECT_EQ(classic.getLastError(), INVALID_PARAMETER);
    EXPECT_EQ(t.rig->sam(1)->log().size(), commands);
    // The channel stays in the client object until it is set again, so the refused value would
    // otherwise go into the next authentication too.
    classic.setSAMLogicalChannel(0);
    ASSERT_TRUE(waitCard(t, 0xFF, false));
    EXPECT_TRUE(classic.authenticate(4, 1, 0x30, 0, CMifareClassic::KEY_B)) << classic.getLastError();
    EXPECT_EQ(lastClass() & 0x03, 0);

    // Channel 2 holds the authentication and its block operations...
    classic.setSAMLogicalChannel(2);
    ASSERT_TRUE(waitCard(t, 0xFF, false));
    ASSERT_TRUE(classic.authenticate(4, 1, 0x30, 0, CMifareClassic::KEY_B)) << classic.getLastError();
    // Asks the SAM model directly, so the session must exist on channel 2 itself and not just in
    // the class byte of a command.
    EXPECT_TRUE(t.rig->sam(1)->classicAuthenticated(2));
    const std::string data(16, '\x3C');
    ASSERT_TRUE(classic.writeValue(5, data, false)) << classic.getLastError();
    EXPECT_EQ(card->block(5)[0], 0x3C);
    // The last command in the SAM's log now comes from the write and carries channel 2 as well.
    // The block operation so stays on the channel of its authentication.
    EXPECT_EQ(lastClass() & 0x03, 2);

    // ... and the next authentication asked on channel 0 runs there.
    classic.setSAMLogicalChannel(0);
    ASSERT_TRUE(waitCard(t, 0xFF, false));
    EXPECT_TRUE(classic.authenticate(4, 1, 0x30, 0, CMifareClassic::KEY_B)) << classic.getLastError();
    EXPECT_EQ(lastClass() & 0x03, 0);
}

// ---- requests that do not fit one packet --------------------------------------------------

TEST(ClientCalls, ARequestTooLargeToSendIsARejectedArgument)
{
    // The data alone is as large as a whole payload, so no room is left for the operation and the
    // item's own header.
    const std::string huge(CProtocol::MAX_PAYLOAD, '\x11');
    nolvextest::ScriptedTransport transport;
    CProtocolExt packet(transport);
    CISOLayer4 layer4(packet);
    CMifareSAM sam(packet);
    CMifarePlus plus(packet);
    CStmTag tag(packet);
    CMifareClassic classic(packet);
    std::string answer;
    struct Call {
        const char* name;
        std::function<bool()> run;
        std::function<Status()> lastError;
    };
    // The two shortened lengths are whole numbers of blocks, 4080 = 255 * 16 and 4088 = 1022 * 4,
    // so a check for incomplete blocks is not what refuses them. The lambdas refer to the objects
    // above and run while these are still alive.
    const Call calls[] = {
        {"exchangeTPDU", [&] { return layer4.exchangeTPDU(huge, &answer); }, [&] { return layer4.getLastError(); }},
        {"sendBytes", [&] { return sam.sendBytes(1, huge, &answer); }, [&] { return sam.getLastError(); }},
        {"writeData", [&] { return plus.writeData(4, huge.substr(0, 4080)); }, [&] { return plus.getLastError(); }},
        {"writeBlocks", [&] { return tag.writeBlocks(4, huge.substr(0, 4088)); }, [&] { return tag.getLastError(); }},
        {"authenticate", [&] { return classic.authenticate(4, huge, CMifareClassic::KEY_A); },
         [&] { return classic.getLastError(); }},
    };
    for (const Call& c : calls) {
        EXPECT_FALSE(c.run()) << c.name;
        // INVALID_ARGUMENT tells the caller that the request itself was at fault, and not the
        // connection or the card.
        EXPECT_EQ(c.lastError(), INVALID_ARGUMENT) << c.name;
    }
    // Checked once after all the calls: none of them may have sent even the beginning of its
    // request.
    EXPECT_TRUE(transport.sent.empty());
}
