// DedadRemote::Driver against the simulated payment terminal on a pty.
#include "Common/ISO14443.h"
#include "Dedad/DedadDriver.h"
#include "Log.h"
#include "Protocols/Ultralight.h"
#include "PtyPair.h"
#include "SerialPort.h"
#include "StderrCapture.h"
#include "TempDir.h"
#include "Z2151/Transport.h"
#include "cards/UltralightCard.h"
#include "sam/MifareSamAV2.h"
#include "terminal/PaymentTerminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace {

using testsupport::PtyPair;
using testsupport::StderrCapture;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;
using Commands = std::vector<int>;

// Matches by substring, so a test names just the part of a log line it cares about and whatever
// the logger puts around it does not matter.
bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Seven bytes, the length of an Ultralight UID. The read test compares the first three with the
// start of page 0.
const Bytes UID{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Each test gets its own pty, with the simulated terminal on it and the driver opening the slave
// path as its serial port. Checks look at both ends: what the driver returns, and what the
// terminal recorded as commands, beeps, LEDs or speed.
class DedadDriverTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The log has to be open at debug level by then,
    // because several tests read the driver's messages back through StderrCapture.
    static void SetUpTestSuite()
    {
        Log::open("readertest", true, false);
        Log::setLevel(Log::Debug);
    }

    // firmwareDir is the same temporary directory in which the firmware test writes its packages.
    sim::PaymentTerminal::Options options(unsigned baud)
    {
        sim::PaymentTerminal::Options o;
        o.baud = baud;
        o.firmwareDir = dir.path();
        return o;
    }
    // Starts the terminal without opening the driver, so a test can first make it silent, change
    // its ping result, or open the port at another speed.
    void start(unsigned baud) { terminal = std::make_unique<sim::PaymentTerminal>(pty, options(baud)); }
    // Opens at the terminal's own speed, which needs no speed search. A failed ASSERT here leaves
    // this helper but does not end the calling test.
    void openAt(unsigned baud)
    {
        start(baud);
        ASSERT_TRUE(driver->open(pty.slavePath(), int(baud), nullptr));
    }

    // Members are destroyed in reverse order: the driver goes first, then the terminal, then the
    // pty both of them use. Keep pty above terminal.
    TempDir dir;
    PtyPair pty;
    std::unique_ptr<sim::PaymentTerminal> terminal;
    std::shared_ptr<DedadRemote::Driver> driver = std::make_shared<DedadRemote::Driver>();
};

TEST_F(DedadDriverTest, ClosedDriverKnowsOnlyItsConstantsAndSendsNothing)
{
    // The terminal listens although the driver stays closed. Without it the empty command list at
    // the end would prove nothing.
    start(57600);
    const auto info = driver->info();
    EXPECT_EQ(info.type, NFC::Driver::Local);
    EXPECT_EQ(info.manufacturer, "");
    EXPECT_EQ(info.model, "");
    EXPECT_EQ(info.firmware, "");
    EXPECT_EQ(info.slots, 0);
    EXPECT_EQ(info.leds, 0);
    EXPECT_EQ(info.deviceUID, "n/a");
    // The slot count from this call is a constant 4 even while closed, whereas info().slots above
    // is 0 until a terminal has been identified.
    EXPECT_EQ(driver->ISO7816_slots(), 4);
    EXPECT_FALSE(driver->isOpen());
    EXPECT_FALSE(driver->status());
    int type = 0;
    Bytes uid, ats;
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 100));
    EXPECT_FALSE(driver->beep(50, 2600, 70, 0));
    EXPECT_EQ(driver->ISO7816_slotState(0), 0);
    // Closing a driver that was never opened succeeds, and so does closing it again.
    EXPECT_TRUE(driver->close());
    EXPECT_TRUE(driver->close());
    EXPECT_TRUE(terminal->commands().empty());
}

TEST_F(DedadDriverTest, TerminalAtRequestedSpeedIsOpenedWithoutSearch)
{
    openAt(57600);
    // 9 is the ping and 1 is GetInfo. There is no 4 (new settings) between them because the
    // terminal already runs at the requested speed.
    EXPECT_EQ(terminal->commands(), (Commands{9, 1}));
    const auto info = driver->info();
    EXPECT_EQ(info.type, NFC::Driver::Local);
    EXPECT_EQ(info.manufacturer, "Dedad");
    EXPECT_EQ(info.model, "PT-200");
    EXPECT_EQ(info.firmware, "2.4.1");
    EXPECT_EQ(info.slots, 4);
    EXPECT_EQ(info.leds, 4);
    EXPECT_TRUE(driver->isOpen());
    EXPECT_TRUE(driver->status());
}

TEST_F(DedadDriverTest, SpeedSearchFindsTerminalAndMovesItToRequestedSpeed)
{
    start(57600);
    StderrCapture capture;
    // The terminal runs at 57600 and the driver asks for 115200, so the first ping goes unanswered
    // and the search begins.
    ASSERT_TRUE(driver->open(pty.slavePath(), 115200, nullptr));
    const auto lines = capture.lines();
    EXPECT_TRUE(contains(lines, "[Z2151] No response from device @ 115200. Trying autobaud"));
    EXPECT_TRUE(contains(lines, "[Z2151] Trying @ 38400 baud"));
    EXPECT_TRUE(contains(lines, "[Z2151] Detected baud rate    : 57600 baud"));
    EXPECT_TRUE(contains(lines, "[Z2151] Changing baud rate to : 115200 baud"));
    // Only what the terminal heard at its own speed: the winning ping, the
    // new settings, then GetInfo at the new speed.
    EXPECT_EQ(terminal->commands(), (Commands{9, 4, 1}));
    EXPECT_EQ(terminal->lastSetConfig(), std::make_pair(115200u, 0));
    // Both ends must have moved. If just one had changed speed, the status query below would get
    // no usable reply.
    EXPECT_EQ(terminal->baud(), 115200u);
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    EXPECT_TRUE(driver->status());
}

// 14400 runs the port at 9600; the terminal at 57600 is found by the search
// but refuses 14400, so the driver stays at the speed it found.
TEST_F(DedadDriverTest, RefusedSpeedChangeKeepsTheFoundSpeed)
{
    start(57600);
    StderrCapture capture;
    ASSERT_TRUE(driver->open(pty.slavePath(), 14400, nullptr));
    const auto lines = capture.lines();
    EXPECT_TRUE(contains(lines, "[Z2151] Detected baud rate    : 57600 baud"));
    // The message about changing speed belongs to an accepted change, so a refusal must leave it
    // out of the log.
    EXPECT_FALSE(contains(lines, "Changing baud rate"));
    // The same sequence as after an accepted change: 4 reached the terminal and was refused, and
    // GetInfo then went out at the old speed.
    EXPECT_EQ(terminal->commands(), (Commands{9, 4, 1}));
    // The simulator records a configuration when it accepts one, so an empty value here together
    // with the 4 above shows a refusal and not a lost request.
    EXPECT_FALSE(terminal->lastSetConfig().has_value());
    EXPECT_EQ(terminal->baud(), 57600u);
    EXPECT_EQ(pty.slaveBaud(), 57600u);
    EXPECT_TRUE(driver->isOpen());
    EXPECT_TRUE(driver->status());
}

TEST_F(DedadDriverTest, SilentTerminalFailsOpenAndLeavesErrorText)
{
    start(57600);
    // Set before the open, so that no speed in the search gets an answer.
    terminal->setSilent(true);
    std::string error = "untouched";
    StderrCapture capture;
    EXPECT_FALSE(driver->open(pty.slavePath(), 115200, &error));
    EXPECT_TRUE(contains(capture.lines(), "[Z2151] Failed to find suitable baud rate."));
    // The port itself opened, so there is no system error to report and the caller's string keeps
    // its old text. MissingPortGivesSystemText covers the case where it is written.
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(driver->isOpen());
    EXPECT_FALSE(driver->status());
}

TEST_F(DedadDriverTest, MissingPortGivesSystemText)
{
    std::string error;
    // The temporary directory holds no such file, so the system refuses the open with ENOENT and
    // its text is handed to the caller. No terminal is needed for this.
    EXPECT_FALSE(driver->open(dir.file("no-such-tty"), 57600, &error));
    EXPECT_EQ(error, std::strerror(ENOENT));
}

TEST_F(DedadDriverTest, PingAnsweredAsUnknownCommandCountsAsPresent)
{
    start(57600);
    // Result 3 is not success, yet any well-formed answer shows that a terminal is listening at
    // this speed, and that is all the ping has to find out.
    terminal->setPingResult(3);
    EXPECT_TRUE(driver->open(pty.slavePath(), 57600, nullptr));
}

TEST_F(DedadDriverTest, DeviceOperationsBecomeTheirCommands)
{
    openAt(57600);
    // The second and third arguments arrive at the terminal as frequency and duration.
    EXPECT_TRUE(driver->beep(50, 2600, 70, 0));
    ASSERT_EQ(terminal->beeps().size(), 1u);
    EXPECT_EQ(terminal->beeps()[0].frequency, 2600);
    EXPECT_EQ(terminal->beeps()[0].duration, 70);
    // 0x0B is binary 1011, so LED bits 0, 1 and 3 are set. The gap at bit 2 shows that the mask
    // arrives bit for bit.
    EXPECT_TRUE(driver->setLEDs(0x0B));
    EXPECT_EQ(terminal->leds(), 0x0B);
    EXPECT_TRUE(driver->enableRF());
    EXPECT_TRUE(terminal->rfOn());
    EXPECT_TRUE(driver->disableRF());
    EXPECT_FALSE(terminal->rfOn());
    // Fails without sending anything, which is why the list below has no entry between 18 and 8.
    EXPECT_FALSE(driver->setTagTypes(1, 2));
    EXPECT_TRUE(driver->reset());
    // 9 and 1 come from the open. Then follow beep 5, LEDs 6, RF on 17, RF off 18 and reset 8, in
    // the order of the calls above.
    EXPECT_EQ(terminal->commands(), (Commands{9, 1, 5, 6, 17, 18, 8}));

    // The terminal still replies, but with a result other than OK, and the driver must turn that
    // into false. It comes after the list check because it adds another 5.
    terminal->setBeepResult(1);
    EXPECT_FALSE(driver->beep(50, 2600, 70, 0));
}

TEST_F(DedadDriverTest, HardwareStatusOtherThanOkIsNotWorking)
{
    openAt(57600);
    // The exchange itself succeeds here. What makes status() false is the reported hardware code,
    // which is also logged with its number and text.
    terminal->setHardwareStatus(2);
    StderrCapture capture;
    EXPECT_FALSE(driver->status());
    EXPECT_TRUE(contains(capture.lines(), "[Z2151] ERROR: Hardware status : (2) Chip not Found"));
    EXPECT_STREQ(DedadRemote::Driver::hardwareStatusStr(4), "Hardware Config Error");
    // A code without a text of its own gives "Unknown" and not a null pointer, so the result can
    // be printed as it is.
    EXPECT_STREQ(DedadRemote::Driver::hardwareStatusStr(9), "Unknown");
}

TEST_F(DedadDriverTest, SelectorQueriesTheProtocolLacksFailAndKeepOutputs)
{
    openAt(57600);
    // Each output starts with a distinct value, so a failing query that cleared or overwrote one
    // would show in the comparisons below.
    Bytes ats{1}, atqb{2};
    uint16_t atqa = 0x1234;
    uint8_t sak = 0x56;
    EXPECT_FALSE(driver->ISO14443_getATS(ats));
    EXPECT_FALSE(driver->ISO14443_getATQA(atqa));
    EXPECT_FALSE(driver->ISO14443_getSAK(sak));
    EXPECT_FALSE(driver->ISO14443_getATQB(atqb));
    EXPECT_EQ(ats, Bytes{1});
    EXPECT_EQ(atqb, Bytes{2});
    EXPECT_EQ(atqa, 0x1234);
    EXPECT_EQ(sak, 0x56);
}

TEST_F(DedadDriverTest, TagInFieldIsFoundAndReadEvenWithSingleAttempt)
{
    openAt(57600);
    auto card = std::make_shared<sim::UltralightEV1Card>(UID);
    terminal->enter(card);
    int type = 0;
    Bytes uid, ats;
    // The card is already in the field, so the missing RF is the one reason for this failure.
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 0)) << "RF is off";
    ASSERT_TRUE(driver->enableRF());
    // A timeout of 0 is one attempt, yet the reply still needs the line.
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
    EXPECT_EQ(type, NFC::Tag::MifareUltralight);
    EXPECT_EQ(uid, UID);
    // An Ultralight is no ISO 14443-4 card and sends no ATS, so the vector stays empty.
    EXPECT_TRUE(ats.empty());
    EXPECT_TRUE(driver->ISO14443_checkPresence());

    // The tag object talks through an ISO14443 layer built on the same driver, so this read goes
    // over the pty to the simulated card.
    NFC::Ultralight tag(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    Bytes data;
    ASSERT_EQ(tag.read(0, data), NFC::Ultralight::Error::None);
    // Page 0 starts with the first three UID bytes and continues with a check byte, so just three
    // bytes can be compared.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 3), Bytes(UID.begin(), UID.begin() + 3));

    // type and uid still hold the values of the earlier search. After the card has left, the
    // return values are what counts.
    terminal->leave();
    EXPECT_FALSE(driver->ISO14443_checkPresence());
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 100));
}

TEST_F(DedadDriverTest, AWaitingTerminalTakesTheSearchTimeUnlessACardEnters)
{
    using Clock = std::chrono::steady_clock;
    // Built by hand instead of through start(), because searchWaits has to be set before the
    // terminal is constructed.
    auto o = options(57600);
    o.searchWaits = true;
    terminal = std::make_unique<sim::PaymentTerminal>(pty, o);
    ASSERT_TRUE(driver->open(pty.slavePath(), 57600, nullptr));
    ASSERT_TRUE(driver->enableRF());
    int type = 0;
    Bytes uid, ats;
    const auto start = Clock::now();
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 400));
    // A lower bound only: a search that gave up early would fail here, while a slow machine does
    // no harm.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400)) << "no tag only after the time asked";

    // A card put in during a long search is answered at once; putting it in
    // does not wait for the search.
    std::thread putIn([&] {
        // The delay lets the search below get under way first, so the card enters while the
        // terminal is already waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        terminal->enter(std::make_shared<sim::UltralightEV1Card>(UID));
    });
    const auto longStart = Clock::now();
    EXPECT_TRUE(driver->searchTag(type, uid, ats, 20000));
    // The search asks for 20 s and the card enters after about 0.3 s. Returning within 9 s shows
    // that the card ended the wait and not a timeout.
    EXPECT_LT(Clock::now() - longStart, std::chrono::seconds(9)) << "before the terminal's longest search";
    EXPECT_EQ(uid, UID);
    // The checks above are EXPECTs so that this line is reached even when they fail. An ASSERT
    // would return early, and destroying a thread that was not joined ends the program.
    putIn.join();
}

TEST_F(DedadDriverTest, SlotCardIsPoweredAndExchangesApdus)
{
    openAt(57600);
    auto sam = std::make_shared<sim::MifareSamAV2>();
    terminal->insert(1, sam);
    // A slot with a card reads 2 and an empty one 0. Slot 4 lies past the last of the four slots
    // (0 to 3) and also reads 0, not an error.
    EXPECT_EQ(driver->ISO7816_slotState(1), 2);
    EXPECT_EQ(driver->ISO7816_slotState(0), 0);
    EXPECT_EQ(driver->ISO7816_slotState(4), 0);
    EXPECT_FALSE(driver->ISO7816_powerOn(4, nullptr));

    Bytes atr;
    ASSERT_TRUE(driver->ISO7816_powerOn(1, &atr));
    EXPECT_EQ(atr, sam->atr());
    EXPECT_FALSE(driver->ISO7816_powerOn(0, nullptr)) << "empty slot";

    // A PPS request asking for T=1. The last byte makes the XOR of the whole request zero: FF ^ 11
    // = EE, and EE ^ 18 = F6. A card that accepts it sends the same bytes back.
    const Bytes pps{0xFF, 0x11, 0x18, 0xF6};
    Bytes echo;
    ASSERT_TRUE(driver->ISO7816_transceive(1, pps, echo));
    EXPECT_EQ(echo, pps);

    NFC::Driver::CommSettings settings;
    settings.protocol = 1;
    // Passed on as an index and not as a frequency in hertz. The terminal must hold the same 5 for
    // this slot afterwards.
    settings.clockFrequency = 5;
    ASSERT_TRUE(driver->ISO7816_setCommSettings(1, settings));
    EXPECT_EQ(terminal->clockFrequency(1), 5);
    settings.clockFrequency = 7;
    EXPECT_FALSE(driver->ISO7816_setCommSettings(1, settings)) << "index out of range";

    // GetVersion (80 60 00 00, Le 00).
    NFC::Driver::APDUHeader getVersion{0x80, 0x60, 0x00, 0x00, 0, 0, true, false};
    // Starts with a marker byte, so the checks below can tell a replaced response from one that
    // was left alone or appended to.
    Bytes response{0xEE};
    int sw = 0;
    ASSERT_TRUE(driver->ISO7816_exchangeAPDU(1, getVersion, nullptr, &response, sw));
    EXPECT_EQ(sw, 0x9000);
    EXPECT_FALSE(response.empty());
    EXPECT_NE(response, Bytes{0xEE});
    // Without data pointers only the status word comes back.
    sw = 0;
    // sw was set to 0 above, so a nonzero value proves that this call wrote it.
    EXPECT_TRUE(driver->ISO7816_exchangeAPDU(1, getVersion, nullptr, nullptr, sw));
    EXPECT_NE(sw, 0);
    // The same command as a T=0 TPDU.
    NFC::Driver::TPDUHeader tpdu{0x80, 0x60, 0x00, 0x00, 0x00};
    sw = 0;
    ASSERT_TRUE(driver->ISO7816_exchangeTPDU(1, tpdu, nullptr, nullptr, sw));
    EXPECT_NE(sw, 0);

    // Without power the card cannot answer, so the next exchange must fail and leave the marker in
    // sw untouched.
    ASSERT_TRUE(driver->ISO7816_powerOff(1));
    sw = 0x1234;
    EXPECT_FALSE(driver->ISO7816_exchangeAPDU(1, getVersion, nullptr, nullptr, sw));
    EXPECT_EQ(sw, 0x1234) << "status word written only on success";

    // The card is still in slot 1. Now the state query itself gets no reply, and the driver
    // reports that as 0, the same value as an empty slot.
    terminal->setSilent(true);
    EXPECT_EQ(driver->ISO7816_slotState(1), 0) << "a failed exchange reads as empty";
}

// Noise, a stray "rz", a corrupted frame or silence in place of a reply
// never pass for success; noise in front of a good reply does no harm.
TEST_F(DedadDriverTest, DamagedRepliesNeverCountAsSuccess)
{
    openAt(57600);
    // The noise includes an 'r' that is not followed by 'z' and a carriage return, so the driver
    // has to pass over a near match before it reaches the real frame.
    terminal->setNoise({0x00, 0x55, 0xFF, 'r', 'x', 0x0D});
    EXPECT_TRUE(driver->setLEDs(1));
    // Cleared so that the cases below see the replaced reply and nothing else.
    terminal->setNoise({});

    Bytes corrupted{0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x62, 0xA5};
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"stray rz", {'r', 'z', '\r'}},
        {"bad CRC", corrupted},
        {"noise only", {0x00, 0x41, 0x42, 0x43}},
        {"silence", {}},
    };
    for (const auto& [name, raw] : cases) {
        // The replacement covers the reply to one request. The second call in this loop gets the
        // terminal's normal answer again.
        terminal->replaceReplies(raw);
        EXPECT_FALSE(driver->setLEDs(3)) << name;
        // Leftover bytes or a late reply from the failed exchange must not be taken as the answer
        // to this one.
        EXPECT_TRUE(driver->setLEDs(2)) << name << ": the next exchange works again";
    }
}

TEST_F(DedadDriverTest, FirmwarePackageReachesTerminal)
{
    openAt(57600);
    // The content is one repeated byte, so the installed copy can be compared by length and value.
    dir.write("update.mfh", std::string(3000, 'p'));
    std::vector<int> percents;
    bool reboot = false;
    ASSERT_TRUE(driver->updateFirmware(dir.file("update.mfh"), reboot,
                                       [&](int percent, int, int) { percents.push_back(percent); }));
    EXPECT_TRUE(reboot);
    ASSERT_TRUE(terminal->installed().has_value());
    // The terminal gets the bare file name, without the directory that was passed to
    // updateFirmware.
    EXPECT_EQ(terminal->installed()->first, "update.mfh");
    EXPECT_EQ(terminal->installed()->second, Bytes(3000, 'p'));
    ASSERT_FALSE(percents.empty());
    // Just the final value is fixed. How many progress calls come before it is left open.
    EXPECT_EQ(percents.back(), 100);
    // The line still carries Z2151 afterwards.
    EXPECT_TRUE(driver->status());

    // A stray "rz" or a frame without a result in place of the terminal's
    // answer is no installation.
    for (const Bytes& raw : {Bytes{'r', 'z', '\r'}, Bytes{0x1A, 0x00, 0x04, 0x11, 0x00, 0x01, 0x00, 0xE2, 0xDF}}) {
        terminal->replaceReplies(raw);
        // The successful update set this to true, so it must be reset before it can show that a
        // failed one leaves it alone.
        reboot = false;
        EXPECT_FALSE(driver->updateFirmware(dir.file("update.mfh"), reboot, [](int, int, int) {}));
        EXPECT_FALSE(reboot);
    }

    dir.write("update.bin", "not a package");
    reboot = false;
    EXPECT_FALSE(driver->updateFirmware(dir.file("update.bin"), reboot, [](int, int, int) {}));
    EXPECT_FALSE(reboot);
}

// Requests built by hand straight onto the line: the terminal takes each
// integer item only in the width the protocol gives it, and an Lc that
// does not count the data, and answers anything else as a bad parameter.
class TerminalRequestTest : public ::testing::Test {
protected:
    // Width in bytes is kept apart from the value, so a small value can be sent too wide:
    // {TagSlot, 2, 0} is slot 0 in two bytes.
    struct Int {
        int tag, width;
        uint32_t value;
    };

    // Uses the serial port and transport directly, without the driver. Command 49 powers the SAM
    // in slot 0, since the well-formed APDU cases need a running card to return OK.
    void SetUp() override
    {
        terminal.insert(0, std::make_shared<sim::MifareSamAV2>());
        ASSERT_TRUE(port.open(pty.slavePath(), 57600, -1, 8, 1, 0)) << port.errorStr();
        ASSERT_EQ(exchange({{Z2151::TagCommand, 1, 49}, {Z2151::TagSlot, 1, 0}}), 0) << "power on";
    }

    // Result of one request with these integer items (and data, when given).
    int exchange(const std::vector<Int>& items, const std::optional<Bytes>& data = std::nullopt)
    {
        auto request = Z2151::Message::make();
        for (const Int& i : items)
            request->pushInt(i.tag, i.width, i.value);
        // No value means no data item at all, while an empty vector sends an item of length zero.
        // The table tests both.
        if (data)
            request->pushVec(Z2151::TagData, *data);
        auto reply = transport.transceive(request, 1000);
        // No reply within the time gives -1, which keeps silence apart from a result sent by the
        // terminal.
        return reply ? reply->popInt(Z2151::TagResult) : -1;
    }

    // The order matters: terminal and transport are built from pty and port, so those must be
    // declared before them.
    PtyPair pty;
    sim::PaymentTerminal terminal{pty};
    SerialPort port;
    Z2151::Transport transport{port};
};

TEST_F(TerminalRequestTest, ItemsOfTheWrongWidthOrAnLcThatDoesNotCountTheDataAreRefused)
{
    using namespace Z2151;
    // ExchangeAPDU of GetVersion (80 60 00 00, Le 00) on slot 0, item by item.
    auto apdu = [](int slotWidth, int lcWidth, uint32_t lc, int leWidth, uint32_t le, int claWidth = 1) {
        // CLA, INS, P1 and P2 keep their values, and the arguments vary the widths, Lc and Le.
        // apdu(1, 2, 0, 2, 0) is the well-formed request: slot in one byte, Lc and Le in two.
        return std::vector<TerminalRequestTest::Int>{{TagCommand, 1, 54}, {TagSlot, slotWidth, 0},
                                                     {TagCLA, claWidth, 0x80}, {TagINS, 1, 0x60},
                                                     {TagP1, 1, 0},          {TagP2, 1, 0},
                                                     {TagLc, lcWidth, lc},   {TagLe, leWidth, le}};
    };
    struct Case {
        const char* name;
        std::vector<Int> items;
        std::optional<Bytes> data;
        int result;
    };
    // Some rows separate two rules. With Lc 256 and 256 data bytes the count is right, so the
    // limit of a short APDU refuses it. Command 99 with a four-byte slot gives
    // ResultUnknownCommand, so the command is judged before the slot's width.
    const Case cases[] = {
        {"APDU as the protocol gives it", apdu(1, 2, 0, 2, 0), std::nullopt, ResultOK},
        {"APDU with empty data", apdu(1, 2, 0, 2, 0), Bytes{}, ResultOK},
        {"Lc one byte wide", apdu(1, 1, 0, 2, 0), std::nullopt, ResultOutOfRange},
        {"Lc four bytes wide", apdu(1, 4, 0, 2, 0), std::nullopt, ResultOutOfRange},
        {"Lc counting data that are not there", apdu(1, 2, 1, 2, 0), std::nullopt, ResultOutOfRange},
        {"Lc short of the data", apdu(1, 2, 2, 2, 0), Bytes{1, 2, 3}, ResultOutOfRange},
        {"Lc beyond a short APDU", apdu(1, 2, 256, 2, 0), Bytes(256, 0), ResultOutOfRange},
        {"Le one byte wide", apdu(1, 2, 0, 1, 0), std::nullopt, ResultOutOfRange},
        {"Le beyond a short APDU", apdu(1, 2, 0, 2, 257), std::nullopt, ResultOutOfRange},
        {"slot two bytes wide", apdu(2, 2, 0, 2, 0), std::nullopt, ResultOutOfRange},
        {"CLA two bytes wide", apdu(1, 2, 0, 2, 0, 2), std::nullopt, ResultOutOfRange},
        {"command two bytes wide", {{TagCommand, 2, 2}}, std::nullopt, ResultOutOfRange},
        {"beep frequency one byte wide", {{TagCommand, 1, 5}, {TagFrequency, 1, 200}, {TagDuration, 2, 10}},
         std::nullopt, ResultOutOfRange},
        {"beep as given", {{TagCommand, 1, 5}, {TagFrequency, 2, 2000}, {TagDuration, 2, 10}}, std::nullopt,
         ResultOK},
        {"clock index two bytes wide", {{TagCommand, 1, 51}, {TagSlot, 1, 0}, {TagFrequency, 2, 5}}, std::nullopt,
         ResultOutOfRange},
        {"clock index as given", {{TagCommand, 1, 51}, {TagSlot, 1, 0}, {TagFrequency, 1, 5}}, std::nullopt,
         ResultOK},
        {"baud two bytes wide", {{TagCommand, 1, 4}, {TagBaud, 2, 9600}}, std::nullopt, ResultOutOfRange},
        {"search time two bytes wide", {{TagCommand, 1, 19}, {TagTime, 2, 200}}, std::nullopt, ResultOutOfRange},
        {"reboot delay one byte wide", {{TagCommand, 1, 8}, {TagTime, 1, 10}}, std::nullopt, ResultOutOfRange},
        {"unknown command", {{TagCommand, 1, 99}, {TagSlot, 4, 0}}, std::nullopt, ResultUnknownCommand},
    };
    // All rows share one terminal and one port, so a refused row must leave the line usable for
    // the next.
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.items, c.data), c.result) << c.name;
    // Had the two-byte 9600 been accepted, the terminal would have changed speed in the middle of
    // the table.
    EXPECT_EQ(terminal.baud(), 57600u) << "no refused SetConfig took effect";
    ASSERT_EQ(terminal.beeps().size(), 1u) << "only the well-formed beep sounded";
    // 2000 comes from the accepted row. The refused one asked for 200.
    EXPECT_EQ(terminal.beeps()[0].frequency, 2000);
}

} // namespace
