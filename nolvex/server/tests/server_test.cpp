// The operation server through the in-process transport on the terminal
// rig: the request cycle, reader control, card detection and the card
// search from CReader::waitCard down to the RC663 model.
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "CCardStack.h"
#include "RigScenarios.h"
#include "ServerRig.h"
#include "desfire/DESFireCard.h"

using namespace nfc;
using servertest::ask;
using servertest::RC663_DESFIRE;
using servertest::RC663_EMPTY;
using servertest::Local;
using sim::Bytes;

namespace {

// The full ATS as the reader reports it, length byte first: 0x06 counts all six bytes, itself
// included.
const Bytes DESFIRE_ATS = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};

// Turns raw bytes into a string of the same length, so that UIDs and ATS values with zero bytes
// still compare in full.
std::string text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// A DESFire answering select with SAK 0x28: Classic 1K and ISO 14443-4.
class ClassicWithLayer4 : public sim::DESFireCard {
public:
    // Type results in these tests add up: 1 for a layer 4 card and 4 for Classic 1K, so this card
    // is expected as type 5.
    uint8_t sak() const override { return 0x28; }
};

// What a search reports. A test may preset ats to a marker such as "none" to show that a search
// without an ATS leaves the string alone.
struct Found {
    std::string uid;
    std::string ats;
    uint32_t type = 0;
};

// With priority true a layer 4 card is also activated, which yields its ATS; with false the search
// stops at layer 3.
bool waitCard(const CReader& reader, uint32_t wanted, Found* found, uint32_t timeoutMs = 300, bool priority = true)
{
    return reader.waitCard(wanted, &found->uid, &found->ats, &found->type, timeoutMs, priority);
}

// Counts the low power detection commands in the chip's trace. The trace builds up over calls, so
// a test clears it before the run it wants to count.
size_t lpcdRuns(sim::Rc663& chip)
{
    const auto commands = chip.commands();
    return size_t(std::count_if(commands.begin(), commands.end(),
                                [](const auto& c) { return c.code == sim::Rc663::CMD_LPCD; }));
}

} // namespace

// ---- request cycle ----------------------------------------------------------

TEST(Server, RequestErrorsAndOperationsWithoutHandler)
{
    Local t(RC663_EMPTY);
    // The request carries a TIMEOUT tag and no operation code, which has to be refused before a
    // handler is looked up.
    EXPECT_EQ(ask(t.packet, -1, [](CProtocolExt& p) { p.addToPacket(Tag::TIMEOUT, 5u); }), INVALID_PARAMETER);
    EXPECT_TRUE(t.log.has("No 'Operation' tag is found in packet"));
    for (int code : {60, 255, 5, 38})
        EXPECT_EQ(ask(t.packet, code), UNSUPPORTED_OPERATION) << code;
    // Code 49 alone is answered like any request.
    EXPECT_EQ(ask(t.packet, 49), CANCELLED);
}

// The process outlives a failed start-up, so the failure must not stick: the same transport and
// packet first meet a platform with no front end, then one with a chip, and the second request has
// to start the hardware afresh.
TEST(Server, FailedStartUpAnswers63AndIsTriedAgain)
{
    CTransportLocal transport;
    CProtocolExt packet(transport);
    {
        // This capture lives just for the failing request; the Terminal created after the block
        // has a log of its own.
        facadetest::LogLines log;
        EXPECT_EQ(ask(packet, 0), HARDWARE_ERROR); // no front end behind the platform
        EXPECT_TRUE(log.has("Can't initialize reader chip"));
    }
    servertest::Terminal terminal(RC663_EMPTY);
    EXPECT_EQ(ask(packet, 0), OK);
    EXPECT_TRUE(terminal.log.has("Hardware is OK"));
}

TEST(Server, VersionAndChecksumOfTheServerProgram)
{
    Local t(RC663_EMPTY);
    std::string version;
    ASSERT_TRUE(t.reader.getReaderFWVersion(&version));
    // The answer includes the terminating NUL: eight characters plus one make 9. The explicit
    // length keeps the NUL, which a plain literal would drop.
    EXPECT_EQ(version, std::string("1.2.2392\0", 9));

    // The content spans more than 64 KiB, and the i / 251 term shifts the pattern, which i * 7
    // alone would repeat every 256 bytes. A piece read twice or left out therefore shows up in the
    // CRC.
    std::string program(70000, '\0');
    for (size_t i = 0; i < program.size(); ++i)
        program[i] = char(i * 7 + i / 251);
    t.dir.write("orsine", program);
    std::string mapped = t.dir.file("orsine");
    // The hook redirects the server program's path alone and passes other paths through. It
    // captures mapped by reference, so assigning to mapped later changes the target without a new
    // hook.
    platform::ScopedHook<std::function<std::string(const std::string&)>> files{
        platform::hooks().filePath, [&](const std::string& p) { return p == NOLVEX_SERVER_PROGRAM ? mapped : p; }};
    // Eight hex digits and the terminating NUL. The comparison below takes all 9 bytes, because
    // the answer carries the NUL too.
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08X",
                  unsigned(crc32(0, reinterpret_cast<const Bytef*>(program.data()), uInt(program.size()))));
    std::string checksum;
    ASSERT_TRUE(t.reader.getReaderFWChecksum(&checksum));
    EXPECT_EQ(checksum, std::string(expected, 9));

    // With no program file to read, the call still succeeds and the checksum is an empty text,
    // that is, the NUL by itself.
    mapped = t.dir.file("absent");
    ASSERT_TRUE(t.reader.getReaderFWChecksum(&checksum));
    EXPECT_EQ(checksum, std::string(1, '\0'));
}

TEST(Server, OneWayOperationsLeaveNoAnswer)
{
    Local t(R"({"boardType": 7, "chipKind": 1})");
    // Start-up may drive lines of its own, so it runs first and its events are cleared; what is
    // recorded afterwards comes from highlightLeds.
    ASSERT_EQ(ask(t.packet, 0), OK); // hardware started
    t.events.clear();
    EXPECT_TRUE(t.reader.highlightLeds(0xF0));
    EXPECT_FALSE(t.events.events().empty()); // the board's LED lines were driven
    uint8_t byte = 0;
    // Nothing may be left in the transport: a stray answer here would be taken for the reply to
    // the next request.
    EXPECT_EQ(t.transport.recv(&byte, 1), 0u);
    // A client waiting for an answer to a one-way operation fails at once.
    EXPECT_EQ(ask(t.packet, 4, [](CProtocolExt& p) { p.addToPacket(Tag::LED_MASK, 0u); }), RECEIVE_ERROR);
}

// Setting a device path makes the next request start the hardware again, whether the previous
// start succeeded or failed.
TEST(Server, NewDevicePathRestartsTheHardware)
{
    Local t(RC663_EMPTY);
    ASSERT_EQ(ask(t.packet, 0), OK);
    // Drops the first start's "Hardware is OK", so that the count of 1 at the end belongs to the
    // last start.
    t.log.lines.clear();
    // A server for a serial line that is absent: its own start-up fails.
    ASSERT_TRUE(t.transport.setMifareDevice(t.dir.file("no-such-tty")));
    EXPECT_EQ(ask(t.packet, 0), HARDWARE_ERROR);
    EXPECT_TRUE(t.log.has("Can't initialize reader chip"));
    ASSERT_TRUE(t.transport.setMifareDevice(""));
    EXPECT_EQ(ask(t.packet, 0), OK);
    EXPECT_EQ(t.log.count("Hardware is OK"), 1u);
}

// ---- reader control ---------------------------------------------------------

TEST(ReaderControl, BeepReachesTheBuzzer)
{
    // 10000 is the longest duration accepted. 10001 is refused as a whole, not shortened to the
    // limit.
    Local t(RC663_EMPTY);
    EXPECT_FALSE(t.reader.beep(1000, 10001));
    EXPECT_TRUE(t.reader.beep(1000, 10000));
    EXPECT_EQ(t.eventCount("buzzer.beep 1000 10000"), 1u);
}

// The table fits one attempt per 10 units of time, held between 1 and 500: 3 / 10 gives 0 and is
// raised to 1, 30 gives 3, and 9000 would give 900 but stops at 500.
TEST(ReaderControl, LowPowerDetectionClampsItsTime)
{
    Local t(RC663_EMPTY);
    sim::Rc663& chip = *t.rig->rc663();
    ASSERT_EQ(ask(t.packet, 0), OK);
    const std::pair<uint32_t, size_t> runs[] = {{3, 1}, {30, 3}, {9000, 500}};
    for (auto [time, attempts] : runs) {
        chip.clearTrace();
        EXPECT_FALSE(t.reader.lowPowerCardDetection(uint16_t(time)));
        EXPECT_EQ(t.reader.getLastError(), NO_CARD);
        EXPECT_EQ(lpcdRuns(chip), attempts) << time;
    }
    // With a card present the first attempt ends the detection, although a time of 9000 would
    // allow 500.
    sim::DESFireCard card;
    t.rig->field().add(card);
    chip.clearTrace();
    EXPECT_TRUE(t.reader.lowPowerCardDetection(9000));
    EXPECT_EQ(lpcdRuns(chip), 1u);
}

// Key number n fills two neighbouring slots, key A in 2n and key B in 2n + 1, so number 3 lands in
// slots 6 and 7. The value must hold both keys, 6 + 6 = 12 bytes.
TEST(ReaderControl, Crypto1KeysGoToTheChipsKeySlots)
{
    Local t(RC663_EMPTY);
    const std::string keyA = "\xA0\xA1\xA2\xA3\xA4\xA5", keyB = "\xB0\xB1\xB2\xB3\xB4\xB5";
    // Eleven bytes, one short of the two keys.
    EXPECT_FALSE(t.reader.storeCrypto1Key(3, (keyA + keyB).substr(0, 11)));
    EXPECT_EQ(t.reader.getLastError(), INVALID_PARAMETER);
    EXPECT_TRUE(t.log.has("KEY_VALID parameter has invalid length.\n"));
    // Each of these two requests lacks one tag, and the error tells which: first the key value,
    // then the key number.
    EXPECT_EQ(ask(t.packet, 40, [](CProtocolExt& p) { p.addToPacket(Tag::KEY_NUMBER, 1u); }), BAD_KEY_VALUE);
    EXPECT_EQ(ask(t.packet, 40, [](CProtocolExt& p) { p.addToPacketBuf(Tag::KEY_VALUE, "123456789012"); }),
              NO_KEY_NUMBER);

    ASSERT_TRUE(t.reader.storeCrypto1Key(3, keyA + keyB));
    const auto slotA = t.rig->rc663()->keySlot(6), slotB = t.rig->rc663()->keySlot(7);
    EXPECT_EQ(std::string(slotA.begin(), slotA.end()), keyA);
    EXPECT_EQ(std::string(slotB.begin(), slotB.end()), keyB);

    // The same valid call on the other chip kind is refused with an error of its own, not as a bad
    // parameter.
    Local as3911(R"({"chipKind": 2})");
    EXPECT_FALSE(as3911.reader.storeCrypto1Key(3, keyA + keyB));
    EXPECT_EQ(as3911.reader.getLastError(), NOT_SUPPORTED_BY_CHIP);
}

TEST(ReaderControl, HardwareCheckStatisticsAndReboot)
{
    Local t(RC663_EMPTY);
    EXPECT_TRUE(t.reader.checkHardware());
    // The check has to probe the chip on each call. A result remembered from the successful check
    // above would hide this change, and also the recovery after it.
    t.rig->rc663()->setVersion(0x00); // the probe no longer recognises the chip
    EXPECT_FALSE(t.reader.checkHardware());
    EXPECT_EQ(t.reader.getLastError(), CHIP_NOT_ANSWERING);
    t.rig->rc663()->setVersion(0x18);
    EXPECT_TRUE(t.reader.checkHardware());

    // Distinct starting values reveal a write to any of the seven outputs; a refused call must
    // leave them as they were.
    uint32_t counters[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_FALSE(t.reader.getStatistics(&counters[0], &counters[1], &counters[2], &counters[3], &counters[4],
                                        &counters[5], &counters[6]));
    EXPECT_EQ(t.reader.getLastError(), UNSUPPORTED_OPERATION);
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(counters[i], i + 1);

    EXPECT_TRUE(t.reader.reboot());
    EXPECT_TRUE(t.log.has("Rebooting..."));
    EXPECT_EQ(t.eventCount("posControl.reboot"), 1u);
}

TEST(ReaderControl, FieldFollowsTheCallsAndGoesOffWithTheReader)
{
    servertest::Terminal terminal(RC663_EMPTY);
    CTransportLocal transport;
    CProtocolExt packet(transport);
    // Reads the field state from the chip model itself, bit 0x08 of register 0x28, not from what
    // the reader reports.
    auto fieldOn = [&] { return (terminal.rig->rc663()->peek(0x28) & 0x08) != 0; };
    {
        // The reader lives in an inner block while the rig outlives it, so the check after the
        // block sees what destroying a reader with its field on does to the chip.
        CReader reader(packet);
        ASSERT_TRUE(reader.powerOnField());
        EXPECT_TRUE(fieldOn());
        ASSERT_TRUE(reader.powerOffField());
        EXPECT_FALSE(fieldOn());
        ASSERT_TRUE(reader.resetField());
        ASSERT_TRUE(reader.powerOnField());
        EXPECT_TRUE(fieldOn());
    }
    EXPECT_FALSE(fieldOn());
}

// ---- card detection ---------------------------------------------------------

TEST(CardDetection, SearchRoadFindsTheDesfireCard)
{
    Local t(RC663_DESFIRE);
    Found card;
    ASSERT_TRUE(waitCard(t.reader, 0xFF, &card, 1000)) << t.reader.getLastError();
    EXPECT_EQ(card.type, 1u);
    EXPECT_EQ(card.uid, text(t.rig->cards()[0].model->uid()));
    EXPECT_EQ(card.ats, text(DESFIRE_ATS));
    // Field on, a type A wake-up, selection and RATS went over the air.
    EXPECT_TRUE(t.rig->rc663()->peek(0x28) & 0x08);
    const auto& air = t.rig->field().onAir();
    // Looks for a frame by its first byte. Empty frames are skipped before f[0] is read.
    auto sent = [&](uint8_t first) {
        return std::any_of(air.begin(), air.end(), [&](const Bytes& f) { return !f.empty() && f[0] == first; });
    };
    EXPECT_TRUE(sent(0x52));       // WUPA
    EXPECT_TRUE(sent(0x93));       // select, cascade level 1
    EXPECT_TRUE(sent(0xE0));       // RATS
}

// In process there is no second thread of control: the server has already answered when the send
// returns. waitCard still reports IN_PROGRESS, and checkCard collects the waiting answer with a
// timeout of 0.
TEST(CardDetection, PendingWaitInProcessIsAnsweredWithinTheSend)
{
    Local t(RC663_DESFIRE);
    Found card;
    EXPECT_FALSE(waitCard(t.reader, 0xFF, &card, CReader::WAIT_PENDING));
    EXPECT_EQ(t.reader.getLastError(), IN_PROGRESS);
    ASSERT_TRUE(t.reader.checkCard(0, &card.uid, &card.ats, &card.type));
    EXPECT_EQ(card.type, 1u);
    EXPECT_EQ(card.ats, text(DESFIRE_ATS));
}

TEST(CardDetection, CardKindsAndWantedTypes)
{
    {
        Local t(RC663_DESFIRE);
        Found card;
        // A card that is present but of another type gets its own error, distinct from NO_CARD.
        EXPECT_FALSE(waitCard(t.reader, CARD_CLASSIC_1K, &card));
        EXPECT_EQ(t.reader.getLastError(), CARD_TYPE_NOT_REQUESTED);
        EXPECT_TRUE(t.log.has("Not requested card type.\n"));
        // The two values just outside the range 1 to 100. The setter reports nothing; the refusal
        // comes with the next search.
        for (uint32_t duty : {0u, 101u}) {
            t.reader.setPollIntensivity(duty);
            EXPECT_FALSE(waitCard(t.reader, 0xFF, &card));
            EXPECT_EQ(t.reader.getLastError(), INVALID_PARAMETER) << duty;
        }
        t.reader.setPollIntensivity(50);
        EXPECT_TRUE(waitCard(t.reader, 0xFF, &card));
    }
    {
        ClassicWithLayer4 model;
        Local t(RC663_EMPTY);
        t.rig->field().add(model);
        // The marker "none" survives a search that stops at layer 3, because no ATS was received
        // there.
        Found layer3{"", "none"}, layer4;
        ASSERT_TRUE(waitCard(t.reader, 0xFF, &layer3, 300, false));
        EXPECT_EQ(layer3.type, 5u);
        EXPECT_EQ(layer3.ats, "none");
        ASSERT_TRUE(waitCard(t.reader, 0xFF, &layer4, 300, true));
        EXPECT_EQ(layer4.type, 5u);
        EXPECT_EQ(layer4.ats, text(DESFIRE_ATS));
    }
    {
        // A type B card reports its PUPI as the UID and has no ATS, so the marker stays even with
        // priority set.
        Local t(R"({"chipKind": 1, "cards": [{"kind": "type-b", "pupi": "A1B2C3D4"}]})");
        Found card{"", "none"};
        ASSERT_TRUE(waitCard(t.reader, 0xFF, &card)) << t.reader.getLastError();
        EXPECT_EQ(card.type, 2u);
        EXPECT_EQ(card.uid, "\xA1\xB2\xC3\xD4");
        EXPECT_EQ(card.ats, "none");
    }
    {
        Local t(R"({"chipKind": 1, "cards": [{"kind": "sri", "uid": "D0021A0011223344"}]})");
        Found card;
        EXPECT_FALSE(waitCard(t.reader, 0xFF, &card)); // without the SRI bit nothing is probed for it
        EXPECT_EQ(t.reader.getLastError(), NO_CARD);
        ASSERT_TRUE(waitCard(t.reader, CARD_SRI, &card)) << t.reader.getLastError();
        // 256 lies outside the mask 0xFF, which is why the first search could not ask for this
        // card.
        EXPECT_EQ(card.type, 256u);
        EXPECT_EQ(card.uid.size(), 8u);
    }
}

TEST(CardDetection, RemovalAndLayer4Activation)
{
    ClassicWithLayer4 model;
    Local t(RC663_EMPTY);
    t.rig->field().add(model);
    Found card;
    ASSERT_TRUE(waitCard(t.reader, 0xFF, &card, 300, false)); // left at layer 3
    std::string ats;
    // Activation continues from the layer 3 state that the wait left, without a new search, and
    // brings the ATS the wait did not fetch.
    ASSERT_TRUE(t.reader.activateLayer4(&ats));
    EXPECT_EQ(ats, text(DESFIRE_ATS));
    // deactivateCard succeeds once the card has left the field. While the card stays, the call
    // fails, and the code it gives is NO_CARD.
    EXPECT_FALSE(t.reader.deactivateCard(100));
    EXPECT_EQ(t.reader.getLastError(), NO_CARD); // still there
    t.rig->field().clear();
    EXPECT_TRUE(t.reader.deactivateCard(100)) << t.reader.getLastError();
}

TEST(CardStack, WaitActivateAndDeactivate)
{
    Local t(R"({"chipKind": 1, "cards": [{"kind": "classic-1k", "uid": "04A1B2C3"}, {"kind": "desfire"}]})");
    CCardStack stack(t.packet);
    // Nothing was activated since the process started.
    EXPECT_FALSE(stack.deactivateLastCard());
    EXPECT_EQ(stack.getLastError(), INVALID_PARAMETER);
    EXPECT_TRUE(t.log.has("No activated card\n"));
    // Activation picks from the cards captured by waitCards, so before the first wait there is
    // nothing to pick from. After it, an unknown UID gives CARD_NOT_IN_STACK instead.
    EXPECT_FALSE(stack.activateCard({"\x04\xA1\xB2\xC3", 4}, false));
    EXPECT_EQ(stack.getLastError(), NO_CAPTURED_CARDS);

    std::vector<CCardStack::Card> cards;
    ASSERT_TRUE(stack.waitCards(500, &cards)) << stack.getLastError();
    ASSERT_EQ(cards.size(), 2u);
    const auto desfireUid = text(t.rig->cards()[1].model->uid());
    // Looks cards up by UID, since the test does not rely on the order in which they are found.
    // Each result is checked against end() before it is used.
    auto find = [&](const std::string& uid) {
        return std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.uid == uid; });
    };
    ASSERT_NE(find("\x04\xA1\xB2\xC3"), cards.end());
    EXPECT_EQ(find("\x04\xA1\xB2\xC3")->type, 4u);
    ASSERT_NE(find(desfireUid), cards.end());
    EXPECT_EQ(find(desfireUid)->type, 1u);

    EXPECT_FALSE(stack.activateCard({"\x01\x02\x03\x04", 4}, false));
    EXPECT_EQ(stack.getLastError(), CARD_NOT_IN_STACK);
    ASSERT_TRUE(stack.activateCard(*find(desfireUid), true)) << stack.getLastError();
    ASSERT_TRUE(stack.activateCard(*find("\x04\xA1\xB2\xC3"), false)) << stack.getLastError();
    // One activated card is remembered. The Classic took the DESFire's place, so the first call
    // releases it and the second finds nothing left to release.
    EXPECT_TRUE(stack.deactivateLastCard());
    EXPECT_FALSE(stack.deactivateLastCard());
}

TEST(CardDetection, ACardRestingInTheFieldIsFoundByEverySearch)
{
    struct Case {
        const char* card;
        uint32_t wanted;
        uint32_t type;
    };
    // Layer-4 cards of both types are left activated by a search; the
    // others at layer 3 or selected.
    for (const Case c : {Case{"desfire", 0xFF, 1}, {"type-b", 0xFF, 2}, {"plus", 0xFF, 1},
                         {"classic-1k", 0xFF, 4}, {"ultralight-ev1", 0xFF, 64}, {"sri", CARD_SRI, 256}}) {
        SCOPED_TRACE(c.card);
        Local t(std::string(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": ")") + c.card + R"("}]})");
        // One mark per search, F for found with the right type. The whole string is compared at
        // the end, so a failure shows its pattern: "F-F-F-F-F-" would mean that every second
        // search misses.
        std::string seen;
        for (int search = 0; search < 10; ++search) {
            Found card;
            const bool found = waitCard(t.reader, c.wanted, &card, 300, false);
            seen += found && card.type == c.type ? 'F' : '-';
        }
        EXPECT_EQ(seen, "FFFFFFFFFF");
    }
}

TEST(CardStack, CardsLeftActivatedAreFoundByTheNextWait)
{
    Local t(R"({"chipKind": 1, "cards": [{"kind": "type-b"}, {"kind": "desfire"}]})");
    CCardStack stack(t.packet);
    // The first round starts with untouched cards. The later two meet cards in the state the
    // previous activations left them in, which is the case under test.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<CCardStack::Card> cards;
        ASSERT_TRUE(stack.waitCards(500, &cards)) << stack.getLastError();
        ASSERT_EQ(cards.size(), 2u);
        for (const auto& card : cards)
            ASSERT_TRUE(stack.activateCard(card, true)) << stack.getLastError();
    }
}
