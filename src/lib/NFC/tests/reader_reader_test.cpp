// NFC::Reader: probing, device operations, tag and SAM objects, errors.
#include "Common/NFCReader.h"
#include "Log.h"
#include "Protocols/Classic.h"
#include "Protocols/DESFire.h"
#include "Protocols/MifareSAM.h"
#include "Protocols/Ultralight.h"
#include "PtyPair.h"
#include "StderrCapture.h"
#include "TempDir.h"
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "terminal/PaymentTerminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using testsupport::PtyPair;
using testsupport::StderrCapture;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

// Counts matching lines, not matches, so a line holding the text twice counts once. Tests use it
// to show that a message was logged exactly once.
size_t count(const std::vector<std::string>& lines, const std::string& text)
{
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A card that only answers selection: enough to be found and classified.
class SelectOnlyCard : public sim::ContactlessCard {
public:
    // SAK, ATQA and ATS are the values a test varies to steer how the reader classifies the card.
    SelectOnlyCard(uint8_t sak, uint16_t atqa, Bytes ats) : m_sak(sak), m_atqa(atqa), m_ats(std::move(ats)) {}
    // The same UID for every instance, so such cards differ just in their selection values.
    Bytes uid() const override { return {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}; }
    uint16_t atqa() const override { return m_atqa; }
    uint8_t sak() const override { return m_sak; }
    Bytes ats() const override { return m_ats; }
    // No answer to any command after selection, so the class of these cards has to follow from the
    // selection values.
    std::optional<Bytes> transceive(const Bytes&) override { return std::nullopt; }

private:
    uint8_t m_sak;
    uint16_t m_atqa;
    Bytes m_ats;
};

// A contact card that is no MIFARE SAM.
class OtherCard : public sim::ContactCard {
public:
    explicit OtherCard(Bytes atr) : m_atr(std::move(atr)) {}
    Bytes atr() const override { return m_atr; }
    // 6D 00 is the ISO 7816 status for an unsupported instruction, so the card does answer but
    // carries out nothing.
    Bytes apdu(const Bytes&) override { return {0x6D, 0x00}; }

private:
    Bytes m_atr;
};

// Runs NFC::Reader over a pty with the simulated terminal behind it. The reader is declared last
// and so destroyed first, while the terminal and the pty still exist.
class ReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Log::open("readertest", true, false);
        Log::setLevel(Log::Debug);
    }

    // The default equals the speed the tests open with, so no speed search takes place unless a
    // test asks for another one.
    void start(unsigned baud = 115200)
    {
        sim::PaymentTerminal::Options o;
        o.baud = baud;
        o.firmwareDir = dir.path();
        terminal = std::make_unique<sim::PaymentTerminal>(pty, o);
    }
    // For tests that need a working reader. A failed open ends this helper, not the test that
    // called it.
    void openTerminal()
    {
        start();
        ASSERT_TRUE(reader.open(pty.slavePath(), 115200));
    }

    TempDir dir;
    PtyPair pty;
    std::unique_ptr<sim::PaymentTerminal> terminal;
    NFC::Reader reader;
};

TEST_F(ReaderTest, ReaderThatNeverOpenedFailsEverything)
{
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.searchTag(0), nullptr);
    EXPECT_EQ(reader.numberOfSlots(), 0);
    EXPECT_FALSE(reader.enableRF());
    EXPECT_FALSE(reader.disableRF());
    EXPECT_FALSE(reader.beep(50, 2600, 70, 0));
    EXPECT_FALSE(reader.setLEDs(1));
    EXPECT_FALSE(reader.setTagTypes(1, 2));
    bool reboot = false;
    EXPECT_FALSE(reader.updateFirmware("x.mfh", reboot, [](int, int, int) {}));
    EXPECT_EQ(reader.manufacturer(), "");
    EXPECT_EQ(reader.model(), "");
    EXPECT_EQ(reader.firmware(), "");
    // Without a device the reader returns an empty string here. The "n/a" seen in other tests
    // comes from the driver of an open terminal.
    EXPECT_EQ(reader.deviceUID(), "");
    EXPECT_EQ(reader.type(), "unknown");
    EXPECT_EQ(reader.iso14443(), nullptr);
    // False does not mean that a card is there. Without a device the reader cannot say that the
    // slot is empty.
    EXPECT_FALSE(reader.isSlotEmpty(0));
    EXPECT_EQ(reader.turnOnSam(0), nullptr);
    // None of the failed calls above recorded an error: the code is still 0 and the operation
    // empty.
    EXPECT_EQ(reader.error().code(), 0);
    EXPECT_EQ(reader.error().operation(), "");
}

TEST_F(ReaderTest, PortThatCannotOpenIsRecorded)
{
    EXPECT_FALSE(reader.open(dir.file("ttyMissing"), 115200));
    EXPECT_EQ(reader.error().operation(), "makeDevice");
    EXPECT_EQ(reader.error().code(), -1);
    // The system's own text comes through, unlike "NFC device not found", which is for a port that
    // opens but has nothing answering on it.
    EXPECT_EQ(reader.error().what(), std::strerror(ENOENT));
}

// The card manager's start: Elatec probe fails, the terminal is found at
// 57600 by the speed search, moved to 115200, identified and beeped.
TEST_F(ReaderTest, ProbingFindsTerminalBehindSpeedSearch)
{
    start(57600);
    StderrCapture capture;
    ASSERT_TRUE(reader.open(pty.slavePath(), 115200));
    const auto lines = capture.lines();
    // Gives the position of the first matching line, or the end if there is none. Comparing two
    // positions compares the order in which they were logged.
    const auto first = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_LT(first("[PRS] Detecting Elatec communication mode"), first("[Z2151] TX")) << "Elatec probed first";
    EXPECT_EQ(count(lines, "[NFCReader] Probing for NFC devices..."), 1u);
    EXPECT_EQ(count(lines, "[Z2151] Detected baud rate    : 57600 baud"), 1u);
    EXPECT_EQ(count(lines, "[NFCReader] Found 'PT-200' device : 2.4.1"), 1u);
    EXPECT_EQ(terminal->baud(), 115200u);
    // Ping 9, new settings 4 and GetInfo 1 come from opening the driver. The 5 is the beep with
    // which the reader makes sure that the device responds.
    EXPECT_EQ(terminal->commands(), (std::vector<int>{9, 4, 1, 5}));
    ASSERT_EQ(terminal->beeps().size(), 1u);
    EXPECT_EQ(terminal->beeps()[0].frequency, 2600);
    EXPECT_EQ(terminal->beeps()[0].duration, 70);

    EXPECT_TRUE(reader.isOpen());
    EXPECT_EQ(reader.manufacturer(), "Dedad");
    EXPECT_EQ(reader.model(), "PT-200");
    EXPECT_EQ(reader.firmware(), "2.4.1");
    EXPECT_EQ(reader.deviceUID(), "n/a");
    EXPECT_EQ(reader.type(), "local");
    EXPECT_EQ(reader.numberOfSlots(), 4);
    EXPECT_NE(reader.iso14443(), nullptr);

    // Nothing is reopened or closed here, so the changed answer shows that isOpen() asks the
    // terminal each time and does not return a stored flag.
    terminal->setHardwareStatus(1);
    EXPECT_FALSE(reader.isOpen()) << "a faulty terminal does not count as open";
}

TEST_F(ReaderTest, DeviceThatDoesNotAnswerTheBeepIsDropped)
{
    start();
    // The terminal is found and identified as usual, and then the beep at the end of open() fails.
    terminal->setBeepResult(1);
    EXPECT_FALSE(reader.open(pty.slavePath(), 115200));
    // The operation tells the two failures apart: "openDevice" for a device that was found but
    // failed its beep, "makeDevice" when none was found.
    EXPECT_EQ(reader.error().operation(), "openDevice");
    EXPECT_EQ(reader.error().what(), "Device not responding");
    EXPECT_FALSE(reader.isOpen());
    // The slots are gone too, so the reader no longer holds the driver it had found.
    EXPECT_EQ(reader.numberOfSlots(), 0);
}

TEST_F(ReaderTest, AbsentDeviceIsNotFound)
{
    start();
    // The port opens but no probe gets an answer, so the error is the reader's own text and not
    // one from the system.
    terminal->setSilent(true);
    EXPECT_FALSE(reader.open(pty.slavePath(), 115200));
    EXPECT_EQ(reader.error().operation(), "makeDevice");
    EXPECT_EQ(reader.error().what(), "NFC device not found");
}

TEST_F(ReaderTest, ReopeningClosesTheOldDeviceOnceAndReplacesLayers)
{
    openTerminal();
    // Holding this pointer keeps the old layer alive past the second open. Otherwise the new one
    // could land at the same address and the comparison would mean nothing.
    const auto oldLayer = reader.iso14443();
    StderrCapture capture;
    ASSERT_TRUE(reader.open(pty.slavePath(), 115200));
    EXPECT_EQ(count(capture.lines(), "NFC Driver already open. Closing..."), 1u);
    EXPECT_NE(reader.iso14443(), oldLayer);
    EXPECT_NE(reader.iso14443()->driver(), oldLayer->driver());
}

TEST_F(ReaderTest, TagTypesTheTerminalCannotTakeAreRecorded)
{
    openTerminal();
    // The driver for this terminal has no command for tag types, so the call fails and the reader
    // records why.
    EXPECT_FALSE(reader.setTagTypes(0, 0xFFFF));
    EXPECT_EQ(reader.error().operation(), "setTagTypes");
    EXPECT_EQ(reader.error().code(), -1);
    EXPECT_EQ(reader.error().what(), "Failed to set allowed Tag types");
}

TEST_F(ReaderTest, FoundTagsBecomeObjectsOfTheirClass)
{
    openTerminal();
    // Needed first: without RF the search would find nothing, even with a card in the field.
    ASSERT_TRUE(reader.enableRF());
    EXPECT_EQ(reader.searchTag(100), nullptr) << "empty field";

    // Given to the last card in the table, which must still come out as plain ISO14443_4. This ATS
    // together with SAK 0x20 is not enough to make a DESFire object.
    const Bytes desfireAts{0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
    // type is the code the finished object reports, which may differ from the search result, as
    // for Classic 1K. isClass checks the C++ class separately.
    struct Case {
        const char* name;
        std::shared_ptr<sim::ContactlessCard> card;
        int type;
        bool (*isClass)(const std::shared_ptr<NFC::Tag>&);
    };
    const Case cases[] = {
        {"Ultralight", std::make_shared<sim::UltralightEV1Card>(Bytes{4, 1, 2, 3, 4, 5, 6}),
         NFC::Tag::MifareUltralight,
         [](const std::shared_ptr<NFC::Tag>& t) { return std::dynamic_pointer_cast<NFC::Ultralight>(t) != nullptr; }},
        // Every Classic object reports the 4K code, whatever the search said.
        {"Classic 1K", std::make_shared<SelectOnlyCard>(0x08, 0x0004, Bytes{}), NFC::Tag::MifareClassic4K,
         [](const std::shared_ptr<NFC::Tag>& t) { return std::dynamic_pointer_cast<NFC::Classic>(t) != nullptr; }},
        {"Classic 4K", std::make_shared<SelectOnlyCard>(0x18, 0x0002, Bytes{}), NFC::Tag::MifareClassic4K,
         [](const std::shared_ptr<NFC::Tag>& t) { return std::dynamic_pointer_cast<NFC::Classic>(t) != nullptr; }},
        {"DESFire", std::make_shared<sim::DESFireCard>(), NFC::Tag::MifareDESFire,
         [](const std::shared_ptr<NFC::Tag>& t) { return std::dynamic_pointer_cast<NFC::DESFire>(t) != nullptr; }},
        {"other ISO 14443-4", std::make_shared<SelectOnlyCard>(0x20, 0x0004, desfireAts), NFC::Tag::ISO14443_4,
         [](const std::shared_ptr<NFC::Tag>& t) { return typeid(*t) == typeid(NFC::Tag); }},
    };
    for (const Case& c : cases) {
        // Each card takes the place of the one before, without a leave() in between, so a search
        // that returned an old result would fail the checks below.
        terminal->enter(c.card);
        const auto tag = reader.searchTag(100);
        // An ASSERT, because the lines after it use the pointer.
        ASSERT_NE(tag, nullptr) << c.name;
        EXPECT_EQ(tag->type(), c.type) << c.name;
        EXPECT_TRUE(c.isClass(tag)) << c.name;
        EXPECT_EQ(tag->uid(), c.card->uid()) << c.name;
        EXPECT_EQ(tag->ats(), c.card->ats()) << c.name;
        // The tag shares the reader's own layer and does not get a new one.
        EXPECT_EQ(tag->iso14443(), reader.iso14443()) << c.name;
    }
}

TEST_F(ReaderTest, MakeTagKeepsUnknownCodes)
{
    // 0x0008 gives a Classic object. The other three codes have no class here and must come back
    // unchanged in a plain tag, not as a null pointer.
    const struct {
        int type;
        bool classic;
    } cases[] = {{0x0008, true}, {0x0001, false}, {0x8000, false}, {0x0080, false}};
    for (const auto& c : cases) {
        // The reader has not been opened: making a tag object needs no device.
        const auto tag = reader.makeTag(c.type, {1, 2, 3, 4}, {});
        EXPECT_EQ(tag->type(), c.type);
        EXPECT_EQ(std::dynamic_pointer_cast<NFC::Classic>(tag) != nullptr, c.classic) << c.type;
        if (!c.classic) {
            // Through this reference typeid gives the object's real class, so a derived tag class
            // would fail here, while a dynamic_cast to NFC::Tag would accept it.
            const NFC::Tag& plain = *tag;
            EXPECT_TRUE(typeid(plain) == typeid(NFC::Tag)) << c.type << ": a plain tag";
        }
    }
}

TEST_F(ReaderTest, PoweredSlotCardsBecomeSamObjects)
{
    openTerminal();
    auto mifareSam = std::make_shared<sim::MifareSamAV2>();
    terminal->insert(2, mifareSam);
    terminal->insert(3, std::make_shared<OtherCard>(Bytes{0x3B, 0x02, 0x14, 0x50}));

    EXPECT_FALSE(reader.isSlotEmpty(2));
    EXPECT_TRUE(reader.isSlotEmpty(0));
    // False for a slot that does not exist, although turnOnSam() gives no object for such a slot
    // either.
    EXPECT_FALSE(reader.isSlotEmpty(5)) << "no such slot";

    const auto sam = reader.turnOnSam(2);
    ASSERT_NE(sam, nullptr);
    EXPECT_EQ(sam->type(), NFC::SAM::Mifare);
    EXPECT_EQ(sam->slot(), 2);
    ASSERT_NE(std::dynamic_pointer_cast<NFC::MifareSAM>(sam), nullptr);
    // The test sets no communication settings itself, so the 5 must come from turnOnSam().
    EXPECT_EQ(terminal->clockFrequency(2), 5) << "default communication settings applied";
    EXPECT_TRUE(sam->check()) << "APDUs reach the SAM";

    const auto other = reader.turnOnSam(3);
    ASSERT_NE(other, nullptr);
    // A card with another ATR still gives an object, marked Unknown. A null pointer is kept for
    // slots that could not be powered, as below.
    EXPECT_EQ(other->type(), NFC::SAM::Unknown);

    EXPECT_EQ(reader.turnOnSam(0), nullptr) << "empty slot";
    EXPECT_EQ(reader.turnOnSam(7), nullptr) << "no such slot";
}

TEST_F(ReaderTest, OnlyTheExactMifareSamAnswerToResetMakesAMifareSam)
{
    const Bytes atr = NFC::MifareSAM::ExpectedATR;
    Bytes changed = atr;
    // Flips one bit and keeps the length, so a comparison of length alone would not pass.
    changed[4] ^= 0x01;
    Bytes longer = atr;
    // The whole expected ATR followed by one more byte, so a comparison of the beginning alone
    // would not pass.
    longer.push_back(0x00);
    // The driver is null: the choice of class rests on the ATR bytes and needs no exchange with
    // the card.
    EXPECT_EQ(reader.makeSAM(nullptr, atr)->type(), NFC::SAM::Mifare);
    EXPECT_EQ(reader.makeSAM(nullptr, changed)->type(), NFC::SAM::Unknown);
    EXPECT_EQ(reader.makeSAM(nullptr, longer)->type(), NFC::SAM::Unknown);
}

TEST_F(ReaderTest, ErrorTextIsCutAt511Characters)
{
    const std::string text(600, 'e');
    StderrCapture capture;
    // The printf-style variant: 600 characters go in, 511 are kept and the last 89 are dropped.
    reader.setError("op", 7, "%s", text.c_str());
    EXPECT_EQ(reader.error().what(), std::string(511, 'e'));
    EXPECT_EQ(reader.error().operation(), "op");
    EXPECT_EQ(reader.error().code(), 7);
    EXPECT_EQ(count(capture.lines(), "[NFCReader] ERROR: (7) op: eee"), 1u);

    // The variant taking a finished string. It must replace text, operation and code of the
    // earlier error.
    reader.setError("other", -1, std::string(600, 'x'));
    EXPECT_EQ(reader.error().what(), std::string(511, 'x')) << "the text variant cuts the same";
    EXPECT_EQ(reader.error().operation(), "other");
    EXPECT_EQ(reader.error().code(), -1);
}

TEST_F(ReaderTest, FirmwareGoesThroughTheReader)
{
    openTerminal();
    // More than 65535 bytes on purpose: a size held in 16 bits would wrap to 70000 - 65536 = 4464
    // and the comparison below would fail.
    dir.write("terminal-2.5.mfh", std::string(70000, 'f'));
    bool reboot = false;
    // Starts at -1, so a callback that is never called cannot pass for a finished update.
    int last = -1;
    ASSERT_TRUE(reader.updateFirmware(dir.file("terminal-2.5.mfh"), reboot,
                                      [&](int percent, int, int) { last = percent; }));
    EXPECT_TRUE(reboot);
    EXPECT_EQ(last, 100);
    ASSERT_TRUE(terminal->installed().has_value());
    EXPECT_EQ(terminal->installed()->second, Bytes(70000, 'f'));
}

} // namespace
