// The local reader driver on the simulated terminal: Nolvex's server in
// process over the RC663 model and its field, the platform's SAM slots with
// the SAM model and scripted contact cards.
#include <gtest/gtest.h>

#include <chrono>

#include "DedadLocalDriver.h"
#include "LocalTerminal.h"
#include "LogCapture.h"
#include "Protocols/MifareSAM.h"
#include "cards/UltralightCard.h"
#include "hal/CSmartCard.h"

using DedadLocal::Driver;
using orsinetest::Bytes;
using orsinetest::ScriptedCard;
using orsinetest::Terminal;

namespace {

const char* EMPTY = R"({"boardType": 5, "chipKind": 1})";

// The kind is pasted between the JSON quotes without escaping, so it must be a plain name:
// classic-1k ends up as {"kind": "classic-1k"}.
std::string scenarioWith(const std::string& card)
{
    return R"({"boardType": 5, "chipKind": 1, "cards": [{"kind": ")" + card + R"("}]})";
}

// A search's outputs; found is its result.
struct Search {
    bool found = false;
    int type = 0;
    Bytes uid;
    Bytes ats;
};

// Each call starts from empty outputs, so nothing from an earlier search can pass for a result of
// this one.
Search search(Driver& driver, int timeoutMs = 500)
{
    Search s;
    s.found = driver.searchTag(s.type, s.uid, s.ats, timeoutMs);
    return s;
}

// The text may stand anywhere in a line, so a prefix or a suffix added by the logger does not
// matter.
bool logged(testsupport::LogCapture& capture, const std::string& text)
{
    for (const auto& line : capture.messages())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

// ---- device ------------------------------------------------------------------

TEST(LocalDriver, InfoAndStartOnTheTerminal)
{
    // The terminal is declared before the driver here and in the tests below, because the driver
    // starts its devices while it is constructed. Locals are destroyed in reverse order, so the
    // terminal also outlives the driver.
    Terminal t(EMPTY);
    Driver driver("/dev/ttyS1", 115200);
    const auto info = driver.info();
    EXPECT_EQ(info.type, NFC::Driver::Local);
    EXPECT_EQ(info.manufacturer, "Dirareve Ravuduzovizu");
    EXPECT_EQ(info.model, "V21ez");
    EXPECT_FALSE(info.firmware.empty());
    EXPECT_EQ(info.leds, 4);
    EXPECT_EQ(info.slots, 4);
    EXPECT_TRUE(driver.isOpen());
    EXPECT_TRUE(driver.status());
    EXPECT_EQ(driver.ISO7816_slots(), 4);
    // Started with every LED off.
    for (int gpio : {8, 9, 10, 11})
        EXPECT_GE(t.eventCount("gpio " + std::to_string(gpio) + " set 0"), 1u) << gpio;
}

TEST(LocalDriver, FailedStartIsIgnoredAndReportedWhenAsked)
{
    // No front end installed: the reader library cannot start its chip.
    testsupport::TempDir dir;
    dir.write("nolvex.json", "{\"chipKind\": 1}");
    // The variable belongs to the whole process and must be set before the driver is constructed.
    // It is removed at the end for the sake of later tests; the checks in between are EXPECT, not
    // ASSERT, so that a failed one does not return before the cleanup.
    setenv("NOLVEX_SETTINGS", dir.file("nolvex.json").c_str(), 1);
    Driver driver;
    std::string error;
    EXPECT_FALSE(driver.open("local", 115200, &error));
    // rfind with position 0 tests for a prefix; what follows it is not checked.
    EXPECT_EQ(error.rfind("Could not initialize device : ", 0), 0u) << error;
    EXPECT_TRUE(driver.info().firmware.empty());
    // A failed start does not close the driver. The result of open() and the empty firmware text
    // are what tell it apart here.
    EXPECT_TRUE(driver.isOpen());
    EXPECT_TRUE(driver.beep(50, 2600, 70, 0)); // whatever the library says
    unsetenv("NOLVEX_SETTINGS");
}

TEST(LocalDriver, LedsBuzzerAndField)
{
    Terminal t(EMPTY);
    Driver driver("local", 0);
    struct Case {
        uint8_t mask;
        uint8_t mapped;
    };
    // The low four bits are mirrored into the high four: bit 0 goes to bit 7, bit 1 to 6, bit 2 to
    // 5 and bit 3 to 4. So 0x05 gives 0x80 | 0x20 = 0xA0, and the high bits of the argument are
    // dropped.
    for (const Case c : {Case{1, 0x80}, {3, 0xC0}, {7, 0xE0}, {15, 0xF0}, {0x05, 0xA0}, {0xF0, 0x00}, {0xFF, 0xF0}})
        EXPECT_EQ(Driver::ledMask(c.mask), c.mapped) << int(c.mask);

    // 0x05 lights LEDs 0 and 2: the library's bits 7 and 5, GPIOs 8 and 10
    // on this board.
    t.events.clear();
    // Starting the driver already wrote 0 to these GPIOs, so the events had to be cleared for the
    // exact counts below to belong to this call. LEDs outside the mask are written as 0, not left
    // alone.
    EXPECT_TRUE(driver.setLEDs(0x05));
    EXPECT_EQ(t.eventCount("gpio 8 set 1"), 1u);
    EXPECT_EQ(t.eventCount("gpio 9 set 0"), 1u);
    EXPECT_EQ(t.eventCount("gpio 10 set 1"), 1u);
    EXPECT_EQ(t.eventCount("gpio 11 set 0"), 1u);

    t.events.clear();
    EXPECT_TRUE(driver.beep(50, 2600, 70, 500));
    // Of the four arguments, 2600 and 70 are the ones that show up in the event.
    EXPECT_EQ(t.eventCount("buzzer.beep 2600 70"), 1u);

    EXPECT_TRUE(driver.setTagTypes(0, 0));
    EXPECT_TRUE(driver.enableRF());
    EXPECT_TRUE(driver.disableRF());
    Bytes ignored;
    uint16_t atqa = 0;
    uint8_t sak = 0;
    EXPECT_FALSE(driver.ISO14443_getATS(ignored));
    EXPECT_FALSE(driver.ISO14443_getATQA(atqa));
    EXPECT_FALSE(driver.ISO14443_getSAK(sak));
    EXPECT_FALSE(driver.ISO14443_getATQB(ignored));
    bool reboot = false;
    EXPECT_FALSE(driver.updateFirmware("/nonexistent", reboot, nullptr));
}

TEST(LocalDriver, ResetRestartsTheTerminal)
{
    Terminal t(EMPTY);
    Driver driver("local", 0);
    driver.reset();
    EXPECT_EQ(t.eventCount("posControl.reboot"), 1u);
}

// ---- card search ---------------------------------------------------------------

TEST(LocalDriver, TagTypeMap)
{
    // Type 1 turns into 256 only with this ATS; another ATS, or none, leaves it at 1. For the
    // other single types the ATS makes no difference.
    const Bytes desfireAts{0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
    EXPECT_EQ(Driver::tagType(1, desfireAts), 256);
    EXPECT_EQ(Driver::tagType(1, {0x05, 0x78, 0x80, 0x70, 0x02}), 1);
    EXPECT_EQ(Driver::tagType(1, {}), 1);
    for (uint32_t same : {2u, 4u, 8u, 16u, 32u, 64u, 128u})
        EXPECT_EQ(Driver::tagType(same, desfireAts), int(same));
    // 256 is a result, not an accepted input, so it falls to 32768 like 0 and like the combination
    // 4 | 1.
    EXPECT_EQ(Driver::tagType(256, {}), 32768);
    EXPECT_EQ(Driver::tagType(4 | 1, {}), 32768);
    EXPECT_EQ(Driver::tagType(0, {}), 32768);
}

TEST(LocalDriver, SearchReportsTheCardsOfTheField)
{
    struct Case {
        const char* kind;
        int type;
        bool hasAts;
    };
    for (const Case c : {Case{"desfire", 256, true}, {"plus", 1, true}, {"classic-1k", 4, false},
                         {"ultralight-ev1", 64, false}}) {
        Terminal t(scenarioWith(c.kind));
        Driver driver("local", 0);
        const Search s = search(driver);
        // ASSERT leaves the whole test, so the kinds after a failing one are not tried.
        ASSERT_TRUE(s.found) << c.kind;
        EXPECT_EQ(s.type, c.type) << c.kind;
        EXPECT_FALSE(s.uid.empty()) << c.kind;
        EXPECT_EQ(!s.ats.empty(), c.hasAts) << c.kind;
        // The first byte, 0x06, is the length of the ATS including itself, so the six bytes come
        // without a CRC.
        if (c.type == 256) {
            EXPECT_EQ(s.ats, (Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));
        }
    }
}

TEST(LocalDriver, ADesFireWithAnotherAtsIsAnIso14443_4Card)
{
    Terminal t(scenarioWith("desfire"));
    // Only the last byte differs, 0x81 instead of 0x80, which is enough to miss the comparison
    // with the DESFire ATS. It has to be changed before the search activates the card.
    t.rig->cards()[0].typeA->setAts({0x06, 0x75, 0x77, 0x81, 0x02, 0x81});
    Driver driver("local", 0);
    const Search s = search(driver);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.type, 1);
}

TEST(LocalDriver, EmptyFieldWaitsAtLeastFiftyMilliseconds)
{
    Terminal t(EMPTY);
    Driver driver("local", 0);
    // Both values lie below the minimum, and a negative one means neither an endless wait nor an
    // immediate return. Only the lower bound is checked, so a slow machine cannot fail the test.
    for (int timeout : {10, -5}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(search(driver, timeout).found);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << timeout;
    }
}

// ---- card exchanges -------------------------------------------------------------

TEST(LocalDriver, RawFramesCarryTheirOwnCrc)
{
    Terminal t(scenarioWith("ultralight-ev1"));
    Driver driver("local", 0);
    const Search s = search(driver);
    ASSERT_TRUE(s.found);
    const Bytes& uid = s.uid;

    // READ page 0 with its CRC_A: 16 bytes and the card's CRC_A come back
    // unchecked (CRC off both ways, parity on).
    Bytes read{0x30, 0x00};
    const uint16_t crc = sim::UltralightCard::crcA(read);
    // CRC_A travels with its low byte first: for 30 00 it is 0xA802, so the frame becomes 30 00 02
    // A8.
    read.push_back(uint8_t(crc));
    read.push_back(uint8_t(crc >> 8));
    Bytes answer;
    ASSERT_TRUE(driver.ISO14443_TDX3(read, answer));
    ASSERT_EQ(answer.size(), 18u);
    // Three bytes are compared because the fourth byte of page 0 is a check byte, and the UID goes
    // on in page 1.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), Bytes(uid.begin(), uid.begin() + 3));
    const uint16_t received = uint16_t(answer[16] | answer[17] << 8);
    EXPECT_EQ(sim::UltralightCard::crcA(Bytes(answer.begin(), answer.begin() + 16)), received);

    // The frame went on air as given: the reader added no CRC of its own.
    EXPECT_EQ(t.rig->field().onAir().back(), read);
}

TEST(LocalDriver, BlocksAndPresenceOfALayer4Card)
{
    Terminal t(scenarioWith("desfire"));
    Driver driver("local", 0);
    ASSERT_TRUE(search(driver).found);
    Bytes answer;
    // DESFire GetVersion: first part of the version and "more frames".
    ASSERT_TRUE(driver.ISO14443_TDX4({0x60}, answer));
    // One status byte and seven bytes of version data. 0xAF asks for another frame, so the card is
    // sent 0xAF twice more until the status is 0x00; the sequence has to be finished before a new
    // command.
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer[0], 0xAF);
    ASSERT_TRUE(driver.ISO14443_TDX4({0xAF}, answer));
    ASSERT_TRUE(driver.ISO14443_TDX4({0xAF}, answer));
    EXPECT_EQ(answer[0], 0x00);

    EXPECT_TRUE(driver.ISO14443_checkPresence());
    // Emptying the field takes the card away without telling the driver, so the next two calls
    // have to find out by themselves.
    t.rig->field().clear();
    EXPECT_FALSE(driver.ISO14443_checkPresence());
    EXPECT_FALSE(driver.ISO14443_TDX4({0x60}, answer));
}

// ---- contact slots ---------------------------------------------------------------

TEST(LocalDriver, SlotMap)
{
    EXPECT_EQ(Driver::platformSlot(0), hal::CSmartCard::SLOT_1);
    EXPECT_EQ(Driver::platformSlot(1), hal::CSmartCard::SLOT_2);
    // The platform's slot 3 is skipped, so driver slots 2 and 3 are its slots 4 and 5. Numbers
    // outside 0 to 3 end up on SLOT_1, the same as slot 0.
    EXPECT_EQ(Driver::platformSlot(2), hal::CSmartCard::SLOT_4);
    EXPECT_EQ(Driver::platformSlot(3), hal::CSmartCard::SLOT_5);
    EXPECT_EQ(Driver::platformSlot(4), hal::CSmartCard::SLOT_1);
    EXPECT_EQ(Driver::platformSlot(-1), hal::CSmartCard::SLOT_1);
}

TEST(LocalDriver, ClockMap)
{
    // Indexes 0 and 1 have no clock, which callers must test for before using the result.
    EXPECT_FALSE(Driver::clockOf(0));
    EXPECT_FALSE(Driver::clockOf(1));
    // Entry index - 2 belongs to the index, so 2 gives 51 and 5 gives 19. From 8 on the answer is
    // Clock20, not a continuation of the falling row.
    const int expected[] = {51, 38, 26, 19, 13, 6};
    for (int index = 2; index <= 7; ++index)
        EXPECT_EQ(Driver::clockOf(index), Driver::ClockFreq(expected[index - 2])) << index;
    EXPECT_EQ(Driver::clockOf(8), Driver::Clock20);
    EXPECT_EQ(Driver::clockOf(200), Driver::Clock20);
}

// T=0 and T=1 answers to reset as cards send them, rebuilt from the record
// the platform decodes (published ATRs with their check bytes).
TEST(LocalDriver, PowerOnAnswersTheRebuiltAtr)
{
    struct Case {
        const char* name;
        Bytes atr;
        Bytes rebuilt;
    };
    // The high half of the second byte announces the interface bytes and the low half counts the
    // historical ones: 0x6E means TB1, TC1 and 14 bytes. TCK is the XOR of everything after the
    // first byte and is left out when only T=0 is announced. In the last case TD2 goes from 0x81
    // to 0x01, so TCK becomes 0x80 ^ 0x80 ^ 0x01 = 0x01.
    const Case cases[] = {
        {"T=0, TB1 TC1, no TCK",
         {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00, 0x90, 0x00},
         {0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00, 0x90,
          0x00}},
        {"T=0 then T=1: TCK",
         {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x00, 0x6A},
         {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x00, 0x6A}},
        {"T=1 with TA1 to TB3",
         {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x15, 0x59, 0x75, 0x62, 0x69, 0x6B, 0x65, 0x79, 0x34, 0xD4},
         {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x15, 0x59, 0x75, 0x62, 0x69, 0x6B, 0x65, 0x79, 0x34,
          0xD4}},
        // TD3 and TA4 do not fit the record: TD2 no longer announces TD3 and
        // TCK is computed again.
        {"beyond the third level", {0x3B, 0x80, 0x80, 0x81, 0x1F, 0x43, 0xDD}, {0x3B, 0x80, 0x80, 0x01, 0x01}},
    };
    for (const Case& c : cases) {
        Terminal t(EMPTY);
        // insert() takes the platform's slot number, not the driver's. The reference lets the test
        // watch the resets and the power of the card while the driver uses it.
        ScriptedCard& card = t.insert(4, ScriptedCard(c.atr));
        Driver driver("local", 0);
        Bytes atr;
        ASSERT_TRUE(driver.ISO7816_powerOn(2, &atr)) << c.name;
        EXPECT_EQ(atr, c.rebuilt) << c.name;
        // Slot 2 is the platform's slot 4, opened with clock 19; a slot not
        // yet open is opened and reset twice.
        EXPECT_EQ(t.eventCount("smartcard 4 setClock 19"), 2u) << c.name;
        EXPECT_EQ(card.resets, 2) << c.name;
        EXPECT_TRUE(card.powered);
        EXPECT_EQ(driver.ISO7816_slotState(2), NFC::Driver::SlotPoweredOn);
        // Once open, a power-on opens it afresh once.
        EXPECT_TRUE(driver.ISO7816_powerOn(2, nullptr));
        EXPECT_EQ(card.resets, 3) << c.name;
    }
}

TEST(LocalDriver, AMifareSamGetsTheAtrTheCardManagerExpects)
{
    // The SAM model in slot 0 and a card with the same historical bytes but
    // other interface characters in slot 1.
    Terminal t(R"({"boardType": 5, "chipKind": 1, "slots": {"0": ""}})");
    // The low half of 0x9F announces 15 historical bytes, the length of the text appended below.
    Bytes other{0x3B, 0x9F, 0x11, 0x01};
    for (char ch : std::string("MIFARE Plus SAM"))
        other.push_back(uint8_t(ch));
    t.insert(2, ScriptedCard(other));
    Driver driver("local", 0);
    const Bytes expected = NFC::MifareSAM::ExpectedATR;
    // The card in slot 1 was given 4 + 15 = 19 bytes, yet 28 come back. The ATR is therefore
    // replaced as a whole once the historical bytes match, not rebuilt from the record.
    ASSERT_EQ(expected.size(), 28u);
    for (int slot : {0, 1}) {
        Bytes atr;
        ASSERT_TRUE(driver.ISO7816_powerOn(slot, &atr)) << slot;
        EXPECT_EQ(atr, expected) << slot;
    }
}

TEST(LocalDriver, EmptySlots)
{
    Terminal t(EMPTY);
    Driver driver("local", 0);
    Bytes atr;
    Bytes reply;
    int sw = 0;
    testsupport::LogCapture capture;
    EXPECT_EQ(driver.ISO7816_slotState(3), NFC::Driver::SlotEmpty);
    EXPECT_FALSE(driver.ISO7816_powerOn(3, &atr));
    // Powering off an empty slot counts as success, while power-on and both kinds of exchange
    // fail.
    EXPECT_TRUE(driver.ISO7816_powerOff(3));
    EXPECT_FALSE(driver.ISO7816_transceive(3, {0xFF, 0x10}, reply));
    EXPECT_FALSE(driver.ISO7816_exchangeAPDU(3, {}, nullptr, &reply, sw));
    EXPECT_TRUE(logged(capture, "ERROR: getSAM : 2"));
}

TEST(LocalDriver, ClockSettings)
{
    Terminal t(EMPTY);
    ScriptedCard& card = t.insert(1, ScriptedCard({0x3B, 0x00}));
    Driver driver("local", 0);
    NFC::Driver::CommSettings settings;

    // Too low: refused, nothing opened.
    settings.clockFrequency = 1;
    {
        testsupport::LogCapture capture;
        EXPECT_FALSE(driver.ISO7816_setCommSettings(0, settings));
        EXPECT_TRUE(logged(capture, "ERROR: ISO7816_setCommSettings : frequency too low"));
    }
    EXPECT_EQ(card.resets, 0);

    // A closed slot is opened with the new setting.
    settings.clockFrequency = 5;
    // Index 5 stands for clock 19. Opening a slot this way takes one reset, not the two of
    // ISO7816_powerOn.
    EXPECT_TRUE(driver.ISO7816_setCommSettings(0, settings));
    EXPECT_EQ(t.eventCount("smartcard 1 setClock 19"), 1u);
    EXPECT_EQ(card.resets, 1);

    // An open one gets the setting and a reset.
    settings.clockFrequency = 2;
    EXPECT_TRUE(driver.ISO7816_setCommSettings(0, settings));
    EXPECT_EQ(t.eventCount("smartcard 1 setClock 51"), 1u);
    EXPECT_EQ(card.resets, 2);
    EXPECT_EQ(driver.slotClock(0), Driver::Clock51);

    // No clock given: the slot keeps its own.
    settings.clockFrequency = NFC::Driver::CommSettings::KeepClock;
    EXPECT_TRUE(driver.ISO7816_setCommSettings(0, settings));
    // Keeping the clock still applies it again, hence the second event with the same value.
    EXPECT_EQ(t.eventCount("smartcard 1 setClock 51"), 2u);
    EXPECT_EQ(driver.slotClock(0), Driver::Clock51);

    // The setting outlives the card: the next opening uses it.
    EXPECT_TRUE(driver.ISO7816_powerOff(0));
    EXPECT_FALSE(card.powered);
    EXPECT_TRUE(driver.ISO7816_powerOn(0, nullptr));
    // Powering on a closed slot opens it twice, so the count goes from 2 to 4. The count for 19
    // stays at 1, which shows that the default did not come back.
    EXPECT_EQ(t.eventCount("smartcard 1 setClock 51"), 4u);
    EXPECT_EQ(t.eventCount("smartcard 1 setClock 19"), 1u);
}

TEST(LocalDriver, CommandBytes)
{
    NFC::Driver::APDUHeader apdu{0x80, 0xCA, 0x01, 0x02, 0, 0, true, false};
    // The length is given explicitly because the bytes contain zeros, at which a plain C string
    // would end. Without data no Lc byte is sent, so the fifth byte here is Le.
    EXPECT_EQ(Driver::apduBytes(apdu, nullptr), std::string("\x80\xCA\x01\x02\x00", 5));
    apdu.hasLe = false;
    EXPECT_EQ(Driver::apduBytes(apdu, nullptr), std::string("\x80\xCA\x01\x02", 4));
    const Bytes data{0xAA, 0xBB};
    apdu.lc = 2;
    apdu.hasLe = true;
    apdu.le = 0x110; // only the low byte is sent
    // Lc goes before the data and Le after it; 0x110 is cut to 0x10.
    EXPECT_EQ(Driver::apduBytes(apdu, &data), std::string("\x80\xCA\x01\x02\x02\xAA\xBB\x10", 8));
    const NFC::Driver::TPDUHeader tpdu{0x00, 0xB0, 0x00, 0x00, 0x08};
    EXPECT_EQ(Driver::tpduBytes(tpdu, nullptr), std::string("\x00\xB0\x00\x00\x08", 5));
    // The fifth byte of a TPDU goes out as given: it stays 0x08 although two data bytes follow.
    EXPECT_EQ(Driver::tpduBytes(tpdu, &data), std::string("\x00\xB0\x00\x00\x08\xAA\xBB", 7));
}

TEST(LocalDriver, ExchangesSplitTheStatusWord)
{
    Terminal t(EMPTY);
    // The replies are used in order and the last one is repeated, so three entries serve the four
    // exchanges below. None of them needs a power-on call first.
    ScriptedCard& card =
        t.insert(5, ScriptedCard({0x3B, 0x00}, {{0x01, 0x02, 0x03, 0x90, 0x00}, {0x90, 0x00}, {0x6A, 0x82}}));
    Driver driver("local", 0);
    Bytes reply;
    int sw = 0;
    const NFC::Driver::APDUHeader header{0x00, 0xA4, 0x04, 0x00, 0, 0, true, false};
    ASSERT_TRUE(driver.ISO7816_exchangeAPDU(3, header, nullptr, &reply, sw));
    // The last two bytes form the status word, high byte first, and the bytes before them are the
    // reply: 01 02 03 90 00 gives 0x9000 and three bytes.
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(reply, (Bytes{1, 2, 3}));
    EXPECT_EQ(card.commands.back(), (Bytes{0x00, 0xA4, 0x04, 0x00, 0x00}));

    ASSERT_TRUE(driver.ISO7816_exchangeTPDU(3, {0x00, 0xB0, 0x00, 0x00, 0x00}, nullptr, &reply, sw));
    EXPECT_EQ(sw, 0x9000);
    // The three bytes of the previous exchange must be gone: a reply that is only a status word
    // empties the output.
    EXPECT_TRUE(reply.empty());

    // No reply output: only the status word.
    ASSERT_TRUE(driver.ISO7816_exchangeAPDU(3, header, nullptr, nullptr, sw));
    // An error status from the card is still a completed exchange. The call returns true, so
    // callers have to look at sw as well.
    EXPECT_EQ(sw, 0x6A82);

    // Raw bytes come back whole.
    ASSERT_TRUE(driver.ISO7816_transceive(3, {0xFF, 0x11, 0x96, 0x78}, reply));
    EXPECT_EQ(reply, (Bytes{0x6A, 0x82}));
    EXPECT_EQ(card.commands.back(), (Bytes{0xFF, 0x11, 0x96, 0x78}));
}

TEST(LocalDriver, RepliesWithoutStatusWordFailTheExchange)
{
    // Neither reply has the two bytes a status word takes.
    for (const Bytes& shortReply : {Bytes{}, Bytes{0x90}}) {
        Terminal t(EMPTY);
        t.insert(1, ScriptedCard({0x3B, 0x00}, {shortReply}));
        Driver driver("local", 0);
        // These start values are marks: a failed exchange must leave both outputs as they were,
        // which the last two checks confirm.
        Bytes reply{0xEE};
        int sw = 0x1234;
        EXPECT_FALSE(driver.ISO7816_exchangeAPDU(0, {0x00, 0x84, 0x00, 0x00, 0, 8, true, false}, nullptr, &reply, sw));
        EXPECT_FALSE(driver.ISO7816_exchangeTPDU(0, {0x00, 0x84, 0x00, 0x00, 0x08}, nullptr, &reply, sw));
        EXPECT_EQ(sw, 0x1234);
        EXPECT_EQ(reply, Bytes{0xEE});
    }
}
