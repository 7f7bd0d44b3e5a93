// The reader-library facade started from scenario files on the RC663 and
// AS3911B rigs, against the field's card models.
#include <set>

#include <gtest/gtest.h>

#include "FacadeRig.h"
#include "cards/ClassicCard.h"
#include "cards/MifarePlusCard.h"

using facadetest::Facade;
using namespace nfc;

namespace {

// Scenario JSON with neither cards nor slots: nothing answers a request, so probes on these rigs
// time out. Tests that must hold on both readers loop over this one and the AS3911 one.
const char* RC663_EMPTY = R"({"boardType": 1, "chipKind": 1})";
const char* AS3911_EMPTY = R"({"chipKind": 2})";

} // namespace

TEST(FacadeStartup, Rc663WiringSeedAndTypeASettings)
{
    // The library is started by the fixture's constructor, so started has to be asserted before
    // the layers are looked at. The later tests follow the same order.
    Facade f(R"({"chipKind": 1, "slots": {"0": ""}})");
    ASSERT_TRUE(f.started);
    EXPECT_TRUE(f.log.has("Hardware is OK"));
    EXPECT_EQ(f.lib.contactless_layer(), f.lib.rc663_layer());
    EXPECT_EQ(rlBlockIdOf(f.lib.rc663_layer()), 0x0201);
    EXPECT_EQ(rlBlockIdOf(f.lib.sam_bus()), 0x0110);
    EXPECT_EQ(rlBlockIdOf(f.lib.software_key_store()), 0xE201);
    EXPECT_EQ(rlBlockIdOf(f.lib.random_source()), 0xE401);
    EXPECT_EQ(f.lib.rc663_layer()->device, f.hardware->rc663());
    EXPECT_EQ(f.lib.rc663_layer()->cardType, CARD_TYPE_ISO14443A);
    // Start-up already applies the type A settings, as the card type above shows, yet must leave
    // the RF field off. Tests that talk to a card switch it on with field_on or field_reset.
    EXPECT_EQ(f.rig->rc663()->peek(sim::Rc663::REG_DRV_MODE) & 0x08, 0); // field off
    EXPECT_TRUE(f.lib.random_source()->instantiated);
    EXPECT_EQ(f.lib.technology(), TECH_A);
}

TEST(FacadeStartup, As3911WiringThroughTheCallbackBlock)
{
    Facade f(AS3911_EMPTY);
    ASSERT_TRUE(f.started);
    // With this chip the contactless layer is the callback block, and its context must point at
    // the hardware's AS3911 protocol object. A wrong context would send the callbacks to the wrong
    // object even if the block id were right.
    EXPECT_EQ(f.lib.contactless_layer(), f.lib.callback_layer());
    EXPECT_EQ(rlBlockIdOf(f.lib.callback_layer()), 0x02AB);
    EXPECT_EQ(f.lib.callback_layer()->context, f.hardware->as3911Protocol());
    EXPECT_TRUE(f.lib.random_source()->instantiated);
}

TEST(FacadeStartup, SeedMixesChipAndPlatformBytes)
{
    // Two start-ups with the same chip bytes, and with a silent chip, still
    // draw different numbers: the platform's bytes take part in the seed.
    auto firstDraw = [](bool silent) {
        Facade f(RC663_EMPTY);
        EXPECT_TRUE(f.started);
        // The buffer starts as zeros and is returned even when a draw fails, so two failed draws
        // would compare equal and the inequality checks below would catch them as well.
        std::array<uint8_t, 16> out{};
        if (silent) {
            f.rig->rc663()->setRandomSilent(true);
            // The fixture's library has already taken its seed while the chip answered. A second
            // library on the same hardware has to start up again, and that start-up is the one
            // that meets the silent chip.
            nfc::CReaderLib again;
            EXPECT_TRUE(again.init_for_rc663(f.hardware->rc663(), f.hardware.get()));
            EXPECT_EQ(random_get(again.random_source(), 16, out.data()), 0);
        } else {
            EXPECT_EQ(random_get(f.lib.random_source(), 16, out.data()), 0);
        }
        return out;
    };
    EXPECT_NE(firstDraw(false), firstDraw(false));
    EXPECT_NE(firstDraw(true), firstDraw(true));
}

TEST(FacadeStartup, FailingPlatformRandomFailsStartUp)
{
    for (const char* scenario : {RC663_EMPTY, AS3911_EMPTY}) {
        Facade f(scenario);
        ASSERT_TRUE(f.started);
        // The hook is set after the fixture has started, because the fixture's own start-up needs
        // working platform randomness too. The new library object then goes through a complete
        // start-up with the failure in place.
        platform::ScopedHook<bool> fails{platform::hooks().randomFails, true};
        nfc::CReaderLib again;
        const bool rc663 = f.hardware->chipKind() == CHardware::CHIP_RC663;
        // Each chip has its own init function with its own kind of device pointer, so the call is
        // chosen by the chip the hardware reports. Both have to refuse to start.
        EXPECT_FALSE(rc663 ? again.init_for_rc663(f.hardware->rc663(), f.hardware.get())
                           : again.init_for_as3911(f.hardware->as3911Protocol(), f.hardware.get()))
            << scenario;
    }
}

TEST(FacadeStartup, BrokenSettingsFileFailsStartUp)
{
    auto rig = std::make_unique<Facade>(RC663_EMPTY);
    testsupport::TempDir dir;
    facadetest::SettingsFile settings(dir, "{\n\"chipKind\": 1,\n}\n");
    CHardware hardware("");
    nfc::CReaderLib lib;
    // The log collector has to exist before startReaderLibrary runs, or the parse error would be
    // missed.
    facadetest::LogLines log;
    EXPECT_FALSE(nfc::startReaderLibrary(hardware, lib));
    ASSERT_FALSE(log.lines.empty());
    // rfind with position 0 compares at the start of the string, so this is a starts-with test. It
    // fixes the text up to the parse error and leaves the rest of the line open. Later tests use
    // the same form for log lines that end in a varying status.
    EXPECT_EQ(log.lines.back().rfind("Nolvex settings " + dir.file("nolvex.json") + ": line 3: does not parse", 0), 0u)
        << log.lines.back();
    EXPECT_EQ(hardware.activeChip(), nullptr); // nothing started on defaults
}

namespace {

// Frames on air equal to the bytes given.
size_t framesOnAir(sim::TerminalRig& rig, const sim::Bytes& frame)
{
    const auto& air = rig.field().onAir();
    return size_t(std::count(air.begin(), air.end(), frame));
}
// 0x52 is the one-byte wake-up request of type A, which halted cards answer as well as idle ones.
// One such frame stands for one type A probe, so counting them counts polling passes.
const sim::Bytes WUPA = {0x52};

// Field switched off (the RC663's standby bit set in its command register).
size_t fieldOffs(sim::TerminalRig& rig)
{
    size_t n = 0;
    for (const auto& [reg, value] : rig.rc663()->writes())
        n += reg == sim::Rc663::REG_COMMAND && (value & 0x40);
    return n;
}

// The chip stops answering: the platform's device is gone.
struct DeadChip {
    platform::ScopedHook<platform::MifareBackend*> hook{platform::hooks().mifare, nullptr};
};

const char* ONE_CLASSIC = R"({"chipKind": 1, "cards": [{"kind": "classic-1k", "uid": "A1B2C3D4"}]})";

} // namespace

TEST(FacadeField, FailureLinesAndResults)
{
    Facade f(RC663_EMPTY);
    ASSERT_TRUE(f.started);
    // The three calls succeed once before the chip is taken away. Without this, the failures below
    // could come from a rig that never worked.
    EXPECT_EQ(f.lib.field_on(), RES_OK);
    EXPECT_EQ(f.lib.field_reset(), RES_OK);
    EXPECT_EQ(f.lib.field_off(), RES_OK);
    DeadChip dead;
    // Each failing call returns RES_CHIP but logs its own text. The log check searches all
    // collected lines, so the differing texts are what ties a line to its call.
    EXPECT_EQ(f.lib.field_on(), RES_CHIP);
    EXPECT_TRUE(f.log.has("Switching on the field failed. Status = 0x020b"));
    EXPECT_TRUE(f.log.has("Communication with CL chip is failed"));
    EXPECT_EQ(f.lib.field_off(), RES_CHIP);
    EXPECT_TRUE(f.log.has("Switching off the field failed"));
    EXPECT_EQ(f.lib.field_reset(), RES_CHIP);
    EXPECT_TRUE(f.log.has("Reset the field failed"));
}

TEST(FacadeDetection, TimeoutChipAndSuccessMappings)
{
    // With nothing in the field the request gets no answer, and both chips must report that as
    // RES_NONE, not as a chip fault. The library maps the two drivers' timeouts to the same
    // result.
    for (const char* scenario : {RC663_EMPTY, AS3911_EMPTY}) {
        Facade f(scenario);
        ASSERT_TRUE(f.started);
        f.lib.field_on();
        uint8_t atqa[2], atqb[13], atqbLength = 0, chipId = 0;
        EXPECT_EQ(f.lib.detect_type_a(atqa), RES_NONE) << scenario;
        EXPECT_EQ(f.lib.detect_type_b(atqb, &atqbLength), RES_NONE);
        EXPECT_EQ(f.lib.detect_sri(&chipId), RES_NONE);
    }
    Facade f(R"({"cards": [{"kind": "classic-1k"}, {"kind": "type-b"}, {"kind": "sri", "chipId": 42}]})");
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    uint8_t atqa[2] = {}, atqb[13] = {}, atqbLength = 0, chipId = 0;
    EXPECT_EQ(f.lib.detect_type_a(atqa), RES_OK);
    EXPECT_EQ(atqa[0], 0x04);
    EXPECT_EQ(f.lib.detect_type_b(atqb, &atqbLength), RES_OK);
    EXPECT_EQ(atqb[0], 0x50);
    // Cutting the field removes the cards' power, so they forget the state the earlier requests
    // left them in and the SRI card starts afresh.
    f.lib.field_reset();
    EXPECT_EQ(f.lib.detect_sri(&chipId), RES_OK);
    EXPECT_EQ(chipId, 42);
    {
        // All three detections fail while the settings for their technology are being applied,
        // before any card is asked, so the cards in the field make no difference. The log line
        // names the technology.
        DeadChip dead;
        EXPECT_EQ(f.lib.detect_type_a(atqa), RES_CHIP);
        EXPECT_TRUE(f.log.has("Configure HAL for Type-A failed. Status = 0x020b"));
        EXPECT_EQ(f.lib.detect_type_b(atqb, &atqbLength), RES_CHIP);
        EXPECT_TRUE(f.log.has("Configure HAL for Type-B failed. Status = 0x020b"));
        EXPECT_EQ(f.lib.detect_sri(&chipId), RES_CHIP);
        EXPECT_TRUE(f.log.has("Configure HAL for Type-B (Sri512) failed. Status = 0x020b"));
    }
}

TEST(FacadePoll, TypeACardEndsTheFirstPass)
{
    Facade f(ONE_CLASSIC);
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    f.rig->field();
    int a = 0, b = 0;
    const size_t before = framesOnAir(*f.rig, WUPA);
    // The type A card is found at once, so the 2000 ms limit plays no part. Exactly one wake-up
    // frame shows that polling did not go round again, and the null third pointer is accepted when
    // no SRI result is wanted.
    EXPECT_EQ(f.lib.poll_cards(&a, &b, nullptr, 2000, 50), RES_OK);
    EXPECT_EQ(a, RES_OK);
    EXPECT_EQ(b, RES_NONE);
    EXPECT_EQ(framesOnAir(*f.rig, WUPA) - before, 1u);
}

TEST(FacadePoll, NoCardAlternatesProbesAndPausesUntilTheTimeout)
{
    Facade f(RC663_EMPTY);
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    const size_t wupaBefore = framesOnAir(*f.rig, WUPA), offsBefore = fieldOffs(*f.rig);
    int a = 0, b = 0;
    // Finding nothing is not an error of the call: poll_cards returns RES_OK and the outcome
    // stands in a and b. Callers have to look at those, not at the return value.
    EXPECT_EQ(f.lib.poll_cards(&a, &b, nullptr, 300, 50), RES_OK);
    EXPECT_EQ(a, RES_NONE);
    EXPECT_EQ(b, RES_NONE);
    // The number of passes depends on how long each probe takes, so the test derives it from the
    // frames and asks for at least two. Three passes, for example, must give two field-offs,
    // because no pause follows the last one.
    const size_t passes = framesOnAir(*f.rig, WUPA) - wupaBefore;
    EXPECT_GE(passes, 2u);
    EXPECT_EQ(fieldOffs(*f.rig) - offsBefore, passes - 1); // a pause between passes
}

TEST(FacadePoll, TypeBAloneGetsOneMoreTypeAProbe)
{
    Facade f(R"({"cards": [{"kind": "type-b"}]})");
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    const size_t before = framesOnAir(*f.rig, WUPA);
    int a = 0, b = 0;
    EXPECT_EQ(f.lib.poll_cards(&a, &b, nullptr, 2000, 100), RES_OK);
    EXPECT_EQ(a, RES_NONE);
    EXPECT_EQ(b, RES_OK);
    // The first wake-up frame belongs to the pass that finds the type B card, the second to the
    // extra probe. That probe gives a type A card that missed the first request another chance
    // before type B alone is reported.
    EXPECT_EQ(framesOnAir(*f.rig, WUPA) - before, 2u);
}

TEST(FacadeSelect, TwoTechnologiesResetTheFieldAndAnswerMultiple)
{
    // No chipKind is given, yet the test counts field-offs in the RC663's register writes, so it
    // relies on that reader being the default.
    Facade f(R"({"cards": [{"kind": "classic-1k", "uid": "A1B2C3D4"}, {"kind": "type-b", "pupi": "01020304"}]})");
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    int a = 0, b = 0;
    f.lib.poll_cards(&a, &b, nullptr, 1000, 100);
    ASSERT_EQ(a, RES_OK);
    ASSERT_EQ(b, RES_OK);
    // Ten bytes hold the longest type A UID. The pupi buffer has eight because the same parameter
    // also takes the longer SRI identifier, while a type B PUPI fills four.
    uint8_t uid[10], uidLength = 0, sak = 0, pupi[8];
    const size_t offs = fieldOffs(*f.rig);
    // select_card takes the results of a poll and picks the technology from them. Two results of
    // RES_OK leave no single choice, so it selects nothing and resets the field once, which the
    // extra field-off shows.
    EXPECT_EQ(f.lib.select_card(a, b, RES_NONE, uid, &uidLength, &sak, pupi), RES_MULTIPLE);
    EXPECT_EQ(fieldOffs(*f.rig), offs + 1);
    // One technology: the card becomes the current card.
    EXPECT_EQ(f.lib.select_card(RES_OK, RES_NONE, RES_NONE, uid, &uidLength, &sak, pupi), RES_OK);
    EXPECT_EQ(sim::Bytes(f.lib.uid(), f.lib.uid() + f.lib.uid_length()), (sim::Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(f.lib.technology(), TECH_A);
    // The results are passed in as constants, as if a poll had found type B alone. The current
    // technology must follow the latest selection and not stay at type A.
    EXPECT_EQ(f.lib.select_card(RES_NONE, RES_OK, RES_NONE, uid, &uidLength, &sak, pupi), RES_OK);
    EXPECT_EQ(sim::Bytes(pupi, pupi + 4), (sim::Bytes{1, 2, 3, 4}));
    EXPECT_EQ(f.lib.technology(), TECH_B);
    EXPECT_EQ(f.lib.select_card(RES_NONE, RES_NONE, RES_NONE, uid, &uidLength, &sak, pupi), RES_NONE);
}

TEST(FacadeRemoval, GoneAfterThreeMissesAndStayingCardTimesOut)
{
    {
        Facade f(RC663_EMPTY);
        ASSERT_TRUE(f.started);
        const size_t before = framesOnAir(*f.rig, WUPA);
        // RES_OK means the card is gone and RES_NONE that it was still there when time ran out. A
        // single missed answer is not trusted: the three frames show that the library asks again
        // before it reports removal, long before the 2000 ms are over.
        EXPECT_EQ(f.lib.wait_removal(2000), RES_OK);
        EXPECT_EQ(framesOnAir(*f.rig, WUPA) - before, 3u);
    }
    {
        Facade f(ONE_CLASSIC);
        ASSERT_TRUE(f.started);
        EXPECT_EQ(f.lib.wait_removal(60), RES_NONE);
    }
}

TEST(FacadeStack, ThreeTypeAAndTwoTypeBCardsFillFiveRecords)
{
    // The two type B cards collide in the first slot at the first request
    // and answer in slots 1 and 2 at the second.
    Facade f(R"({"cards": [
        {"kind": "classic-1k", "uid": "11111111"},
        {"kind": "desfire", "uid": "04222222222222"},
        {"kind": "classic-1k", "uid": "33333333"},
        {"kind": "type-b", "pupi": "B1B1B1B1", "slot": [1, 1]},
        {"kind": "type-b", "pupi": "B2B2B2B2", "slot": [1, 2]}]})");
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    CardRecord records[16];
    uint32_t count = 0;
    // Five cards give five records, though not one for each: three type A cards, the collision of
    // the two type B cards, and the type B card B1B1B1B1 that was activated afterwards.
    EXPECT_EQ(f.lib.detect_all_cards(records, 16, &count), RES_OK);
    ASSERT_EQ(count, 5u);
    // Anticollision decides the order in which the cards are found, not their order in the
    // scenario. The UIDs are therefore compared as a set, which would also come out too small if
    // one card were recorded twice. The logical numbers do follow the record order: 0, 1, 2.
    std::set<std::string> typeA;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].technology, uint32_t(TECH_A)) << i;
        EXPECT_EQ(records[i].logicalNumber, i);
        typeA.insert(std::string(records[i].uid, records[i].uid + records[i].uidLength));
    }
    EXPECT_EQ(typeA, (std::set<std::string>{"\x11\x11\x11\x11", "\x04\x22\x22\x22\x22\x22\x22", "\x33\x33\x33\x33"}));
    // The collision: a record without PUPI and without logical number.
    EXPECT_EQ(records[3].technology, uint32_t(TECH_B));
    EXPECT_EQ(records[3].uidLength, 4);
    EXPECT_EQ(std::string(records[3].uid, records[3].uid + 4), std::string(4, '\0'));
    EXPECT_EQ(records[3].logicalNumber, CReaderLib::NO_LOGICAL_NUMBER);
    // The card activated with CID 4 keeps its parameters.
    EXPECT_EQ(records[4].technology, uint32_t(TECH_B));
    EXPECT_EQ(std::string(records[4].uid, records[4].uid + 4), "\xB1\xB1\xB1\xB1");
    EXPECT_EQ(records[4].logicalNumber, 4);
    EXPECT_EQ(records[4].protocolParams[0], 4); // FWI of the ATQB
    // The frame waiting time may be stored in microseconds or in milliseconds. The sum is non-zero
    // as soon as either field is filled in.
    EXPECT_NE(records[4].timeoutUs + records[4].timeoutMs, 0);

    // Every record kind activates again and is put back to sleep.
    for (CardRecord& record : records) {
        // The array has room for sixteen records but detection filled five, so the loop must stop
        // before the unused ones.
        if (&record - records >= 5)
            break;
        uint8_t ats[256], atsLength = 0;
        // The DESFire is the card here with a seven-byte UID, so the length tells which record can
        // go on to layer 4. Real callers would need a better sign, since other cards have
        // seven-byte UIDs too.
        const bool layer4 = record.uidLength == 7;
        const int r = f.lib.activate_stacked_card(&record, layer4, ats, &atsLength);
        if (record.technology == TECH_B && record.logicalNumber == CReaderLib::NO_LOGICAL_NUMBER)
            EXPECT_EQ(r, RES_NONE); // kept: the card stack reports this activation as a failure
        else
            EXPECT_EQ(r, RES_OK) << (&record - records);
        if (layer4) {
            EXPECT_EQ(f.lib.technology(), TECH_A_LAYER4);
            EXPECT_GT(atsLength, 1);
            // The test sets this mark itself after the activation. deactivate_stacked_card takes
            // the record by pointer and must clear the mark, as the check after it shows.
            record.layer4Active = 1;
        }
        EXPECT_EQ(f.lib.deactivate_stacked_card(&record), RES_OK);
        EXPECT_EQ(record.layer4Active, 0);
    }
    CardRecord other{};
    other.technology = TECH_SRI;
    // The card stack handles type A and type B records. With an SRI record the two calls answer
    // differently: deactivation fails, while activation reports no card and does so even with null
    // output pointers.
    EXPECT_EQ(f.lib.deactivate_stacked_card(&other), RES_FAILED);
    EXPECT_EQ(f.lib.activate_stacked_card(&other, false, nullptr, nullptr), RES_NONE);
}

namespace {

// Counts how often the RC663 was given one command code since its trace was last cleared. Tests
// clear the trace first so that commands from start-up do not count.
size_t commandsOf(sim::TerminalRig& rig, uint8_t code)
{
    size_t n = 0;
    for (const auto& c : rig.rc663()->commands())
        n += c.code == code;
    return n;
}

// Selects the first type A card as the current card.
void selectTypeA(Facade& f)
{
    uint8_t uid[10], uidLength = 0, sak = 0, pupi[8];
    f.lib.field_reset();
    ASSERT_EQ(f.lib.select_card(RES_OK, RES_NONE, RES_NONE, uid, &uidLength, &sak, pupi), RES_OK);
}

} // namespace

TEST(FacadeExchange, TransparentExchangeAnswersAndBitCounts)
{
    Facade f(ONE_CLASSIC);
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint32_t bits = 0;
    // REQA, seven bits, no CRC either way: the two bytes of the ATQA.
    const uint8_t reqa = 0x26;
    // The third argument is the number of valid bits in the last byte sent: 7 for this short
    // frame, 0 for whole bytes. The library points answer at the received data, and bits counts
    // what arrived: two bytes make 16.
    ASSERT_EQ(f.lib.transparent_exchange(&reqa, 1, 7, false, &answer, &length, &bits, false, true, 10), RES_OK);
    EXPECT_EQ(sim::Bytes(answer, answer + length), (sim::Bytes{0x04, 0x00}));
    EXPECT_EQ(bits, 16u);
    // A read without authentication earns a 4-bit NAK: an incomplete last
    // byte is not an error.
    selectTypeA(f);
    const uint8_t read[2] = {0x30, 0x04};
    // The read itself goes out with a CRC, but the check on the answer stays off, since a 4-bit
    // NAK carries none. The length rounds up to one byte while bits gives the exact 4.
    ASSERT_EQ(f.lib.transparent_exchange(read, 2, 0, true, &answer, &length, &bits, false, true, 10), RES_OK);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(bits, 4u);
    EXPECT_FALSE(f.log.has("Transparent Exchange Failed. Status = 0x0272"));
}

TEST(FacadeExchange, TransparentExchangeFailureCodes)
{
    Facade f(R"({"cards": [{"kind": "classic-1k", "uid": "A1B2C3D4"}, {"kind": "classic-1k", "uid": "5E6F7081"}]})");
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint32_t bits = 0;
    // Both cards answer the anticollision with different UIDs: a collision.
    const uint8_t reqa = 0x26, anticollision[2] = {0x93, 0x20};
    f.lib.transparent_exchange(&reqa, 1, 7, false, &answer, &length, &bits, false, true, 10);
    // Answers are sent lowest bit first. 0xA1 starts with a 1 and 0x5E with a 0, so the two UIDs
    // already clash in the first bit. The REQA before it is needed to make both cards ready to
    // answer.
    EXPECT_EQ(f.lib.transparent_exchange(anticollision, 2, 0, false, &answer, &length, &bits, false, true, 10),
              RES_EXCHANGE);
    EXPECT_TRUE(f.log.has("Transparent Exchange Failed. Status = 0x0203"));
    // Nothing answers a HLTA.
    const uint8_t halt[2] = {0x50, 0x00};
    // A card obeys a halt by staying silent, so silence until the 5 ms limit is the normal course
    // here. A caller that halts a card this way has to treat RES_NONE as success.
    EXPECT_EQ(f.lib.transparent_exchange(halt, 2, 0, true, &answer, &length, &bits, true, true, 5), RES_NONE);
    EXPECT_TRUE(f.log.has("Transparent Exchange Failed. Status = 0x0201"));
    // A damaged CRC in a card's answer.
    Facade u(R"({"cards": [{"kind": "ultralight-ev1"}]})");
    ASSERT_TRUE(u.started);
    selectTypeA(u);
    // Switched on after the card has been selected, because selection needs intact CRCs as well.
    u.rig->cards()[0].typeA->corruptCrc(true);
    const uint8_t readPage[2] = {0x30, 0x04};
    EXPECT_EQ(u.lib.transparent_exchange(readPage, 2, 0, true, &answer, &length, &bits, true, true, 10),
              RES_TRANSMISSION);
    EXPECT_TRUE(u.log.has("Transparent Exchange Failed. Status = 0x0202"));
    DeadChip dead;
    EXPECT_EQ(f.lib.transparent_exchange(&reqa, 1, 7, false, &answer, &length, &bits, false, true, 10), RES_CHIP);
}

TEST(FacadeExchange, Layer4ExchangeWithADesfireAndItsFailure)
{
    for (const char* scenario : {R"({"chipKind": 1, "cards": [{"kind": "desfire"}]})",
                                 R"({"chipKind": 2, "cards": [{"kind": "desfire"}]})"}) {
        Facade f(scenario);
        ASSERT_TRUE(f.started);
        selectTypeA(f);
        uint8_t ats[256], atsLength = 0;
        // Layer 4 can be activated only on a card that is already selected, which is why
        // selectTypeA comes first. The technology then changes to TECH_A_LAYER4, and the same
        // steps must work on both readers.
        ASSERT_EQ(f.lib.activate_layer4(ats, &atsLength, -1), RES_OK) << scenario;
        EXPECT_EQ(f.lib.technology(), TECH_A_LAYER4);
        const uint8_t getVersion = 0x60;
        uint8_t* answer = nullptr;
        uint16_t length = 0;
        ASSERT_EQ(f.lib.exchange_layer4(&getVersion, 1, &answer, &length), RES_OK);
        ASSERT_GE(length, 1);
        EXPECT_EQ(answer[0], 0xAF); // more version data follows
        EXPECT_EQ(answer[1], 0x04); // the maker's code
        // The card leaves: the exchange fails and the field is reset.
        f.rig->field().clear();
        EXPECT_EQ(f.lib.exchange_layer4(&getVersion, 1, &answer, &length), RES_NONE);
        // The result code is fixed, but the status may come from either of two layers, with 0x02
        // or 0x06 in its high byte.
        EXPECT_TRUE(f.log.has("ISO14443-4 Exchange Failed. Status = 0x0201") ||
                    f.log.has("ISO14443-4 Exchange Failed. Status = 0x0601"));
    }
}

TEST(FacadeLpcd, AttemptsEveryTenMillisecondsAndOnlyOnTheRc663)
{
    {
        Facade f(RC663_EMPTY);
        ASSERT_TRUE(f.started);
        f.rig->rc663()->clearTrace();
        // One attempt is made for every full ten milliseconds, so 25 gives two commands and 5
        // gives none. With no attempt at all the call still fails and logs a status, so it never
        // passes for a detected card.
        EXPECT_EQ(f.lib.low_power_card_detection(25), RES_FAILED);
        EXPECT_EQ(commandsOf(*f.rig, sim::Rc663::CMD_LPCD), 2u);
        f.rig->rc663()->clearTrace();
        EXPECT_EQ(f.lib.low_power_card_detection(5), RES_FAILED);
        EXPECT_EQ(commandsOf(*f.rig, sim::Rc663::CMD_LPCD), 0u);
        EXPECT_TRUE(f.log.has("An error occurs on Lpcd. Status = 0x0021"));
    }
    {
        Facade f(ONE_CLASSIC);
        ASSERT_TRUE(f.started);
        EXPECT_EQ(f.lib.low_power_card_detection(25), RES_OK);
    }
    {
        Facade f(AS3911_EMPTY);
        ASSERT_TRUE(f.started);
        EXPECT_EQ(f.lib.low_power_card_detection(25), RES_NOT_SUPPORTED);
        const uint8_t key[12] = {};
        EXPECT_EQ(f.lib.store_key(1, key), RES_NOT_SUPPORTED);
        const CReaderLib::RegisterPair pairs[1] = {{0x28, 0x8E}};
        EXPECT_EQ(f.lib.set_type_a_registers(pairs, 1), RES_NOT_SUPPORTED);
        EXPECT_EQ(f.lib.set_type_b_registers(pairs, 1), RES_NOT_SUPPORTED);
        // One line for each of the four refused calls above: card detection, key storage and the
        // two register tables. An AS3911 has to refuse them instead of quietly doing nothing.
        EXPECT_EQ(f.log.count("Current chip does not supports this operation."), 4u);
    }
}

TEST(FacadeRegisters, TablesAreReplacedAndApplied)
{
    Facade f(RC663_EMPTY);
    ASSERT_TRUE(f.started);
    const CReaderLib::RegisterPair pairs[2] = {{0x29, 0x12}, {0x2A, 0x34}};
    EXPECT_EQ(f.lib.set_type_a_registers(pairs, 2), RES_OK);
    EXPECT_EQ(f.lib.rc663_layer()->typeA[0].reg, 0x29u);
    EXPECT_EQ(f.lib.rc663_layer()->typeA[1].value, 0x34u);
    // Two pairs were given, so the third entry must have register 0. This shows that a new table
    // replaces the old one and does not leave its later entries behind.
    EXPECT_EQ(f.lib.rc663_layer()->typeA[2].reg, 0u);
    uint8_t atqa[2];
    // Setting the table changes memory only. The values reach the chip when the next type A
    // detection applies its settings, so the registers are read after this call.
    f.lib.detect_type_a(atqa);
    EXPECT_EQ(f.rig->rc663()->peek(0x29), 0x12);
    EXPECT_EQ(f.rig->rc663()->peek(0x2A), 0x34);
    EXPECT_EQ(f.lib.set_type_b_registers(pairs, 1), RES_OK);
    EXPECT_EQ(f.lib.rc663_layer()->typeB[0].value, 0x12u);
}

TEST(FacadeClassic, ClearKeyEepromKeyAndBlockOperations)
{
    Facade f(ONE_CLASSIC);
    ASSERT_TRUE(f.started);
    auto* card = f.rig->card<sim::ClassicCard>(0);
    ASSERT_NE(card, nullptr);
    const sim::ClassicCard::Key keyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const sim::ClassicCard::Key keyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    // Key B not readable, so that it authenticates; data blocks open to both keys.
    card->setSectorTrailer(1, keyA, {0x7F, 0x07, 0x88, 0x69}, keyB);
    selectTypeA(f);

    // Key type 11: the key lies in the second half of the 12-byte entry.
    EXPECT_EQ(f.lib.classic_auth_clear_key(4, keyB.data(), 11), RES_OK);
    uint8_t stored[32] = {};
    uint16_t type = 0;
    ASSERT_EQ(keystore_get_key(f.lib.software_key_store(), 2, 0, sizeof stored, stored, &type), 0);
    EXPECT_EQ(type, KEY_TYPE_MIFARE);
    EXPECT_EQ(sim::Bytes(stored, stored + 12),
              (sim::Bytes{0, 0, 0, 0, 0, 0, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));

    // Block and value operations on the authenticated sector.
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = uint8_t(i * 3);
    // With false as the last argument the call moves a raw 16-byte block. With true it takes a
    // four-byte number, lowest byte first, and handles the block in the value format.
    EXPECT_EQ(f.lib.classic_write_value(4, block, false), RES_OK);
    uint8_t read[16] = {};
    EXPECT_EQ(f.lib.classic_read_value(4, read, false), RES_OK);
    EXPECT_EQ(sim::Bytes(read, read + 16), sim::Bytes(block, block + 16));
    const uint8_t hundred[4] = {100, 0, 0, 0}, five[4] = {5, 0, 0, 0};
    EXPECT_EQ(f.lib.classic_write_value(5, hundred, true), RES_OK);
    // Block 5 holds 100. The increment stores 105 in block 6, since true includes the transfer.
    // The decrement with false leaves 100 in the card's internal register until classic_transfer
    // writes it to block 6, and the restore copies it back to block 5.
    EXPECT_EQ(f.lib.classic_increment(5, 6, five, true), RES_OK);
    EXPECT_EQ(f.lib.classic_decrement(6, 6, five, false), RES_OK);
    EXPECT_EQ(f.lib.classic_transfer(6), RES_OK);
    EXPECT_EQ(f.lib.classic_restore(6, 5, true), RES_OK);
    uint8_t value[5] = {};
    EXPECT_EQ(f.lib.classic_read_value(5, value, true), RES_OK);
    EXPECT_EQ(value[0], 100);

    // A wrong clear key fails with its line.
    selectTypeA(f);
    // Key A is offered as key B, so the card refuses it. A Classic card drops out after a failed
    // authentication, so the read that follows must fail too, and the next attempt starts with a
    // new selection.
    EXPECT_EQ(f.lib.classic_auth_clear_key(4, keyA.data(), 11), RES_FAILED);
    EXPECT_TRUE(f.log.has("An error occurs on classic_ Auth on clear key. Status = 0x0707"));
    EXPECT_EQ(f.lib.classic_read_value(4, read, false), RES_FAILED);

    // A key pair stored in the chip's EEPROM.
    uint8_t pair[12];
    std::copy(keyA.begin(), keyA.end(), pair);
    std::copy(keyB.begin(), keyB.end(), pair + 6);
    // The entry has the same layout as in the software store, key A in the first six bytes and key
    // B in the last six. Entry 7 then authenticates with type 10, while entry 8, which this test
    // does not fill, must fail.
    EXPECT_EQ(f.lib.store_key(7, pair), RES_OK);
    selectTypeA(f);
    EXPECT_EQ(f.lib.classic_auth_eeprom(4, 7, 10), RES_OK);
    EXPECT_EQ(f.lib.classic_read_value(4, read, false), RES_OK);
    selectTypeA(f);
    EXPECT_EQ(f.lib.classic_auth_eeprom(4, 8, 10), RES_FAILED);
    EXPECT_TRUE(f.log.has("An error occurs classic_ Auth from EEPROM. Status = 0x0707"));
}

TEST(FacadeSri, ReadAndWriteBlocks)
{
    Facade f(R"({"cards": [{"kind": "sri", "chipId": 7, "uid": "D0021A0000000001"}]})");
    ASSERT_TRUE(f.started);
    f.lib.field_on();
    int a = 0, b = 0, sri = 0;
    // The third pointer asks for SRI cards as well. All three results go on to select_card, which
    // needs exactly one of them to be RES_OK.
    f.lib.poll_cards(&a, &b, &sri, 1000, 100);
    ASSERT_EQ(sri, RES_OK);
    uint8_t uid[10], uidLength = 0, sak = 0, id[8] = {};
    ASSERT_EQ(f.lib.select_card(a, b, sri, uid, &uidLength, &sak, id), RES_OK);
    EXPECT_EQ(f.lib.technology(), TECH_SRI);
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(f.lib.sri_write(9, data), RES_OK);
    uint8_t back[4] = {};
    EXPECT_EQ(f.lib.sri_read(9, back), RES_OK);
    EXPECT_EQ(sim::Bytes(back, back + 4), sim::Bytes(data, data + 4));
    f.rig->field().clear();
    EXPECT_EQ(f.lib.sri_read(9, back), RES_FAILED);
    EXPECT_TRUE(f.log.has("An error occurs on SRI512 Read. Status = 0x0d01") ||
                f.log.has("An error occurs on SRI512 Read. Status = 0x0201"));
}

namespace {

const char* PRODUCTION_SAM = R"({"cards": [{"kind": "classic-1k", "uid": "A1B2C3D4"}], "slots": {"1": "sam-production.sam"}})";
// The same key appears as hex text in the entry that samImage writes, and the SAM file of the
// scenario has to hold it in entry 2. All of these must change together.
const uint8_t PRODUCTION_HOST_KEY[16] = {0x7F, 0x3A, 0x9C, 0x51, 0xE2, 0x0B, 0x64, 0xD8,
                                         0xA1, 0x5C, 0x37, 0xF0, 0x9E, 0x2B, 0x4D, 0x6A};

} // namespace

TEST(FacadeSam, Generation2HostAuthentication)
{
    Facade f(PRODUCTION_SAM);
    ASSERT_TRUE(f.started);
    EXPECT_EQ(rlBlockIdOf(f.lib.sam_layer()), 0x0203);
    EXPECT_EQ(rlBlockIdOf(f.lib.host_auth_layer()), 0x0203);
    // Both layers carry the same block id, so the id check cannot tell them apart. The pointers
    // show the chain: host authentication runs on the SAM layer, and that one on the contactless
    // layer.
    EXPECT_EQ(f.lib.host_auth_layer()->radio, f.lib.sam_layer());
    EXPECT_EQ(f.lib.sam_layer()->radio, f.lib.contactless_layer());

    // The server powers the slot before it asks for the authentication.
    ASSERT_TRUE(f.hardware->sam().open(1, false));
    uint8_t wrong[16] = {};
    EXPECT_EQ(f.lib.host_auth_on_clear_key(1, 2, wrong), RES_FAILED);
    ASSERT_FALSE(f.log.lines.empty());
    EXPECT_EQ(f.log.lines.back().rfind("HOST AUTHENTICATION: An error occurs. Status = 0x", 0), 0u) << f.log.lines.back();

    // The right key is tried after the failed attempt without powering the slot again, so a
    // failure must leave both the SAM and the library ready for another try.
    EXPECT_EQ(f.lib.host_auth_on_clear_key(1, 2, PRODUCTION_HOST_KEY), RES_OK);
    uint16_t generation = 0;
    EXPECT_EQ(hwGetConfig(f.lib.sam_layer(), CFG_IMPL_MODE, &generation), 0);
    EXPECT_EQ(generation, 2);
    // No key material in the log.
    for (const auto& line : f.log.lines)
        EXPECT_EQ(line.find("7F3A9C51"), std::string::npos) << line;

    // An empty slot.
    f.hardware->sam().open(3, false);
    // With no SAM in the slot the call already fails while finding out the SAM's generation. The
    // log line therefore differs from the one for a refused key, and a maintainer can tell the two
    // cases apart.
    EXPECT_EQ(f.lib.host_auth_on_clear_key(3, 2, PRODUCTION_HOST_KEY), RES_FAILED);
    EXPECT_EQ(f.log.lines.back().rfind("SAM AV2 Detect mode: An error occurs. Status = 0x", 0), 0u)
        << f.log.lines.back();
}

TEST(FacadeSam, LogicalChannelIsOneOfTheFourOfTheClassByte)
{
    Facade f(RC663_EMPTY);
    ASSERT_TRUE(f.started);
    EXPECT_EQ(f.lib.set_sam_logical_channel(2), RES_OK);
    EXPECT_EQ(f.lib.sam_layer()->channel, 2);
    EXPECT_EQ(f.lib.set_sam_logical_channel(0), RES_OK);
    EXPECT_EQ(f.lib.sam_layer()->channel, 0);
    // The class byte has two bits for the channel, so 0 to 3 are possible. A value outside that
    // range must be refused and leave the channel as it was, instead of being cut down to two
    // bits.
    EXPECT_EQ(f.lib.set_sam_logical_channel(0x7F), RES_FAILED);
    EXPECT_EQ(f.lib.sam_layer()->channel, 0);
}

namespace {

const char* PLUS_KEY_HEX = "000102030405060708090A0B0C0D0E0F";
const uint8_t PLUS_KEY[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const char* ULC_KEY_HEX = "49454D4B41455242214E4143554F5946";
const uint8_t ULC_KEY[16] = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                             0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};

// A SAM set-up with the production host key in entry 2 and the card keys.
std::string samImage(const testsupport::TempDir& dir)
{
    dir.write("cards.sam", std::string("entry 02 aes128 0 7F3A9C51E20B64D8A15C37F09E2B4D6A lockunlock\n") +
                               "entry 20 aes128 0 " + PLUS_KEY_HEX + "\n" + "entry 21 iso3des 0 " + ULC_KEY_HEX + "\n");
    return dir.file("cards.sam");
}

// Goes through selectTypeA and so resets the field. Any authentication the card held is lost, and
// tests have to authenticate again afterwards.
void activateLayer4(Facade& f)
{
    selectTypeA(f);
    uint8_t ats[256], atsLength = 0;
    ASSERT_EQ(f.lib.activate_layer4(ats, &atsLength, -1), RES_OK);
}

} // namespace

TEST(FacadePlus, LaterOperationsFollowTheLastAuthentication)
{
    // Declared before the fixture so that it is destroyed after it, and the SAM file exists for as
    // long as the rig may use it.
    testsupport::TempDir samDir;
    Facade f(std::string(R"({"cards": [{"kind": "plus", "level": 3, "keys": {"4002": ")") + PLUS_KEY_HEX +
             R"("}}], "slots": {"1": ")" + samImage(samDir) + R"("}})");
    ASSERT_TRUE(f.started);
    activateLayer4(f);

    // Unknown levels touch nothing.
    const size_t frames = f.rig->field().onAir().size();
    for (uint8_t level : {0, 4}) {
        EXPECT_EQ(f.lib.plus_auth_key(4, PLUS_KEY, level), RES_FAILED);
        EXPECT_EQ(f.lib.plus_auth(4, 0x20, level, 0), RES_FAILED);
    }
    EXPECT_EQ(f.log.count("Error: unknown level!"), 4u);
    EXPECT_EQ(f.rig->field().onAir().size(), frames);

    // In software with a clear key (the key address of sector 1's key A).
    EXPECT_EQ(f.lib.plus_auth_key(0x4002, PLUS_KEY, 3), RES_OK);
    EXPECT_EQ(f.lib.current_plus_instance(), CReaderLib::PLUS_SOFTWARE);
    uint8_t data[16], back[16] = {};
    for (int i = 0; i < 16; ++i)
        data[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(f.lib.plus_write_data(4, 1, data), RES_OK);
    EXPECT_EQ(f.lib.plus_read(4, 1, back), RES_OK);
    EXPECT_EQ(sim::Bytes(back, back + 16), sim::Bytes(data, data + 16));
    const uint8_t hundred[4] = {100, 0, 0, 0}, seven[4] = {7, 0, 0, 0};
    EXPECT_EQ(f.lib.plus_write_value(5, hundred), RES_OK);
    // Adds 7 to the 100 in block 5 and stores the sum in block 6, which then reads 107.
    EXPECT_EQ(f.lib.plus_increment(5, 6, seven, true), RES_OK);
    uint8_t value[4] = {};
    EXPECT_EQ(f.lib.plus_read_value(6, value), RES_OK);
    EXPECT_EQ(value[0], 107);

    // The proximity check runs on the authenticated instance.
    EXPECT_EQ(f.lib.check_proximity_auth(1), RES_OK);

    // A wrong key fails and leaves the instance as it was.
    uint8_t wrong[16] = {};
    EXPECT_EQ(f.lib.plus_auth_key(0x4002, wrong, 3), RES_FAILED);
    EXPECT_TRUE(f.log.lines.back().rfind("An error occurs on plus_ Auth. Status = 0x", 0) == 0) << f.log.lines.back();
    EXPECT_EQ(f.lib.current_plus_instance(), CReaderLib::PLUS_SOFTWARE);

    // Through the SAM with its key entry.
    ASSERT_TRUE(f.hardware->sam().open(1, false));
    ASSERT_EQ(f.lib.host_auth_on_clear_key(1, 2, PRODUCTION_HOST_KEY), RES_OK);
    // Starts a new session with the card, so that the authentication through the SAM cannot lean
    // on the software one before it.
    activateLayer4(f);
    EXPECT_EQ(f.lib.plus_auth(0x4002, 0x20, 3, 0), RES_OK);
    EXPECT_EQ(f.lib.current_plus_instance(), CReaderLib::PLUS_SAM);
    // Cleared so that a read which returns success without filling the buffer cannot pass on the
    // data of the earlier read. The expected bytes were written under the software instance, so
    // both instances must reach the same block.
    std::fill(back, back + 16, 0);
    EXPECT_EQ(f.lib.plus_read(4, 1, back), RES_OK);
    EXPECT_EQ(sim::Bytes(back, back + 16), sim::Bytes(data, data + 16));
}

TEST(FacadePlus, PersonalisationThroughTheSamInstance)
{
    Facade f(R"({"cards": [{"kind": "plus", "level": 0}]})");
    ASSERT_TRUE(f.started);
    activateLayer4(f);
    EXPECT_EQ(f.lib.plus_write_perso(0x4002, PLUS_KEY), RES_OK);
    EXPECT_EQ(f.lib.plus_commit_perso(), RES_OK);
    auto* card = f.rig->card<sim::MifarePlusCard>(0);
    ASSERT_NE(card, nullptr);
    // The key is read from the card model itself, not through the library, and its presence is
    // asserted before it is dereferenced. The last byte shows that all sixteen bytes arrived.
    ASSERT_TRUE(card->key(0x4002));
    EXPECT_EQ(card->key(0x4002)->at(15), 15);
    // With the card gone both commands fail, and each must log its own line so that the log tells
    // which step of the personalisation broke off.
    f.rig->field().clear();
    EXPECT_EQ(f.lib.plus_write_perso(0x4003, PLUS_KEY), RES_FAILED);
    EXPECT_EQ(f.log.lines.back().rfind("An error occured on Write Perso command (0x", 0), 0u) << f.log.lines.back();
    EXPECT_EQ(f.lib.plus_commit_perso(), RES_FAILED);
    EXPECT_EQ(f.log.lines.back().rfind("An error occured on Commit Perso command (0x", 0), 0u) << f.log.lines.back();
}

TEST(FacadeUltralight, ReadWriteAndUltralightCAuthenticationBothWays)
{
    testsupport::TempDir samDir;
    Facade f(std::string(R"({"cards": [{"kind": "ultralight-c", "key": ")") + ULC_KEY_HEX +
             R"("}], "slots": {"1": ")" + samImage(samDir) + R"("}})");
    ASSERT_TRUE(f.started);
    selectTypeA(f);
    const uint8_t page[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(f.lib.ultralight_write(8, page), RES_OK);
    uint8_t read[16] = {};
    // One read returns sixteen bytes, four pages from page 8 on. The test wrote one page, so it
    // compares the first four bytes.
    EXPECT_EQ(f.lib.ultralight_read(8, read), RES_OK);
    EXPECT_EQ(sim::Bytes(read, read + 4), sim::Bytes(page, page + 4));

    EXPECT_EQ(f.lib.ultralightCAuthKey(ULC_KEY), RES_OK);
    uint8_t wrong[16] = {};
    selectTypeA(f);
    EXPECT_EQ(f.lib.ultralightCAuthKey(wrong), RES_FAILED);
    EXPECT_EQ(f.log.lines.back().rfind("An error occurs on Ulc Auth on clear key. Status = 0x", 0), 0u)
        << f.log.lines.back();

    ASSERT_TRUE(f.hardware->sam().open(1, false));
    ASSERT_EQ(f.lib.host_auth_on_clear_key(1, 2, PRODUCTION_HOST_KEY), RES_OK);
    // The field reset in this helper concerns the card alone. The host authentication with the SAM
    // stays valid, so one is enough for both attempts that follow.
    selectTypeA(f);
    EXPECT_EQ(f.lib.ultralight_c_auth(0x21, 0), RES_OK);
    selectTypeA(f);
    // The entry exists but holds a key of the wrong type for this card, so the type matters as
    // well as the entry number.
    EXPECT_EQ(f.lib.ultralight_c_auth(0x20, 0), RES_FAILED); // an AES entry
    EXPECT_EQ(f.log.lines.back().rfind("An error occurs on Ulc Auth. Status = 0x", 0), 0u) << f.log.lines.back();
}

TEST(FacadeSam, Generation1StartsFromTheSettingsFileKeyThenAes)
{
    // Entry 0 of a generation-1 SAM holds the DES key of the settings file.
    auto prepare = [](sim::TerminalRig& rig) {
        sim::MifareSamAV2& sam = *rig.sam(1);
        sam.setGeneration(1);
        sim::MifareSamAV2::KeyEntry entry;
        entry.set = uint16_t(sim::MifareSamAV2::KeyType::DESFireNative);
        for (auto& key : entry.keys)
            key.value = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        sam.setKeyEntry(0, entry);
    };
    const uint8_t aesKey[16] = {};
    {
        // The second argument begins with a comma because it continues the JSON object of the
        // settings file.
        Facade f(R"({"slots": {"1": ""}})", R"(, "samGen1HostKey": "1122334455667788")");
        ASSERT_TRUE(f.started);
        prepare(*f.rig);
        ASSERT_TRUE(f.hardware->sam().open(1, false));
        EXPECT_EQ(f.lib.host_auth_on_clear_key(1, 0, aesKey), RES_OK);
        uint16_t generation = 0;
        hwGetConfig(f.lib.sam_layer(), CFG_IMPL_MODE, &generation);
        // The SAM began as generation 1, so a 2 here shows that the authentication also moved the
        // SAM layer on to generation 2 operation.
        EXPECT_EQ(generation, 2);
        for (const auto& line : f.log.lines)
            EXPECT_EQ(line.find("1122334455667788"), std::string::npos) << line;
    }
    {
        // Without the setting, the built-in default of eight zero bytes fails here.
        Facade f(R"({"slots": {"1": ""}})");
        ASSERT_TRUE(f.started);
        prepare(*f.rig);
        ASSERT_TRUE(f.hardware->sam().open(1, false));
        EXPECT_EQ(f.lib.host_auth_on_clear_key(1, 0, aesKey), RES_FAILED);
        EXPECT_EQ(f.log.lines.back().rfind("HOST AUTHENTICATION: An error occurs. Status = 0x", 0), 0u)
            << f.log.lines.back();
    }
}

TEST(FacadeClassic, AuthenticationWithASamKeyThenBlocksThroughTheSam)
{
    Facade f(R"({"cards": [{"kind": "classic-1k", "uid": "A1B2C3D4"}], "slots": {"1": "sam-production.sam"}})");
    ASSERT_TRUE(f.started);
    const sim::ClassicCard::Key keyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const sim::ClassicCard::Key keyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    f.rig->card<sim::ClassicCard>(0)->setSectorTrailer(1, keyA, {0x7F, 0x07, 0x88, 0x69}, keyB);
    sim::MifareSamAV2::KeyEntry entry;
    entry.set = uint16_t(sim::MifareSamAV2::KeyType::MIFARE);
    // Key A fills bytes 0 to 5, key B bytes 6 to 11, and the last four are padding. The three
    // versions hold the same pair and differ in their number, so the tests can ask for version 0
    // or 1 and expect the same keys.
    entry.keys[0].value = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0, 0, 0, 0};
    entry.keys[1].value = entry.keys[2].value = entry.keys[0].value;
    entry.keys[1].version = 1;
    entry.keys[2].version = 2;
    f.rig->sam(1)->setKeyEntry(0x30, entry);
    ASSERT_TRUE(f.hardware->sam().open(1, false));
    // The order matters: the slot is powered, then the host authenticates, and then the slot is
    // chosen for the card operations.
    ASSERT_EQ(f.lib.host_auth_on_clear_key(1, 2, PRODUCTION_HOST_KEY), RES_OK);
    ASSERT_EQ(f.lib.select_sam_slot(1), RES_OK);

    selectTypeA(f);
    EXPECT_EQ(f.lib.classic_auth(4, 0x30, 0, 11, false), RES_OK);
    // Asks the SAM model whether it holds the session with the card. This shows that the block
    // operations below run through the SAM and not through the reader's own Classic support.
    EXPECT_TRUE(f.rig->sam(1)->classicAuthenticated());
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(f.lib.classic_write_value(5, data, false), RES_OK);
    uint8_t back[16] = {};
    EXPECT_EQ(f.lib.classic_read_value(5, back, false), RES_OK);
    EXPECT_EQ(sim::Bytes(back, back + 16), sim::Bytes(data, data + 16));
    // Looks into the card's memory directly, so a write and a read that were wrong in the same way
    // could not hide each other.
    EXPECT_EQ(f.rig->card<sim::ClassicCard>(0)->block(5)[15], 16);

    selectTypeA(f);
    EXPECT_EQ(f.lib.classic_auth(4, 0x30, 1, 10, false), RES_OK); // version 1 holds the same pair
    selectTypeA(f);
    // Swaps the two keys on the card while the SAM entry stays the same. The SAM then offers the
    // old key A for type 10, which is now the card's key B, and the authentication has to fail.
    f.rig->card<sim::ClassicCard>(0)->setSectorTrailer(1, keyB, {0x7F, 0x07, 0x88, 0x69}, keyA);
    EXPECT_EQ(f.lib.classic_auth(4, 0x30, 0, 10, false), RES_FAILED);
    EXPECT_EQ(f.log.lines.back().rfind("An error occurs on classic_ Auth on SAM key. Status = 0x", 0), 0u)
        << f.log.lines.back();
}
