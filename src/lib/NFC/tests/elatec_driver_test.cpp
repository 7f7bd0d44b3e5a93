// Elatec TWN driver against the simulated reader on a pty: open and identity,
// LEDs, tag search and the SAK table, contact slots with a simulated MIFARE
// SAM AV2, communication settings, and exchanges with simulated cards.
#include "Common/ISO14443.h"
#include "Common/ISO7816.h"
#include "Common/NFCTag.h"
#include "Elatec/ElatecDriver.h"
#include "Protocols/MifareSAM.h"
#include "Protocols/Ultralight.h"
#include "cards/UltralightCard.h"
#include "elatec/ElatecReader.h"
#include "elatec_peer.h"
#include "sam/MifareSamAV2.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

using namespace elatectest;
using sim::ElatecReader;
using testsupport::PtyPair;

namespace {

// Exercises ElatecTWN::Driver over a pty whose master side is served by a simulated reader, so a
// driver call travels through real framing down to a card model and back. The usual course is to
// give the reader a version, cards or faults, run the fixture's open(), call the driver, and
// compare its results with what the reader recorded. open() comes before the calls being counted,
// since it also clears the log of calls made while opening. Tables of cases feed the parameterised
// tests for framings, tag types and settings. Card models are inspected under withLock, as the
// reader's thread uses them too.
constexpr uint16_t FnSearchTag = 0x0500;
constexpr uint16_t FnPowerOn = 0x1001;
constexpr uint16_t FnATS = 0x1200;
constexpr uint16_t FnATQA = 0x1204;
constexpr uint16_t FnSAK = 0x1205;

size_t countOf(const std::vector<uint16_t>& functions, uint16_t function)
{
    return size_t(std::count(functions.begin(), functions.end(), function));
}

class ElatecDriverTest : public testing::Test {
protected:
    // The framing is fixed when the reader is built, so a parameterised fixture has to pass its
    // value through this constructor.
    explicit ElatecDriverTest(ElatecReader::Framing framing = ElatecReader::Framing::Binary)
        : reader(pty.master(), framing)
    {
    }

    // The ASSERT in here only returns from this helper. After a failed open the test is marked
    // failed, but its remaining lines still run.
    void open(const std::string& version = "TWN4/B1.08/CCF4.06/PRS1.05")
    {
        // Must come before the open, because the driver reads the version string while opening and
        // later calls work from it.
        reader.setVersion(version);
        std::string error;
        // The mode probe gives the reader 100 ms to answer; on a loaded
        // machine the simulated reader's thread may miss that once, where a
        // driver that cannot detect the mode fails every time.
        bool opened = false;
        for (int attempt = 0; attempt < 3 && !opened; ++attempt)
            opened = driver->open(pty.slavePath(), 9600, &error);
        ASSERT_TRUE(opened) << error;
        // Drops the probe, identity and LED calls of the open, so a test that counts functions
        // starts from zero.
        reader.clearLog();
    }

    // Declaration order matters: the reader's constructor uses pty.master(). Destruction runs the
    // other way, so the fixture lets go of the driver first, then stops the reader, and the pty
    // goes last.
    PtyPair pty;
    ElatecReader reader;
    // Shared, because the ISO14443 and ISO7816 wrappers used below take the driver as a shared
    // pointer.
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
};

TEST(ElatecDriverClosed, FailsEverythingButTheFixedIdentity)
{
    ElatecTWN::Driver driver;
    EXPECT_FALSE(driver.isOpen());
    EXPECT_FALSE(driver.status());
    int type = 0;
    Bytes uid, ats;
    EXPECT_FALSE(driver.searchTag(type, uid, ats, 0));
    EXPECT_FALSE(driver.setLEDs(1));
    // LED count, slot count and manufacturer are constants of the driver and hold without a
    // reader. Model, firmware and UID stay empty until an open has read them.
    EXPECT_EQ(driver.ISO7816_slots(), 2);
    EXPECT_EQ(driver.ISO7816_slotState(0), 0);
    const auto info = driver.info();
    EXPECT_EQ(info.type, NFC::Driver::Unknown);
    EXPECT_EQ(info.manufacturer, "Elatec");
    EXPECT_EQ(info.model, "");
    EXPECT_EQ(info.firmware, "");
    EXPECT_EQ(info.leds, 2);
    EXPECT_EQ(info.slots, 2);
    EXPECT_EQ(info.deviceUID, "");
    // Closing a driver that was never opened succeeds, and so does closing it again.
    EXPECT_TRUE(driver.close());
    EXPECT_TRUE(driver.close());
    bool reboot = false;
    EXPECT_FALSE(driver.updateFirmware("/tmp/x", reboot, [](int, int, int) {}));
}

TEST(ElatecDriverOpen, ReportsWhyTheReaderCouldNotBeOpened)
{
    ElatecTWN::Driver driver;
    std::string error;
    EXPECT_FALSE(driver.open("/dev/no-such-reader", 115200, &error));
    // A path that does not exist is reported with the system's own text for the error number.
    EXPECT_EQ(error, std::strerror(ENOENT));

    PtyPair silent; // a port where no reader answers
    // Here the port itself opens, so the failure comes from the mode probes that get no reply, and
    // it has a message of its own.
    EXPECT_FALSE(driver.open(silent.slavePath(), 115200, &error));
    EXPECT_EQ(error, "Could not initialize device");
    EXPECT_FALSE(driver.isOpen());
}

TEST_F(ElatecDriverTest, OpenReadsTheIdentityAndRunsAt115200)
{
    reader.setDeviceUID({0x00, 0x1A, 0x2B});
    open();
    // open() asks for 9600 baud, yet the line ends up at 115200: the rate passed in does not
    // decide the rate in use.
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    EXPECT_TRUE(driver->status());
    auto info = driver->info();
    EXPECT_EQ(info.type, NFC::Driver::Serial);
    EXPECT_EQ(info.model, "TWN4");
    EXPECT_EQ(info.firmware, "TWN4/B1.08/CCF4.06/PRS1.05");
    // The three UID bytes 00 1A 2B come back as upper-case hex with leading zeros kept.
    EXPECT_EQ(info.deviceUID, "001A2B");

    // What the last open read stays after close.
    EXPECT_TRUE(driver->close());
    EXPECT_FALSE(driver->isOpen());
    EXPECT_FALSE(driver->status());
    EXPECT_EQ(driver->info().firmware, "TWN4/B1.08/CCF4.06/PRS1.05");

    reader.setUSBType(2);
    // The same driver object is opened again and must replace what it remembered. The model is the
    // version text up to the first slash, so a text without a slash is model and firmware at once.
    open("TWN4 without parts");
    info = driver->info();
    EXPECT_EQ(info.type, NFC::Driver::USB);
    EXPECT_EQ(info.model, "TWN4 without parts");
}

TEST_F(ElatecDriverTest, ForwardsBeepTagTypesAndRF)
{
    open();
    EXPECT_TRUE(driver->beep(50, 2600, 70, 0));
    ASSERT_EQ(reader.beeps().size(), 1u);
    EXPECT_EQ(reader.beeps()[0].volume, 50);
    EXPECT_EQ(reader.beeps()[0].frequency, 2600);
    EXPECT_EQ(reader.beeps()[0].onMs, 70);
    EXPECT_EQ(reader.beeps()[0].offMs, 0);
    // Two different masks show that the order is kept, and the top bit in the second shows that
    // all 32 bits arrive.
    EXPECT_TRUE(driver->setTagTypes(0x0000000F, 0x80000001));
    EXPECT_EQ(reader.tagTypes(), std::make_pair(uint32_t(0x0000000F), uint32_t(0x80000001)));
    EXPECT_TRUE(driver->enableRF());
    // The two logged calls are the beep and the tag types.
    EXPECT_TRUE(reader.functions().size() == 2u); // enableRF sends nothing
    EXPECT_TRUE(driver->disableRF());
    EXPECT_TRUE(driver->reset());
}

std::string framingName(ElatecReader::Framing framing)
{
    // Indexed by the enumerator's value, so the order has to follow the declaration of Framing.
    // The text becomes part of a test name, which must be unique and made of letters and digits.
    static const char* const names[] = {"Binary", "BinaryCRC", "Ascii", "AsciiCRC"};
    return names[int(framing)];
}

class ElatecDriverFraming : public ElatecDriverTest, public testing::WithParamInterface<ElatecReader::Framing> {
protected:
    ElatecDriverFraming() : ElatecDriverTest(GetParam()) {}
};

TEST_P(ElatecDriverFraming, OpensWhateverFramingTheReaderUses)
{
    open();
    // The mode is found during open(). One beep that arrives and is acknowledged shows that normal
    // calls keep using the framing that was found.
    EXPECT_TRUE(driver->beep(10, 1000, 20, 20));
    EXPECT_EQ(reader.beeps().size(), 1u);
    EXPECT_EQ(reader.rejectedFrames(), 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, ElatecDriverFraming,
                         testing::Values(ElatecReader::Framing::Binary, ElatecReader::Framing::BinaryCRC,
                                         ElatecReader::Framing::Ascii, ElatecReader::Framing::AsciiCRC),
                         [](const auto& info) { return framingName(info.param); });

// --- LEDs --------------------------------------------------------------------

TEST_F(ElatecDriverTest, LedMasksToggleOnlyTheReaderLedsThatChange)
{
    reader.setVersion("TWN4/B1.08/CCF4.06/PRS1.05");
    // Opens directly and not through the fixture's open(), which would clear the log and with it
    // the LED calls that the open makes.
    ASSERT_TRUE(driver->open(pty.slavePath(), 115200, nullptr));
    using Led = ElatecReader::LedCall;
    // Compares function number and mask in order. The size check has to come first, because
    // std::equal with three iterators would read past the end of a shorter second list.
    auto same = [](const std::vector<Led>& a, const std::vector<Led>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Led& x, const Led& y) {
                   return x.function == y.function && x.mask == y.mask;
               });
    };
    // Open sets all three LEDs up and switches them off.
    EXPECT_TRUE(same(reader.ledCalls(), {{0x0410, 7}, {0x0412, 7}}));

    // One setLEDs call: the driver's mask, the reader LEDs that the single toggle call must name,
    // and the reader LEDs lit afterwards. Driver bits and reader bits are numbered differently.
    struct Step {
        uint8_t mask;
        int toggled; // -1: nothing sent
        uint8_t lit;
    };
    // The toggle mask is the old lit set XOR the new one. Mask 1 lights reader LED 4. Mask 3 means
    // the same reader LED, so nothing is sent. Mask 8 means reader LED 1, so 4 XOR 1 = 5 is
    // toggled and 1 stays lit. Mask 7 means 6, so 1 XOR 6 = 7 goes out. The rows depend on each
    // other and cannot be reordered.
    const Step steps[] = {
        {1, 4, 4}, {3, -1, 4}, {8, 5, 1}, {7, 7, 6}, {4, 4, 2}, {0, 2, 0}, {0, -1, 0},
    };
    for (const Step& step : steps) {
        // Clears the recorded calls but not the LEDs themselves, so the lit state carries over
        // from step to step.
        reader.clearLog();
        EXPECT_TRUE(driver->setLEDs(step.mask));
        const auto calls = reader.ledCalls();
        if (step.toggled < 0) {
            EXPECT_TRUE(calls.empty()) << int(step.mask);
        } else {
            EXPECT_TRUE(same(calls, {{0x0413, uint8_t(step.toggled)}})) << int(step.mask);
        }
        EXPECT_EQ(reader.leds(), step.lit) << int(step.mask);
    }

    // A new open starts from all LEDs off again.
    EXPECT_TRUE(driver->setLEDs(8));
    // Mask 8 left reader LED 1 lit. If the driver still remembered that after the new open,
    // setLEDs(1) would toggle 5 and not 4.
    driver->close();
    ASSERT_TRUE(driver->open(pty.slavePath(), 115200, nullptr));
    reader.clearLog();
    EXPECT_TRUE(driver->setLEDs(1));
    EXPECT_TRUE(same(reader.ledCalls(), {{0x0413, 4}}));
}

TEST_F(ElatecDriverTest, FailedLedToggleKeepsTheRememberedState)
{
    open();
    reader.muteNextReplies(1);
    EXPECT_FALSE(driver->setLEDs(1));
    reader.clearLog();
    // The same mask again must be sent again. Had the driver stored the state of the unanswered
    // call, it would see no change here and send nothing.
    EXPECT_TRUE(driver->setLEDs(1));
    ASSERT_EQ(reader.ledCalls().size(), 1u);
    EXPECT_EQ(reader.ledCalls()[0].mask, 4);
}

// --- tag search ----------------------------------------------------------------

struct TagCase {
    // Also used as the test name suffix, so it may hold only letters, digits and underscores and
    // must not repeat.
    const char* name;
    // The type byte the reader reports with the search result. SAK, ATQA and ATS take part in the
    // choice only for 0x80.
    uint8_t readerType;
    uint8_t sak;
    uint16_t atqa;
    Bytes ats;
    int expected;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

// Six bytes with the leading length byte counting itself, as ISO 14443-4 lays down. It has to stay
// above TAGS, which copies it during initialisation in declaration order.
const Bytes SOME_ATS{0x06, 0x75, 0x77, 0x81, 0x02, 0x80};

// The SAK picks the type, and two further values refine it. An ATS turns SAK 0x08 from Classic 1K
// into Plus 2K, and 0x18 from Classic 4K into Plus 4K. For SAK 0x20 the ATQA decides: 0x0344 is
// DESFire, 0x0044 Plus 2K, 0x0042 Plus 4K, and 0x0001 falls back to plain ISO14443_4, as the
// unlisted SAK 0x28 does.
const TagCase TAGS[] = {
    {"Ultralight", 0x80, 0x00, 0x0044, {}, NFC::Tag::MifareUltralight},
    {"Classic1K", 0x80, 0x08, 0x0004, {}, NFC::Tag::MifareClassic1K},
    {"Plus2KWithAts", 0x80, 0x08, 0x0004, SOME_ATS, NFC::Tag::MifarePlus2K},
    {"ClassicMini", 0x80, 0x09, 0x0004, {}, NFC::Tag::MifareClassicMini},
    {"Plus2K", 0x80, 0x10, 0x0004, {}, NFC::Tag::MifarePlus2K},
    {"Plus4K", 0x80, 0x11, 0x0002, {}, NFC::Tag::MifarePlus4K},
    {"Classic4K", 0x80, 0x18, 0x0002, {}, NFC::Tag::MifareClassic4K},
    {"Plus4KWithAts", 0x80, 0x18, 0x0002, SOME_ATS, NFC::Tag::MifarePlus4K},
    {"DESFire", 0x80, 0x20, 0x0344, SOME_ATS, NFC::Tag::MifareDESFire},
    {"Sak20Atqa0044", 0x80, 0x20, 0x0044, SOME_ATS, NFC::Tag::MifarePlus2K},
    {"Sak20Atqa0042", 0x80, 0x20, 0x0042, SOME_ATS, NFC::Tag::MifarePlus4K},
    {"Sak20Atqa0001", 0x80, 0x20, 0x0001, SOME_ATS, NFC::Tag::ISO14443_4},
    {"OtherSak", 0x80, 0x28, 0x0004, {}, NFC::Tag::ISO14443_4},
    {"TypeB", 0x81, 0x00, 0x0000, {}, NFC::Tag::ISO14443B},
    {"OtherHighFrequency", 0x82, 0x00, 0x0000, {}, NFC::Tag::Unknown},
};

class ElatecDriverTag : public ElatecDriverTest, public testing::WithParamInterface<TagCase> {};

TEST_P(ElatecDriverTag, MapsTheReaderTypeAndSakOntoTheTagType)
{
    const TagCase& c = GetParam();
    const Bytes uid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    reader.place(std::make_shared<ScriptedTag>(uid, c.atqa, c.sak, c.ats), c.readerType);
    open();
    int type = 0;
    Bytes gotUid;
    Bytes ats{0xDE, 0xAD}; // left from an earlier tag
    // With timeout 0 a card already in the field must be found by the first search.
    ASSERT_TRUE(driver->searchTag(type, gotUid, ats, 0));
    EXPECT_EQ(type, c.expected);
    EXPECT_EQ(gotUid, uid);
    // For the rows without an ATS this holds only if the driver empties the vector, which came in
    // with two bytes.
    EXPECT_EQ(ats, c.ats);
}

INSTANTIATE_TEST_SUITE_P(Tags, ElatecDriverTag, testing::ValuesIn(TAGS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElatecDriverTest, LowFrequencyTagIsUnknownWithoutAskingForTypeAData)
{
    const Bytes uid{0x01, 0x02, 0x03, 0x04, 0x05};
    // The tag could still deliver an ATQA, SAK and ATS. Type 0x40 alone must keep the driver from
    // asking for them.
    reader.place(std::make_shared<ScriptedTag>(uid, 0x0044, 0x00, SOME_ATS), 0x40);
    open();
    int type = 0;
    Bytes gotUid, ats{0x01};
    ASSERT_TRUE(driver->searchTag(type, gotUid, ats, 0));
    EXPECT_EQ(type, NFC::Tag::Unknown);
    EXPECT_EQ(gotUid, uid);
    EXPECT_TRUE(ats.empty());
    const auto functions = reader.functions();
    // The whole log is compared, so one extra query after the search would fail the test.
    EXPECT_EQ(functions, std::vector<uint16_t>{FnSearchTag});
}

TEST_F(ElatecDriverTest, SearchOnAnEmptyFieldPollsUntilTheTimeout)
{
    open();
    int type = 0;
    Bytes uid, ats;
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 0));
    // Timeout 0 means one search, not none.
    EXPECT_EQ(reader.functions(), std::vector<uint16_t>{FnSearchTag});
    reader.clearLog();
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 200));
    // How many searches fit into 200 ms depends on the machine, so only a repeat is required.
    EXPECT_GE(countOf(reader.functions(), FnSearchTag), 2u);

    reader.place(std::make_shared<ScriptedTag>(Bytes{1, 2, 3, 4}, 0x0004, 0x08));
    EXPECT_TRUE(driver->searchTag(type, uid, ats, 200));
    EXPECT_EQ(type, NFC::Tag::MifareClassic1K);
    // A successful search leaves the field on, so that the card stays usable for exchanges, until
    // disableRF switches it off.
    EXPECT_TRUE(reader.rfOn());
    EXPECT_TRUE(driver->disableRF());
    EXPECT_FALSE(reader.rfOn());
}

// --- cards in the field ---------------------------------------------------------

// A DESFire EV1 answering GetVersion in three frames.
class VersionChainTag : public ScriptedTag {
public:
    // SAK 0x20 with ATQA 0x0344 is the pair that the driver maps to DESFire.
    VersionChainTag() : ScriptedTag({0x04, 0x52, 0x4A, 0x12, 0x34, 0x56, 0x80}, 0x0344, 0x20, SOME_ATS) {}

    std::optional<sim::Bytes> exchange4(const sim::Bytes& frame) override
    {
        received.push_back(frame);
        static const sim::Bytes parts[] = {
            {0xAF, 0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05},
            {0xAF, 0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05},
            {0x00, 0x04, 0x52, 0x4A, 0x12, 0x34, 0x56, 0x80, 0xBA, 0x34, 0x4C, 0x81, 0x50, 0x21, 0x13},
        };
        // 0x60 starts the chain from whatever state the card is in. 0xAF continues it only after
        // part one or two, so a 0xAF at the beginning or after the last part is answered with
        // 0xAE.
        const bool first = frame == sim::Bytes{0x60};
        const bool more = frame == sim::Bytes{0xAF} && step > 0 && step < 3;
        if (!first && !more)
            return sim::Bytes{0xAE};
        // step counts the parts already sent: 0x60 sets it to 1 and returns parts[0], the next
        // 0xAF makes it 2 and returns parts[1]. The check above keeps the index at 2 or below.
        step = first ? 1 : step + 1;
        return parts[step - 1];
    }
    // A reset card has forgotten its chain, so a 0xAF that follows is refused.
    void reset() override { step = 0; }

    int step = 0;
};

TEST_F(ElatecDriverTest, LayerFourExchangesReachADESFire)
{
    auto card = std::make_shared<VersionChainTag>();
    reader.place(card);
    open();
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 500));
    EXPECT_EQ(type, NFC::Tag::MifareDESFire);
    EXPECT_EQ(ats, SOME_ATS);

    NFC::ISO14443 iso(driver);
    Bytes answer;
    ASSERT_TRUE(iso.TDX4({0x60}, answer));
    EXPECT_EQ(answer, (Bytes{0xAF, 0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05}));
    ASSERT_TRUE(iso.TDX4({0xAF}, answer));
    EXPECT_EQ(answer, (Bytes{0xAF, 0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05}));
    ASSERT_TRUE(iso.TDX4({0xAF}, answer));
    ASSERT_EQ(answer.size(), 15u);
    EXPECT_EQ(answer[0], 0x00);
    // Bytes 1 to 7 of the last part hold the UID. It must equal the one from the search, which
    // ties the exchange to the card that was selected.
    EXPECT_EQ(Bytes(answer.begin() + 1, answer.begin() + 8), uid);
    EXPECT_TRUE(iso.checkPresence());

    reader.clearField();
    // With the card gone the exchange has to fail, even though the same command was answered
    // before.
    EXPECT_FALSE(iso.TDX4({0x60}, answer));
    EXPECT_FALSE(iso.checkPresence());
}

TEST_F(ElatecDriverTest, LayerThreeFramesReachAnUltralight)
{
    const Bytes uid{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    auto card = std::make_shared<sim::UltralightEV1Card>(uid);
    card->setPage(4, {0xCA, 0xFE, 0xBA, 0xBE});
    reader.place(card);
    open();
    int type = 0;
    Bytes gotUid, ats;
    ASSERT_TRUE(driver->searchTag(type, gotUid, ats, 500));
    EXPECT_EQ(type, NFC::Tag::MifareUltralight);

    NFC::Ultralight tag(std::make_shared<NFC::ISO14443>(driver), gotUid, ats);
    Bytes data;
    ASSERT_EQ(tag.read(4, data), NFC::Ultralight::Error::None);
    // Only the first four bytes are compared, since they belong to the page that was asked for.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
    ASSERT_EQ(tag.write(5, {1, 2, 3, 4}), NFC::Ultralight::Error::None);
    // The write is checked in the card model itself and not by reading back through the driver.
    // The lock keeps the reader's thread away from the card meanwhile.
    reader.withLock([&] { EXPECT_EQ(card->page(5), (sim::Page{1, 2, 3, 4})); });
}

// --- contact slots ----------------------------------------------------------

TEST_F(ElatecDriverTest, SlotStatePowersTheCardOnceAndFollowsPowerOff)
{
    reader.insert(0, std::make_shared<EchoCard>());
    open();
    // The states are 0 for no card, 1 for a card without power and 2 for a powered card. The first
    // query finds out by powering the card, which is why one power-on appears in the log.
    EXPECT_EQ(driver->ISO7816_slotState(0), 2);
    EXPECT_EQ(countOf(reader.functions(), FnPowerOn), 1u);
    EXPECT_EQ(driver->ISO7816_slotState(0), 2);
    EXPECT_EQ(countOf(reader.functions(), FnPowerOn), 1u);
    EXPECT_TRUE(driver->ISO7816_powerOff(0));
    // After an explicit power-off the query must report 1 and leave the card off. The count below
    // would become 2 if it powered the card again.
    EXPECT_EQ(driver->ISO7816_slotState(0), 1);
    EXPECT_EQ(countOf(reader.functions(), FnPowerOn), 1u);
    Bytes atr;
    EXPECT_TRUE(driver->ISO7816_powerOn(0, &atr));
    EXPECT_EQ(atr, EchoCard().atr());
    EXPECT_EQ(driver->ISO7816_slotState(0), 2);

    // An empty slot has no card to report.
    EXPECT_EQ(driver->ISO7816_slotState(1), 0);
    EXPECT_FALSE(driver->ISO7816_powerOff(1));

    // Slots outside 0..1 fail without a call to the reader.
    reader.clearLog();
    // The values just outside the valid range at both ends.
    for (int slot : {2, -1}) {
        EXPECT_FALSE(driver->ISO7816_powerOn(slot, &atr));
        EXPECT_FALSE(driver->ISO7816_powerOff(slot));
        EXPECT_EQ(driver->ISO7816_slotState(slot), 0);
    }
    EXPECT_TRUE(reader.functions().empty());

    // Closed, the driver reports no card; the next open starts over.
    driver->close();
    EXPECT_EQ(driver->ISO7816_slotState(0), 0);
    open();
    EXPECT_EQ(driver->ISO7816_slotState(0), 2);
    // open() cleared the log, so this one power-on belongs to the new session: the driver did not
    // carry the old powered state over.
    EXPECT_EQ(countOf(reader.functions(), FnPowerOn), 1u);
}

struct SettingsCase {
    const char* name;
    std::string version;
    NFC::Driver::CommSettings settings;
    Bytes expected;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// The reserved fields keep their defaults, which go out as the four zero bytes after protocol and
// clock.
NFC::Driver::CommSettings samDefaults()
{
    NFC::Driver::CommSettings s;
    s.protocol = 1;
    s.clockFrequency = 5;
    s.protocolData = {0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
    return s;
}

// Distinct values make the position and byte order of the fields visible: 0x1234 must go out as 12
// 34, high byte first.
NFC::Driver::CommSettings withProtocol(int protocol)
{
    NFC::Driver::CommSettings s;
    s.protocol = protocol;
    s.clockFrequency = 2;
    s.reserved1 = 0x1234;
    s.reserved2 = 0xABCD;
    s.protocolData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    return s;
}

// Protocol, clock, two reserved words and seven protocol bytes: 1 + 1 + 2 + 2 + 7 = 13 bytes.
const Bytes SAM_BYTES{0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};

// Protocol 1 gets a 14th byte, zero, at SDK 4.06 and 4.10, but not at 4.05 or when the version
// names no SDK. Protocol 0 sends five of its seven protocol bytes and then two zeros. Protocol 2
// ends after the six common bytes.
const SettingsCase SETTINGS[] = {
    {"SamOnSdk405", "TWN4/B1.08/CCF4.05/PRS1.05", samDefaults(), SAM_BYTES},
    {"SamOnSdk406", "TWN4/B1.08/CCF4.06/PRS1.05", samDefaults(),
     {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00, 0x00}},
    {"SamOnSdk410", "TWN4/B1.08/CCF4.10", samDefaults(),
     {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00, 0x00}},
    {"SamWithoutSdkPart", "TWN4/B1.08", samDefaults(), SAM_BYTES},
    {"T0", "TWN4/B1.08/CCF4.06", withProtocol(0),
     {0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00}},
    {"OtherProtocol", "TWN4/B1.08/CCF4.06", withProtocol(2), {0x02, 0x02, 0x12, 0x34, 0xAB, 0xCD}},
};

class ElatecDriverSettings : public ElatecDriverTest, public testing::WithParamInterface<SettingsCase> {};

TEST_P(ElatecDriverSettings, SendsTheSettingsBytesForTheReadersSdk)
{
    // Uses slot 1, so a driver that ignored the slot argument would leave commSettings(1) without
    // the expected bytes.
    reader.insert(1, std::make_shared<EchoCard>());
    open(GetParam().version);
    EXPECT_TRUE(driver->ISO7816_setCommSettings(1, GetParam().settings));
    EXPECT_EQ(reader.commSettings(1), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, ElatecDriverSettings, testing::ValuesIn(SETTINGS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElatecDriverTest, SdkVersionIsTheNumberInTheThirdVersionPart)
{
    // Major and minor are joined in decimal: CCF4.06 gives 406, and the leading zero of 04.08
    // changes nothing. Without a usable third part the result is 0, and a doubled slash does not
    // turn B1.08 into one.
    const std::pair<std::string, int> cases[] = {
        {"", 0}, {"TWN4/B1.08", 0}, {"TWN4//B1.08", 0}, {"TWN4/B1.08/CCF4.06/PRS1.05", 406}, {"A/B/CCF4.10", 410},
        {"A/B/CCF0.98", 98}, {"A/B/CCF04.08", 408},
    };
    for (const auto& [version, sdk] : cases) {
        open(version);
        EXPECT_EQ(driver->getSdkVersionInt(), sdk) << version;
    }
}

TEST_F(ElatecDriverTest, ApdusAndTpdusReachTheSlotCard)
{
    auto card = std::make_shared<EchoCard>();
    reader.insert(0, card);
    open();
    ASSERT_TRUE(driver->ISO7816_powerOn(0, nullptr));

    int sw = 0;
    // Starts non-empty, because a reply that is just the status word must leave the response
    // empty.
    Bytes response{0xEE};
    const Bytes data{0xA0, 0xA1};
    // Class, instruction, P1, P2, the data length 2, le 0, then hasLe and the second flag.
    NFC::Driver::APDUHeader apdu{0x80, 0x12, 0x01, 0x02, 2, 0, true, false};
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(0, apdu, &data, &response, sw));
    EXPECT_EQ(sw, 0x9000);
    EXPECT_TRUE(response.empty());
    apdu = {0x80, 0x34, 0x00, 0x00, 0, 0, false, false};
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(0, apdu, nullptr, nullptr, sw));
    // In a TPDU the fifth header byte goes out as it stands, whether it announces data to send, as
    // the 02 below does, or not.
    NFC::Driver::TPDUHeader tpdu{0x00, 0x84, 0x00, 0x00, 0x08};
    ASSERT_TRUE(driver->ISO7816_exchangeTPDU(0, tpdu, nullptr, nullptr, sw));
    tpdu = {0x00, 0xD6, 0x00, 0x00, 0x02};
    ASSERT_TRUE(driver->ISO7816_exchangeTPDU(0, tpdu, &data, nullptr, sw));

    const std::vector<Bytes> expected = {
        {0x80, 0x12, 0x01, 0x02, 0x02, 0xA0, 0xA1, 0x00}, // Le 00 from hasLe with le 0
        {0x80, 0x34, 0x00, 0x00},                         // neither data nor Le
        {0x00, 0x84, 0x00, 0x00, 0x08},
        {0x00, 0xD6, 0x00, 0x00, 0x02, 0xA0, 0xA1},
    };
    reader.withLock([&] { EXPECT_EQ(card->commands, expected); });

    // The slot flags byte carries hasLe and the second flag.
    reader.clearLog();
    // le 0x0102 needs two bytes and shows their order in the parameters: 02 01, low byte first.
    // The flags byte is 01 for hasLe plus 02 for the second flag, so 03.
    apdu = {0x80, 0x34, 0x00, 0x00, 0, 0x0102, true, true};
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(0, apdu, nullptr, nullptr, sw));
    const auto calls = reader.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].parameters,
              (Bytes{0x20, 0x80, 0x34, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03, 0x00, 0x00, 0xFF, 0x00}));
}

TEST_F(ElatecDriverTest, MifareSamTalksThroughTheReaderSlot)
{
    auto sam = std::make_shared<sim::MifareSamAV2>();
    reader.insert(0, sam);
    open("TWN4/B1.08/CCF4.06/PRS1.05");

    auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
    EXPECT_EQ(slot->state(), 2);
    Bytes atr;
    // The state query above already powered the SAM. An explicit power-on must still succeed and
    // deliver the ATR.
    ASSERT_TRUE(slot->powerOn(&atr));
    EXPECT_EQ(atr, NFC::MifareSAM::ExpectedATR);

    NFC::MifareSAM client(slot, atr);
    // Sends the same values as samDefaults(). The version opened above names SDK 4.06, so the
    // 14-byte form is expected.
    ASSERT_TRUE(client.setDefaultPPS());
    EXPECT_EQ(reader.commSettings(0),
              (Bytes{0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00, 0x00}));

    // Removes what reached the SAM earlier, so that the first logged command is the one getVersion
    // sends.
    reader.withLock([&] { sam->clearLog(); });
    NFC::MifareSAM::Version version;
    ASSERT_EQ(client.getVersion(version), NFC::MifareSAM::Success);
    EXPECT_EQ(version.uid.size(), 7u);
    const auto apdus = reader.slotApdus(0);
    reader.withLock([&] {
        ASSERT_FALSE(sam->log().empty());
        EXPECT_EQ(sam->log().front(), (Bytes{0x80, 0x60, 0x00, 0x00, 0x00}));
        // The last APDU that the reader took for the slot and the last one the SAM received must
        // be the same bytes.
        EXPECT_EQ(apdus.back(), sam->log().back());
    });
    EXPECT_TRUE(client.check());
}

} // namespace
