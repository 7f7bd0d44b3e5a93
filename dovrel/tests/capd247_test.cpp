// The CAPD247 driver against the simulated printer on a serial line (pty):
// automatic status reports and answers on one line, exchanges, status waits,
// the reset after a platen close, cuts, styles, QR codes, the configuration
// block and the dangerous-command log (in a private /dev/shm).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LineChecks.h"
#include "LogCapture.h"
#include "Printers/Seiko/CAPD247/Driver.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "device_seam.h"
#include "printer/Printer.h"

namespace CAPD247 = ulvo::Dovrel::Printers::Seiko::CAPD247;
using ulvo::Dovrel::Types::QrCode;
using ulvo::Dovrel::Types::Style;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Before any thread starts: a mount namespace of this process's own with a
// fresh /dev/shm, so that the driver's log never reaches the machine's.
const bool gPrivateShm = [] {
    // Each step runs only if the one before worked. The mounts must be made private before the
    // tmpfs goes on, because a shared mount would carry it back to the machine's own namespace.
    // Without the needed rights the result is false and the two log tests skip themselves.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=16m") == 0;
}();

// Gives the whole log as one string. A log that does not exist reads as an empty string, so a
// caller cannot tell it from an empty file.
std::string dangerousLog()
{
    std::ifstream file(CAPD247::Driver::kDangerousCommandLog);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// Counts matching lines, not occurrences: a line that holds the part twice adds one.
int count(const std::vector<std::string>& lines, const std::string& part)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line.find(part) != std::string::npos;
    return n;
}

// A report is four bytes, least significant first, so 10 80 00 00 gives 0x8010. The splitter has
// to find its start among answer bytes: in these cases 10, 11 and 12 open a report, while 05, 06,
// 41 and 90 outside a report go to the answer in their order.
TEST(Capd247Split, ReportsAndAnswerBytes)
{
    struct Case {
        Bytes in;
        std::vector<uint32_t> reports;
        Bytes answer;
    } const cases[] = {
        {{0x11, 0x00, 0x00, 0x00, 0x06}, {0x11}, {0x06}},
        {{0x06, 0x11, 0x22, 0x33, 0x44}, {0x44332211}, {0x06}},
        {{0x11, 0x00}, {}, {}},  // a cut-off report is dropped, not answer data
        {{0x06}, {}, {0x06}},
        {{0x12, 0x00, 0x00, 0x00}, {0x12}, {}},
        {{0x90, 0x05, 0x10, 0x80, 0x00, 0x00, 0x41}, {0x8010}, {0x90, 0x05, 0x41}},
        {{0x10, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00}, {0x10, 0x30}, {}},
    };
    for (const Case& c : cases) {
        const CAPD247::Driver::Burst burst = CAPD247::Driver::splitBurst(c.in);
        EXPECT_EQ(burst.reports, c.reports);
        EXPECT_EQ(burst.answer, c.answer);
    }
}

// Levels 0 to 3 map to the letters in rising order of error correction. A number on either side of
// that range gives 0, which is no letter.
TEST(Capd247Split, QrLetters)
{
    EXPECT_EQ(CAPD247::Driver::qrErrorLetter(0), 'L');
    EXPECT_EQ(CAPD247::Driver::qrErrorLetter(1), 'M');
    EXPECT_EQ(CAPD247::Driver::qrErrorLetter(2), 'Q');
    EXPECT_EQ(CAPD247::Driver::qrErrorLetter(3), 'H');
    EXPECT_EQ(CAPD247::Driver::qrErrorLetter(4), 0);
    EXPECT_EQ(CAPD247::Driver::qrErrorLetter(-1), 0);
}

class Capd247 : public ::testing::Test {
protected:
    // The simulated printer is built on this line, so the line is declared first and, as members
    // are destroyed in reverse order, outlives it.
    testsupport::PtyPair pty;
    dovrel_test::DeviceSeam seam;  // counts the breaks that reset a serial printer
    std::unique_ptr<sim::Printer> printer;
    CAPD247::Timing timing;

    void SetUp() override
    {
        // Generous limits, so that a busy machine does not fail an exchange. A test that needs
        // other times changes them before it calls open(), which hands them to the driver.
        timing.rpcTimeout = 3000ms;
        timing.printRunWait = 3000ms;
        sim::Printer::Options options;
        options.personality = sim::Printer::Personality::CAPD247;
        printer = std::make_unique<sim::Printer>(pty, options);
    }
    // Waits for the 14 set-up bytes that ConstructionExchanges spells out, then forgets them, so
    // that a test counts only what its own calls send.
    std::unique_ptr<CAPD247::Driver> open()
    {
        auto driver = std::make_unique<CAPD247::Driver>(pty.slavePath(), timing);
        // An EXPECT, since gtest's ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_TRUE(printer->waitForBytes(14, 20000));
        printer->clearReceived();
        return driver;
    }
    // Returns everything since the last clearReceived(), which may be more than asked for. A wait
    // that runs out is not reported here: the caller's comparison then fails and shows the bytes
    // that did come.
    Bytes received(size_t atLeast)
    {
        printer->waitForBytes(atLeast, 3000);
        return printer->received();
    }
};

TEST_F(Capd247, ConstructionExchanges)
{
    const termios before = pty.slaveSettings();
    {
        CAPD247::Driver driver(pty.slavePath(), timing);
        // Five commands in a fixed order: 1D 61 1F switches on the automatic status, 1D 49 01 and
        // 1D 49 03 ask for model and firmware, 1B 40 initialises the printer and 1B 7B 01 turns on
        // reverse printing, which the style below reports as well.
        EXPECT_EQ(received(14), (Bytes{0x1D, 0x61, 0x1F, 0x1D, 0x49, 0x01, 0x1D, 0x49, 0x03, 0x1B, 0x40, 0x1B, 0x7B,
                                       0x01}));
        EXPECT_EQ(printer->queries(), (std::vector<std::string>{"model", "firmware"}));
        EXPECT_EQ(driver.getFirmwareVersion(), "5");
        EXPECT_EQ(driver.getModel(), "SII Printer");
        EXPECT_EQ(driver.getManufacturer(), "Seiko");
        EXPECT_EQ(driver.getConnectionType(), CAPD247::Driver::USB);  // on a serial line
        EXPECT_EQ(driver.getStatus().toBitset().to_ulong(), 0u);     // no report yet
        EXPECT_TRUE(driver.getStyle().getReverse());
    }
    // Compared after the inner block, because the driver's destructor has to run first to put the
    // line settings back.
    testsupport::expectSameLineSettings(before, pty.slaveSettings());
}

TEST_F(Capd247, FailedConstructionStopsAndCloses)
{
    printer->setSilent(true);
    // The printer never answers here, so the model query runs into this limit; a short one keeps
    // the test quick.
    timing.rpcTimeout = 300ms;
    const termios before = pty.slaveSettings();
    try {
        CAPD247::Driver driver(pty.slavePath(), timing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not get model of printer");
    }
    // A constructor that throws gets no destructor call for its object, so the device has to be
    // closed on the way out. Exactly one close also rules out a double one.
    EXPECT_EQ(seam.closes, 1);
    testsupport::expectSameLineSettings(before, pty.slaveSettings());

    try {
        CAPD247::Driver driver("/nonexistent/ttyX", timing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sii_api_open_device(/nonexistent/ttyX) failed: 'Device open error' | "
                               "'No such file or directory' (ec=-11, errno=2)");
    }
    EXPECT_THROW(CAPD247::Driver(std::string(1024, 'x'), timing), std::runtime_error);
    printer->setSilent(false);
    const std::string rest = pty.slavePath().substr(4);  // "/pts/N"
    // Repeated slashes count as one in a path, so this still names the same device. With "/pts/7"
    // as the rest, 4 + 1013 + 6 characters make 1023, one less than the length refused above.
    const std::string longest = "/dev" + std::string(1023 - 4 - rest.size(), '/') + rest;
    ASSERT_EQ(longest.size(), 1023u);
    EXPECT_NO_THROW(CAPD247::Driver(longest, timing)) << "a 1023-byte path is opened";
}

TEST_F(Capd247, AnswerBytesWithoutExchangeAndSplitAnswers)
{
    auto driver = open();
    testsupport::LogCapture capture;
    // No exchange is under way, so this lone answer byte has no taker and must end up in the log.
    printer->sendRaw({0x06});
    printer->sendRaw({0x12, 0x00, 0x00, 0x00});
    ASSERT_TRUE(testsupport::waitFor([&] { return driver->getStatus().toBitset().to_ulong() == 0x12; }, 20s));
    EXPECT_TRUE(driver->getStatus().getIsMotorRunning());
    EXPECT_FALSE(driver->getStatus().hasError());
    // Takes the motor bit 0x02 out of the status again. With it set, the exchange below would wait
    // for the motor to stop.
    printer->sendRaw({0x10, 0x00, 0x00, 0x00});
    ASSERT_TRUE(testsupport::waitFor([&] { return driver->getStatus().toBitset().to_ulong() == 0x10; }, 20s));

    // The block answer in two bursts: the exchange takes the first, which is
    // not a block; the second is dropped.
    printer->splitNextAnswer();
    const nlohmann::json before = driver->getConfig();
    // An empty object changes no setting but still makes the driver exchange the block with the
    // printer.
    driver->setConfig(nlohmann::json::object());
    std::this_thread::sleep_for(300ms);  // the second burst is past
    const auto lines = capture.messages();
    EXPECT_TRUE(contains(lines, "[Seiko::CAPD247::Driver] Received data ignored due to no available callback: 1 [06 ]"));
    EXPECT_TRUE(contains(lines, "[Seiko::CAPD247::Driver] Could not read printer's config!"));
    // Which of the two messages reports the 40 bytes depends on whether the second burst arrives
    // before or after the exchange has ended.
    EXPECT_TRUE(contains(lines, "[Seiko::CAPD247::Driver] Dropped 40 bytes after the answer") ||
                contains(lines, "[Seiko::CAPD247::Driver] Received data ignored due to no available callback: 40"));
    EXPECT_EQ(driver->getConfig(), before);
    printer->sendRaw({0x12, 0x00, 0x00, 0x00});
    EXPECT_TRUE(testsupport::waitFor([&] { return driver->getStatus().getIsMotorRunning(); }, 20s))
        << "the listener goes on";
}

TEST_F(Capd247, PlatenClosedResetsThePrinter)
{
    timing.platenPause = 1500ms;
    auto driver = open();
    printer->setPlatenOpen(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return driver->getStatus().hasPlatenOpen(); }, 20s));
    EXPECT_EQ(seam.breaks, 0);
    // Taken before the platen closes, so the measured time cannot come out shorter than the real
    // pause. The bound of 1400 ms leaves a margin below the 1500 ms set.
    const auto closed = std::chrono::steady_clock::now();
    printer->setPlatenOpen(false);
    ASSERT_TRUE(testsupport::waitFor([&] { return seam.breaks == 1; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 1400ms) << "paper present: the reset waits";
    // After the reset the driver sends the reverse command from the set-up again.
    EXPECT_EQ(received(3), (Bytes{0x1B, 0x7B, 0x01}));

    // Without paper the reset comes at once.
    printer->setPaperOut(true);
    // The paper is taken away while the platen is still closed, so the later close already finds
    // it missing.
    printer->setPlatenOpen(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return driver->getStatus().hasPlatenOpen(); }, 20s));
    const auto closedAgain = std::chrono::steady_clock::now();
    printer->setPlatenOpen(false);
    ASSERT_TRUE(testsupport::waitFor([&] { return seam.breaks == 2; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAgain, 1400ms);

    // A second report with the platen closed resets nothing.
    printer->setPaperOut(false);
    // The returning paper brings a report with the platen closed. Once its status is seen, the
    // short sleep gives an unwanted reset time to show up in the count.
    ASSERT_TRUE(testsupport::waitFor([&] { return !driver->getStatus().hasOutOfPaper(); }, 20s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seam.breaks, 2);
}

TEST_F(Capd247, AnswerWhileTheMotorRunsWaitsForItToStop)
{
    auto driver = open();
    printer->setMotorStuck(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return driver->getStatus().getIsMotorRunning(); }, 20s));
    // On its own thread, because the call blocks until the motor stops and this thread has to stop
    // it.
    auto done = std::async(std::launch::async, [&] { driver->setConfig({{"printDensity", 120}}); });
    // Waits until the printer has the block query, so the 300 ms below measure the wait for the
    // motor and not the time before the query.
    ASSERT_TRUE(testsupport::waitFor([&] { return !printer->queries().empty() && printer->queries().back() == "block"; },
                                     3s));
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "answered, but the motor runs";
    printer->setMotorStuck(false);
    EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(driver->getConfig()["printDensity"], 120);
    EXPECT_EQ(printer->block()[3], 120);
}

TEST_F(Capd247, MotorRunningForEverEndsTheExchange)
{
    timing.rpcTimeout = 400ms;
    auto driver = open();
    printer->setMotorStuck(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return driver->getStatus().getIsMotorRunning(); }, 20s));
    testsupport::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    driver->setConfig({{"printDensity", 77}});
    const auto took = std::chrono::steady_clock::now() - start;
    // Just under twice the 400 ms limit, so a single wait of that length would not reach it.
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(contains(capture.messages(), "still reports its motor running"));
    // Giving up on the motor costs only time and a log message: the new value is in force.
    EXPECT_EQ(driver->getConfig()["printDensity"], 77);
}

TEST_F(Capd247, PrintRunWaitDropsRunningReports)
{
    timing.printRunWait = 400ms;
    auto driver = open();
    testsupport::LogCapture capture;
    // The check waits for the end of a print run, so it runs beside the loop that feeds it four
    // reports with the motor running.
    auto done = std::async(std::launch::async, [&] { driver->verify(); });
    for (int i = 0; i < 4; ++i) {
        printer->sendRaw({0x12, 0x00, 0x00, 0x00});
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_NO_THROW(done.get());  // the last report: motor running, no error
    const auto lines = capture.messages();
    // Only two of the four are required, because how many fall inside the 400 ms wait depends on
    // how the threads are scheduled.
    EXPECT_GE(count(lines, "] Dropping indication"), 2);
    EXPECT_TRUE(contains(lines, "] Did not receive required status ((not motor) or (error))"));
    EXPECT_TRUE(driver->getStatus().getIsMotorRunning());

    // An error report ends the wait at once and fails the check.
    auto failing = std::async(std::launch::async, [&] { driver->verify(); });
    std::this_thread::sleep_for(100ms);
    // Least significant byte first this is 0x00040010, which the error text shows with six digits
    // as 0x040010.
    printer->sendRaw({0x10, 0x00, 0x04, 0x00});  // out of paper
    const auto start = std::chrono::steady_clock::now();
    try {
        failing.get();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERROR: 0x040010");
    }
    // Shorter than the 400 ms wait, so the error must have ended it early and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(Capd247, CutWithCutterErrorResetsAndCutsAgain)
{
    timing.timeToCut = 200ms;
    timing.timeToReset = 200ms;
    auto driver = open();
    driver->cut(true);
    EXPECT_EQ(printer->cuts(), (std::vector<std::string>{"full"}));

    // One failing cut: the driver resets the printer and repeats the same kind of cut, hence
    // "partial" twice below and one break.
    printer->failCuts(1);
    driver->cut(false);  // the second cut after the reset decides: fine
    EXPECT_EQ(seam.breaks, 1);
    EXPECT_EQ(printer->cuts(), (std::vector<std::string>{"full", "partial", "partial"}));

    // Now the repeated cut fails too. The driver throws after one more reset, so the breaks go
    // from 1 to 2 and it does not keep trying.
    printer->failCuts(2);
    try {
        driver->cut(true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 9), "ERROR: 0x");
        EXPECT_TRUE(driver->getStatus().hasAutoCutterError());
    }
    EXPECT_EQ(seam.breaks, 2);
}

TEST_F(Capd247, StylesFontBAndCodeTables)
{
    auto driver = open();
    // Setting the style already in force must send nothing, or the three bytes expected after the
    // bold change would not stand alone.
    driver->setStyle(driver->getStyle());
    Style bold = driver->getStyle();
    bold.setBold(true);
    driver->setStyle(bold);
    EXPECT_EQ(received(3), (Bytes{0x1B, 0x45, 0x01}));
    printer->clearReceived();

    Style fontB = bold;
    fontB.setType(Style::B);
    try {
        driver->setStyle(fontB);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Font type 1 is not supported with codepage 128");
    }
    // The refused style leaves the old one in force, font A with bold.
    EXPECT_EQ(driver->getStyle().getType(), Style::A);

    driver->setConfig({{"charCodeTableNumber", 129}});
    printer->clearReceived();
    // Bold is already set, so only the font command goes out, now that code table 129 allows font
    // B.
    driver->setStyle(fontB);
    EXPECT_EQ(received(3), (Bytes{0x1B, 0x4D, 0x01}));
    driver->printUtf8Line("ب");  // Arabic letter beh in 1256: C8
    // The buffer was not cleared in between, so the three font bytes still come before the letter
    // and its line feed.
    EXPECT_EQ(received(5), (Bytes{0x1B, 0x4D, 0x01, 0xC8, 0x0A}));

    // The driver accepts this number as a setting; printing text with it is what throws.
    driver->setConfig({{"charCodeTableNumber", 5}});
    EXPECT_THROW(driver->printUtf8Line("x"), std::runtime_error);
}

TEST_F(Capd247, QrCodeWithItsOwnCommand)
{
    auto driver = open();
    const std::string text(300, 'Q');
    driver->printQR(QrCode(text, "h"));
    // The length comes low byte first: 2C 01 is 0x012C, or 300, which one byte could not hold. The
    // level given as "h" goes out as a capital.
    Bytes expected = {0x1D, 0x70, 0x01, 0x02, 'H', 0x00, 0x42, 0x2C, 0x01};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(received(expected.size()), expected);
    ASSERT_EQ(printer->qrCodes().size(), 1u);
    EXPECT_EQ(printer->qrCodes()[0].letter, 'H');
    EXPECT_EQ(printer->qrCodes()[0].data, text);
}

TEST_F(Capd247, ConfigurationBlockWrittenAndReadBack)
{
    auto driver = open();
    driver->setConfig({{"automaticStatusEnabled", false}, {"printDensity", 99}, {"printReverse", 0}});
    const Bytes block = printer->block();
    EXPECT_EQ(block[3], 99);
    // In this bit a 0 means that automatic status is on. The driver overrides the request to
    // switch it off, since its status comes from those reports.
    EXPECT_EQ(block[4] & 0x01, 0) << "automatic status stays on";
    EXPECT_EQ(driver->getConfig()["automaticStatusEnabled"], true);
    EXPECT_FALSE(driver->getStyle().getReverse());
    // 51 bytes in all: the first 45 are followed by the reverse command at 45 to 47, now with 00
    // for off, and the last three at 48 to 50.
    const Bytes sent = received(3 + 40 + 2 + 3 + 3);
    EXPECT_EQ(Bytes(sent.begin() + 45, sent.begin() + 48), (Bytes{0x1B, 0x7B, 0x00}));
    EXPECT_EQ(Bytes(sent.end() - 3, sent.end()), (Bytes{0x12, 0x6C, 0x00}));

    // A 79-byte answer is no block: the settings stay as they were.
    printer->setBlockAnswerLength(79);
    testsupport::LogCapture capture;
    driver->setConfig({{"printDensity", 98}});
    EXPECT_TRUE(contains(capture.messages(), "] Could not read printer's config!"));
    // Only the reading back failed. The write had already reached the printer, so driver and
    // printer both hold 98.
    EXPECT_EQ(driver->getConfig()["printDensity"], 98);
    EXPECT_EQ(printer->block()[3], 98);
}

TEST_F(Capd247, DangerousCommandsAreRecordedAndSent)
{
    if (!gPrivateShm)
        GTEST_SKIP() << "no private /dev/shm (needs root)";
    // A record from an earlier run of the test would upset the exact comparison below.
    std::remove(CAPD247::Driver::kDangerousCommandLog);
    auto driver = open();
    driver->printHex("4112125343");
    // The driver adds the line feed 0A itself, and the logged bytes include it. Both commands are
    // found at index 1, so one print gives two entries under one heading.
    EXPECT_EQ(received(6), (Bytes{0x41, 0x12, 0x12, 0x53, 0x43, 0x0A}));
    std::string log = dangerousLog();
    const std::string expected = " : \n    - Command Detected: 'Download Mode' (index=1) [41 12 12 53 43 0a ]"
                                 "    - Command Detected: 'Font Deletion' (index=1) [41 12 12 53 43 0a ]";
    // Guards the next two checks: log[0] needs a character, and substr throws when the text is
    // shorter than 21. Of that prefix only the opening bracket is compared.
    ASSERT_GT(log.size(), 21u);
    EXPECT_EQ(log[0], '[');
    EXPECT_EQ(log.substr(21), expected);

    driver->printHex("1b7400");
    EXPECT_NE(dangerousLog().find("'Extended Graphics' (index=0) [1b 74 00 0a ]"), std::string::npos);

    // At 1 MiB the log takes no more records, with one warning.
    {
        std::ofstream fill(CAPD247::Driver::kDangerousCommandLog, std::ios::app);
        // Appends a full limit's worth to the records already there, so the log is past its limit
        // whatever their size.
        fill << std::string(CAPD247::Driver::kDangerousCommandLogLimit, '.');
    }
    testsupport::LogCapture capture;
    const size_t full = dangerousLog().size();
    driver->printHex("1b7400");
    driver->printHex("1b7400");
    EXPECT_EQ(dangerousLog().size(), full);
    EXPECT_EQ(count(capture.messages(), "no more records are added"), 1);
    // Four prints since open(): six bytes for the first and four for each 1b7400 with its line
    // feed.
    EXPECT_EQ(received(6 + 4 + 4 + 4).size(), 18u) << "the bytes still go out";
}

// /dev/shm is every user's: what another user put at the log's name (a
// link to a file of Dovrel's, a FIFO someone reads, a file of their own)
// is never written to, and the printer still gets its bytes.
TEST_F(Capd247, DangerousCommandsAreNotRecordedThroughWhatOthersPut)
{
    if (!gPrivateShm)
        GTEST_SKIP() << "no private /dev/shm (needs root)";
    const std::string name = CAPD247::Driver::kDangerousCommandLog;
    testsupport::TempDir dir;
    dir.write("victim", "old");
    const std::string victim = dir.file("victim");
    // The FIFO case opens this and its check reads from it; both lambdas hold it by reference.
    int reader = -1;
    const struct {
        const char* what;
        std::function<bool()> put;
        std::function<std::string()> reached;  // what the planted thing holds or passed on
        std::string before;
    } cases[] = {
        {"link", [&] { return ::symlink(victim.c_str(), name.c_str()) == 0; }, [&] { return dir.read("victim"); }, "old"},
        {"FIFO",
         [&] {
             // Without O_NONBLOCK the open would hang until a writer came. The reader stays open,
             // so a writer would find someone at the other end and its bytes would show up below.
             return ::mkfifo(name.c_str(), 0666) == 0
                    && (reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
         },
         [&] {
             char buffer[256];
             const ssize_t n = ::read(reader, buffer, sizeof buffer);
             // No writer gives 0 and an empty pipe with a writer gives -1; both count as nothing
             // received.
             return std::string(buffer, n > 0 ? size_t(n) : 0);
         },
         ""},
        {"another user's file",
         [&] {
             // The unnamed stream closes at the end of this statement, so the text is in the file
             // before the owner changes.
             std::ofstream(name) << "old";
             return ::chown(name.c_str(), 65534, 65534) == 0;
         },
         [&] { return dangerousLog(); }, "old"},
    };
    auto driver = open();
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The name must be free first, as symlink and mkfifo both fail on one that exists.
        std::remove(name.c_str());
        ASSERT_TRUE(c.put());
        // A fresh capture for each case, so that a message from the case before cannot satisfy the
        // check.
        testsupport::LogCapture capture;
        driver->printHex("1b7400");
        sent += 4;
        // One driver serves every case and its bytes are not cleared, so the expected total grows
        // from 4 to 8 to 12.
        EXPECT_EQ(received(sent).size(), sent) << "the bytes still go out";
        EXPECT_EQ(c.reached(), c.before);
        EXPECT_TRUE(contains(capture.messages(), "Dangerous commands not recorded: '" + name + "'"));
    }
    ::close(reader);
    // Takes away the last planted file, so that a later test can create the log afresh.
    std::remove(name.c_str());
}

} // namespace
