// The reader and card-stack client classes against a scripted transport:
// argument checks, the request items they send and how they read answers.
#include <gtest/gtest.h>

#include "CCardStack.h"
#include "CReader.h"
#include "CardType.h"
#include "ScriptedTransport.h"

namespace {

using nolvextest::Bytes;
using nolvextest::ScriptedTransport;

// One answer frame with a status and further items.
struct Answer {
    // Takes the encoded frame in place of a real line. It must stand before packet, which is built
    // on it.
    ScriptedTransport encoder;
    nfc::CProtocolExt packet{encoder};

    explicit Answer(uint32_t status)
    {
        packet.clearPacket();
        packet.addToPacket(nfc::Tag::STATUS, status);
    }
    // Returns the object so that calls can be chained. Items keep the order of the calls, which
    // matters where types and UIDs are matched by position.
    Answer& add(uint8_t tag, uint32_t value)
    {
        packet.addToPacket(tag, value);
        return *this;
    }
    // A literal passed here ends at its first zero byte, so data with zeros needs a string built
    // with a length.
    Answer& add(uint8_t tag, const std::string& bytes)
    {
        packet.addToPacketBuf(tag, bytes);
        return *this;
    }
    // Sends the packet into the encoder and hands back the bytes recorded last.
    Bytes frame()
    {
        packet.sendPacket();
        return encoder.sent.back();
    }
};

// The items of a sent request frame, decoded by a second packet object.
struct Request {
    ScriptedTransport replay;
    nfc::CProtocolExt packet{replay};

    explicit Request(const Bytes& frame)
    {
        replay.script(frame);
        // Requests carry no status item, so none is asked for; with a status pointer the receive
        // would fail with NO_STATUS.
        EXPECT_TRUE(packet.recvPacket(nullptr, 0));
    }
    uint8_t operation() const
    {
        // A lookup that sets nothing leaves 0xFF, which none of the tests expects as an operation.
        uint8_t op = 0xFF;
        packet.loadOperationFromPacket(&op);
        return op;
    }
    uint32_t value(uint8_t tag) const
    {
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(packet.loadFromPacket(tag, &v)) << "item " << int(tag);
        return v;
    }
};

// Built anew for each test. transport comes before packet because packet is built on it.
struct Client : ::testing::Test {
    ScriptedTransport transport;
    nfc::CProtocolExt packet{transport};
};

} // namespace

TEST(CardType, FromSakFollowsTheSakTable)
{
    // The types combine like bits: 0x28 gives 5 = 4 + 1, 0x38 gives 9 = 8 + 1 and 0x30 gives 17 =
    // 16 + 1.
    const std::pair<uint8_t, uint32_t> table[] = {
        {0x00, 64}, {0x08, 4}, {0x09, 128}, {0x18, 8},  {0x10, 16}, {0x11, 32}, {0x20, 1}, {0x28, 5},
        // Compliance bit with the UID-incomplete bit does not count.
        {0x24, 1},  {0x2C, 4}, {0x38, 9},   {0x30, 17}, {0x19, 8},
    };
    for (const auto& [sak, type] : table)
        EXPECT_EQ(nfc::cardTypeFromSak(sak), type) << "SAK " << int(sak);
}

TEST_F(Client, RejectedArgumentsSendNothing)
{
    {
        // The inner block ends the reader's life before the checks below, which look at what its
        // destructor sent.
        nfc::CReader reader(packet);
        // Durations 0 and 10001 lie just outside the range; 10000 is accepted further down.
        for (auto [frequency, duration] : {std::pair<uint16_t, uint16_t>{1000, 0}, {1000, 10001}, {0, 100}}) {
            EXPECT_FALSE(reader.beep(frequency, duration));
            EXPECT_EQ(reader.getLastError(), nfc::INVALID_ARGUMENT);
        }
        std::string uid, ats;
        uint32_t type = 0;
        // The ATS output may not be null, even though an answer without an ATS is accepted.
        EXPECT_FALSE(reader.waitCard(0xFF, &uid, nullptr, &type, 100, false));
        EXPECT_FALSE(reader.getReaderFWVersion(nullptr));
        uint32_t c = 0;
        EXPECT_FALSE(reader.getStatistics(&c, &c, &c, &c, &c, &c, nullptr));
        EXPECT_EQ(reader.getLastError(), nfc::INVALID_ARGUMENT);
        EXPECT_TRUE(transport.sent.empty());

        // No answer is scripted and beep still returns true, so its result does not depend on one.
        EXPECT_TRUE(reader.beep(1000, 10000));
        ASSERT_EQ(transport.sent.size(), 1u);
        Request beep(transport.sent[0]);
        EXPECT_EQ(beep.operation(), 3);
        EXPECT_EQ(beep.value(nfc::Tag::BEEP_FREQUENCY), 1000u);
        EXPECT_EQ(beep.value(nfc::Tag::BEEP_DURATION), 10000u);
    }
    // The destructor switches the field off (operation 7).
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(Request(transport.sent[1]).operation(), 7);
}

TEST_F(Client, WaitCardSendsItsItemsAndReadsTheCard)
{
    nfc::CReader reader(packet);
    reader.setPollIntensivity(40);
    transport.script(Answer(nfc::OK).add(nfc::Tag::CARD_TYPE, 5).add(nfc::Tag::CARD_UID, "\x04\x11\x22\x33").frame());
    // The old text shows later whether the ATS output was written.
    std::string uid, ats = "old";
    uint32_t type = 0;
    ASSERT_TRUE(reader.waitCard(0x0F, &uid, &ats, &type, 1200, true));
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(uid, std::string("\x04\x11\x22\x33"));
    EXPECT_EQ(ats, "old"); // no ATS item: not an error
    Request sent(transport.sent.at(0));
    EXPECT_EQ(sent.operation(), 1);
    EXPECT_EQ(sent.value(nfc::Tag::TIMEOUT), 1200u);
    EXPECT_EQ(sent.value(nfc::Tag::CARD_TYPE), 0x0Fu);
    EXPECT_EQ(sent.value(nfc::Tag::ISO4_PRIOR), 1u);
    EXPECT_EQ(sent.value(nfc::Tag::POLL_DUTY), 40u);
    EXPECT_EQ(transport.timeouts.back(), 1700u); // the wait's time-out plus 500 ms

    // A layer-3 card type leaves the ATS alone even when one is sent; a
    // missing UID is a missing result.
    transport.script(Answer(nfc::OK).add(nfc::Tag::CARD_TYPE, 4).add(nfc::Tag::ANSWER, "\x01").frame());
    EXPECT_FALSE(reader.checkCard(100, &uid, &ats, &type));
    EXPECT_EQ(reader.getLastError(), nfc::MISSING_RESULT);
    EXPECT_EQ(ats, "old");

    transport.script(Answer(nfc::NO_CARD).frame());
    EXPECT_FALSE(reader.checkCard(100, &uid, &ats, &type));
    EXPECT_EQ(reader.getLastError(), nfc::NO_CARD);

    // Nothing answers: the packet object's receive failure comes first.
    EXPECT_FALSE(reader.checkCard(100, &uid, &ats, &type));
    // With no status received, the caller gets the packet object's error and not MISSING_RESULT.
    EXPECT_EQ(reader.getLastError(), nfc::RECEIVE_ERROR);
}

TEST_F(Client, ReceiveTimeOutsOfTheCalls)
{
    nfc::CReader reader(packet);
    transport.script(Answer(nfc::OK).frame());
    EXPECT_TRUE(reader.checkHardware());
    // 5000 ms of its own plus the 500 ms that recvPacket adds.
    EXPECT_EQ(transport.timeouts.back(), 5500u);
    transport.script(Answer(nfc::OK).frame());
    EXPECT_TRUE(reader.deactivateCard(2000));
    EXPECT_EQ(transport.timeouts.back(), 2500u);
    transport.script(Answer(nfc::OK).frame());
    EXPECT_TRUE(reader.lowPowerCardDetection(3000));
    // The 3000 ms are not part of the receive time-out here, unlike in deactivateCard; what
    // remains is the added 500 ms.
    EXPECT_EQ(transport.timeouts.back(), 500u);
}

TEST_F(Client, PendingWaitReturnsInProgressAtOnce)
{
    nfc::CReader reader(packet);
    std::string uid, ats;
    uint32_t type = 0;
    // With the largest time-out the call sends its request and returns without waiting for the
    // card.
    EXPECT_FALSE(reader.waitCard(0xFF, &uid, &ats, &type, 0xFFFFFFFF, false));
    EXPECT_EQ(reader.getLastError(), nfc::IN_PROGRESS);
    EXPECT_EQ(transport.sent.size(), 1u);
    EXPECT_TRUE(transport.timeouts.empty()); // no receive was tried
}

TEST_F(Client, WaitCardsNeedsMatchingListsAndAppends)
{
    nfc::CCardStack stack(packet);
    // A card already in the list shows that waitCards appends.
    std::vector<nfc::CCardStack::Card> cards{{"keep", 4}};
    // Types and UIDs are separate items, paired by their order: the first type belongs to the
    // first UID.
    transport.script(Answer(nfc::OK)
                         .add(nfc::Tag::CARD_TYPE, 4)
                         .add(nfc::Tag::CARD_UID, "\x01\x02\x03\x04")
                         .add(nfc::Tag::CARD_TYPE, 2)
                         .add(nfc::Tag::CARD_UID, "\x05\x06\x07\x08")
                         .frame());
    ASSERT_TRUE(stack.waitCards(300, &cards));
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[1].uid, std::string("\x01\x02\x03\x04"));
    EXPECT_EQ(cards[2].type, 2u);
    // The 300 ms travel in the request, so the far side does the waiting.
    EXPECT_EQ(Request(transport.sent.at(0)).value(nfc::Tag::TIMEOUT), 300u);
    EXPECT_EQ(transport.timeouts.back(), 500u); // the client itself waits no longer than 0 ms

    // One type and no UID: the lists differ in length, so the call fails and must leave cards as
    // it was.
    transport.script(Answer(nfc::OK).add(nfc::Tag::CARD_TYPE, 4).frame());
    EXPECT_FALSE(stack.waitCards(300, &cards));
    EXPECT_EQ(stack.getLastError(), nfc::MISSING_RESULT);
    EXPECT_EQ(cards.size(), 3u);
}
