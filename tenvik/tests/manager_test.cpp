// The board control facade against the simulated board: the baud search, the
// operations' edge cases, ignition and delayed shutdown, the power-off notice
// (with a stand-in shutdown tool), the status watch, settings and firmware.
#include <functional>

#include "board/ConfigAdaptor.h"
#include "board/Firmware.h"
#include "board/Manager.h"
#include "lpc/LpcBoard.h"
#include "LineSearch.h"
#include "TenvikTestSupport.h"

#include "Log.h"
#include "Mosquitto.h"
#include "PtyPair.h"
#include "StderrCapture.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "ToolStubs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

using namespace ulvo::Board;
using namespace std::chrono_literals;
using Request = sim::LpcBoard::Request;

namespace {

using testsupport::waitFor;

using tenviktest::contains;

// Picks requests by id and sub number whether or not they were answered. The tests use 0/0 for the
// handshake, 1/0 and 1/1 for switching and reading power, and 1/11 for the shutdown delay.
size_t countOf(const std::vector<Request>& requests, uint8_t id, uint8_t sub)
{
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [&](const Request& r) { return r.id == id && r.sub() == sub; }));
}

// Callbacks can arrive while the test thread is polling, so the counters are atomic and the event
// list is read and written under the lock. Tests go through count() rather than touching events.
struct Recorder : Observer {
    std::atomic<int> statusChanges{0};
    std::atomic<int> configSets{0};
    std::mutex lock;
    std::vector<LPCEvent> events;
    void onStatusChanged() override { ++statusChanges; }
    void onConfigSet() override { ++configSets; }
    void onEvent(const LPCEvent& e) override
    {
        std::lock_guard l(lock);
        events.push_back(e);
    }
    size_t count(int type)
    {
        std::lock_guard l(lock);
        return size_t(std::count_if(events.begin(), events.end(), [&](const LPCEvent& e) { return e.type == type; }));
    }
};

using tenviktest::makeImage;

// Members are destroyed in reverse order, which matters here: the manager goes before the
// simulated board, and the board before the line it is attached to.
struct ManagerTest : ::testing::Test {
    testsupport::ToolStubs stubs;
    testsupport::TempDir program; // the program's folder
    testsupport::PtyPair line;
    std::unique_ptr<sim::LpcBoard> board;
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    static void SetUpTestSuite()
    {
        static const bool opened = Log::open("tenvik_manager_test", true, false);
        (void)opened;
    }
    void SetUp() override { Log::setLevel(Log::Debug); }
    // Stops the manager while the board can still answer. The pointer is null when a test did not
    // call start(), and some tests have already called stop() themselves, so a second call has to
    // be allowed.
    void TearDown() override
    {
        if (manager)
            manager->stop();
    }

    // The board comes first because the Manager constructor already talks to it and throws without
    // an answer. prepare runs between the two, so errors and versions set there are in place
    // before the manager asks for anything.
    void start(sim::LpcBoard::Options options = {}, const std::function<void(sim::LpcBoard&)>& prepare = {})
    {
        board = std::make_unique<sim::LpcBoard>(line, options);
        if (prepare)
            prepare(*board);
        manager = std::make_shared<Manager>(line.slavePath(), program.path());
        manager->observerAttach(recorder);
        // The same recorder is attached a second time, yet the tests count on one call for each
        // event, so attaching again must not add another entry.
        manager->observerAttach(recorder);
    }
};

// Two attempts at 115200 come first and fail: 2 attempts * 3 handshakes * 2 sends make the 12
// unanswered requests, and the third attempt, at 57600, gets an answer.
TEST_F(ManagerTest, FindsBoardAnsweringOnlyAt57600OnTheThirdAttempt)
{
    testsupport::StderrCapture capture;
    start({.baud = 57600});
    const auto lines = capture.lines();
    EXPECT_TRUE(contains(lines, "Attempting to open device (baud=57600)"));
    EXPECT_TRUE(contains(lines, "Handshake: success"));
    // A copy, so the iterators below stay valid while the board goes on recording.
    const auto requests = board->requests();
    const auto firstAnswered = std::find_if(requests.begin(), requests.end(), [](const Request& r) { return r.answered; });
    ASSERT_NE(firstAnswered, requests.end());
    // Three handshakes at each 115200 attempt, each sent twice by the driver.
    EXPECT_EQ(firstAnswered - requests.begin(), 12);
    EXPECT_EQ(countOf({requests.begin(), firstAnswered}, 0, 0), 12u);
    EXPECT_EQ(line.slaveBaud(), 57600u);
}

TEST_F(ManagerTest, NoAnswerThrowsCouldNotOpenDevice)
{
    board = std::make_unique<sim::LpcBoard>(line);
    board->setSilent(true);
    try {
        // A local object, because the constructor is expected to throw; the fixture's pointer
        // stays null and TearDown has nothing to stop.
        Manager m(line.slavePath(), program.path());
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open device " + line.slavePath() + " .");
    }
}

TEST_F(ManagerTest, CountsTablesAndEdgeCases)
{
    start({.baud = 0, .pins = 4});
    EXPECT_EQ(manager->gpioPinCountGet(), 4u);
    EXPECT_EQ(manager->serialPortCountGet(), 2u);
    const auto device = manager->getConfig();
    EXPECT_EQ(device["power"].size(), 15u);
    EXPECT_EQ(device["power"]["printer"], true);
    EXPECT_EQ(device["gpio"].size(), 4u);
    EXPECT_EQ(device["serial"]["1"], (nlohmann::json{{"protocol", "rs232"}, {"duplex", "full"}}));
    EXPECT_TRUE(manager->hasDelayedShutdown());

    // An output pin for the "no traffic" rows.
    ASSERT_EQ(manager->gpioModeSet(2, GPIO::Output, GPIO::Digital), Ok);
    ASSERT_EQ(manager->gpioValueSet(2, 1), Ok);
    manager->getConfig();

    // traffic says whether the call is expected to reach the board at all. Arguments and files
    // that fail the checks are refused without a request, and an output pin's value is answered
    // from what the manager remembers.
    struct Row {
        const char* name;
        std::function<ErrorCode()> call;
        ErrorCode expected;
        bool traffic;
    };
    // The lambdas capture these by reference. value is checked after the loop to show that pin 2
    // gave back the 1 set above without asking the board.
    GPIO::Mode mode{};
    GPIO::Encoding encoding{};
    unsigned short value = 0;
    bool flag = false;
    const std::vector<Row> rows = {
        {"gpioModeGet pin 4", [&] { return manager->gpioModeGet(4, mode, encoding); }, InvalidArgument, false},
        {"gpioValueSet on input", [&] { return manager->gpioValueSet(0, 1); }, NotSupported, false},
        {"gpioValueGet on output", [&] { return manager->gpioValueGet(2, value); }, Ok, false},
        {"gpioModeSet out+analog", [&] { return manager->gpioModeSet(1, GPIO::Output, GPIO::Analog); }, InvalidArgument, false},
        {"gpioPullResistorSet output", [&] { return manager->gpioPullResistorSet(2, GPIO::PullUp); }, InvalidArgument, false},
        {"audioJackConnectedGet 2", [&] { return manager->audioJackConnectedGet(2, flag); }, InvalidArgument, false},
        {"audioJackConnectedGet -1", [&] { return manager->audioJackConnectedGet(-1, flag); }, InvalidArgument, false},
        {"audioJackConnectedGet 1", [&] { return manager->audioJackConnectedGet(1, flag); }, Ok, true},
        {"lcdTextAlignSet 2,2", [&] { return manager->lcdTextAlignSet(2, 2); }, Ok, true},
        {"lcdTextAlignSet 5,1", [&] { return manager->lcdTextAlignSet(5, 1); }, Ok, true},
        {"lcdStoreBitmapFile missing", [&] { return manager->lcdStoreBitmapFile(0, 8, 8, false, program.file("none")); }, OpenFailed, false},
        {"firmwareUpdateAsync missing", [&] { return manager->firmwareUpdateAsync(program.file("none")); }, OpenFailed, false},
    };
    for (const auto& row : rows) {
        board->clearRequests();
        EXPECT_EQ(row.call(), row.expected) << row.name;
        // Gives a late request time to be recorded before the count is read.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(board->requestCount() > 0, row.traffic) << row.name;
    }
    EXPECT_EQ(value, 1);
    board->withState([](sim::LpcBoard::State& s) { s.jack1 = 0, s.jack2 = 1; });
    ASSERT_EQ(manager->audioJackConnectedGet(0, flag), Ok);
    EXPECT_FALSE(flag);
    ASSERT_EQ(manager->audioJackConnectedGet(1, flag), Ok);
    EXPECT_TRUE(flag);
    ASSERT_EQ(manager->lcdTextAlignSet(2, 2), Ok);
    // The byte is the second argument times 16 plus the first: 2 * 16 + 2 = 34. In the next call 5
    // is out of range and counts as 0, so 1 * 16 + 0 = 16.
    EXPECT_EQ(board->state().textAlign, 34);
    ASSERT_EQ(manager->lcdTextAlignSet(5, 1), Ok);
    EXPECT_EQ(board->state().textAlign, 16);

    // Two numberings are in use: the driver's printer is 9, while Peripheral(9) is rfidReader in
    // the config tests. Conversion goes through translatePeripheral in both directions; a plain
    // cast would pick the wrong device.
    EXPECT_EQ(Helpers::translatePeripheral(Peripheral::printer), printer);
    EXPECT_EQ(Helpers::translatePeripheral(9), Peripheral::printer);
    EXPECT_THROW(Helpers::translatePeripheral(15), std::runtime_error);
    EXPECT_EQ(Helpers::errorCodeToString(ErrorCode(12)), "UnknownError");
    EXPECT_EQ(Helpers::errorCodeToString(OpenFailed), "OpenFailed");
    EXPECT_EQ(Helpers::translateMcuErrorCode(LPCDriver::Timeout), Timeout);
    EXPECT_EQ(Manager::mFonts.at(34), "Times New Roman Bold (10x16, Latin, variable-width)");
}

// prepare makes request 8/35 fail before the manager is built, and the manager then reports no
// color backlight. The later call is refused on that result, so no request goes out.
TEST_F(ManagerTest, NoColorBacklightRefusesWithoutTraffic)
{
    start({}, [](sim::LpcBoard& b) { b.setError(8, 35, 5); });
    ASSERT_FALSE(manager->hasColorBacklight());
    board->clearRequests();
    EXPECT_EQ(manager->lcdBacklightColorSet(Color(1, 2, 3)), NotSupported);
    EXPECT_EQ(board->requestCount(), 0u);
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
// would hang the caller. /dev/zero would give bytes without end. Both are refused rather than
// read.
TEST_F(ManagerTest, FifoEmptyAndOversizedBitmapFilesFailAtOnce)
{
    start();
    const std::string fifo = program.file("fifo.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each refusal is logged naming the file and why.
    const std::function<ErrorCode()> refused[] = {[&] { return manager->firmwareUpdateAsync(fifo); },
                                                  [&] { return manager->firmwareUpdate(fifo); },
                                                  [&] { return manager->lcdStoreBitmapFile(1, 8, 8, false, fifo); }};
    for (const auto& call : refused) {
        testsupport::StderrCapture capture;
        EXPECT_EQ(call(), OpenFailed);
        EXPECT_TRUE(contains(capture.lines(), "'" + fifo + "' is not a regular file"));
    }
    EXPECT_EQ(manager->lcdStoreBitmapFile(1, 8, 8, false, "/dev/zero"), OpenFailed);
    // 65536 bytes is refused, while the 64-byte file below, one byte for each pixel of an 8 by 8
    // bitmap, is stored unchanged under id 1.
    program.write("big", std::string(65536, 'x'));
    EXPECT_EQ(manager->lcdStoreBitmapFile(1, 8, 8, false, program.file("big")), OpenFailed);
    // Nothing the board could use: an empty file, and procfs files whose
    // size (0) says nothing of what reading them gives.
    program.write("empty", "");
    board->clearRequests();
    for (const std::string& path : {program.file("empty"), std::string("/proc/self/mem"), std::string("/proc/self/maps")})
        EXPECT_EQ(manager->lcdStoreBitmapFile(1, 8, 8, false, path), OpenFailed) << path;
    EXPECT_EQ(board->requestCount(), 0u);
    program.write("small", std::string(64, '\x55'));
    board->clearRequests();
    EXPECT_EQ(manager->lcdStoreBitmapFile(1, 8, 8, false, program.file("small")), Ok);
    EXPECT_EQ(board->state().bitmaps.at(1).pixels, std::vector<uint8_t>(64, 0x55));
}

// A delay of 3 means three delay requests (1/11), one a second, and then the countdown stops by
// itself. A second ignition-off does not start it again.
TEST_F(ManagerTest, IgnitionOffDelaysShutdownOncePerSecondAndStops)
{
    start();
    manager->setConfig({{"delayShutdownFor", 3}});
    board->clearRequests();
    testsupport::StderrCapture capture;
    board->sendIgnition(false);
    ASSERT_TRUE(waitFor([&] { return countOf(board->requests(), 1, 11) >= 3; }, 20s));
    board->sendIgnition(false); // second "off": nothing new
    // Longer than one period, so a fourth request would be recorded by now.
    std::this_thread::sleep_for(1500ms);
    const auto requests = board->requests();
    std::vector<Request> delays;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(delays),
                 [](const Request& r) { return r.id == 1 && r.sub() == 11; });
    ASSERT_EQ(delays.size(), 3u);
    // Two intervals lie between the first and the third request, about 2000 ms, so the lower bound
    // leaves room for timer jitter.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(delays[2].at - delays[0].at).count();
    // Once a second: never sooner; later only as much as a busy machine
    // delays a timer.
    EXPECT_GT(gap, 1500);
    EXPECT_LT(gap, testsupport::scaledMs(6000));
    const auto lines = capture.lines();
    EXPECT_TRUE(contains(lines, "System prepares to shutdown..."));
    EXPECT_TRUE(contains(lines, "Stopping delay shutdown requests"));
}

TEST_F(ManagerTest, IgnitionOnWhileCountingAborts)
{
    start();
    // Long enough that the countdown is still running when ignition comes back.
    manager->setConfig({{"delayShutdownFor", 30}});
    board->clearRequests();
    testsupport::StderrCapture capture;
    board->sendIgnition(false);
    ASSERT_TRUE(waitFor([&] { return countOf(board->requests(), 1, 11) >= 1; }, 20s));
    board->sendIgnition(true);
    ASSERT_TRUE(waitFor([&] { return recorder->count(LPCEvent::IgnitionChanged) == 2; }, 20s));
    // Lets a request already on its way be recorded before the number is taken. The 1300 ms after
    // that covers more than one period and would show another request.
    std::this_thread::sleep_for(100ms);
    const size_t seen = countOf(board->requests(), 1, 11);
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(countOf(board->requests(), 1, 11), seen);
    EXPECT_TRUE(contains(capture.lines(), "System shutdown aborted"));
}

// Request 0/7 fails while the manager is built, so delayed shutdown counts as unsupported: the
// setting is dropped, getConfig leaves the key out and ignition-off starts no countdown. The event
// itself still reaches observers.
TEST_F(ManagerTest, IgnitionIgnoredWhenDelayProbeFails)
{
    start({}, [](sim::LpcBoard& b) { b.setError(0, 7, 5); });
    ASSERT_FALSE(manager->hasDelayedShutdown());
    manager->setConfig({{"delayShutdownFor", 3}});
    EXPECT_FALSE(manager->getConfig().contains("delayShutdownFor"));
    board->clearRequests();
    testsupport::StderrCapture capture;
    board->sendIgnition(false);
    ASSERT_TRUE(waitFor([&] { return recorder->count(LPCEvent::IgnitionChanged) == 1; }, 20s));
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(countOf(board->requests(), 1, 11), 0u);
    EXPECT_FALSE(contains(capture.lines(), "System prepares to shutdown"));
}

TEST_F(ManagerTest, SystemOffRunsShutdownNowOnce)
{
    start();
    testsupport::StderrCapture capture;
    board->sendSystemOff();
    ASSERT_TRUE(waitFor([&] { return stubs.calls("shutdown").size() == 1; }, 20s));
    EXPECT_EQ(stubs.calls("shutdown")[0], (std::vector<std::string>{"shutdown", "now"}));
    EXPECT_EQ(recorder->count(LPCEvent::SystemOff), 1u); // the same observer attached twice: once
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stubs.calls("shutdown").size(), 1u);
    EXPECT_TRUE(contains(capture.lines(), "System is shutting down."));
}

TEST_F(ManagerTest, SystemOffWithoutShutdownToolLogsAndRunsOn)
{
    start();
    stubs.removeFromPath("shutdown");
    testsupport::StderrCapture capture;
    board->sendSystemOff();
    ASSERT_TRUE(waitFor([&] { return recorder->count(LPCEvent::SystemOff) == 1; }, 20s));
    // The observer may hear of the event before the failure is logged, so the log is polled with
    // linesSoFar() while the capture is still open. The heartbeat afterwards shows that the
    // manager goes on working.
    EXPECT_TRUE(waitFor([&] { return contains(capture.linesSoFar(), "Failed to shutdown system"); }, 20s));
    EXPECT_EQ(manager->heartbeatSend(), Ok);
}

TEST_F(ManagerTest, StatusWatchReportsEachChangeOnce)
{
    start();
    testsupport::StderrCapture capture;
    manager->setConfig({{"statusPeriod", 100}});
    EXPECT_EQ(recorder->configSets, 1);
    board->setSilent(true);
    // Unanswered probes turn the state to inactive. Further failures during the 700 ms that
    // follow, several periods of 100 ms, are no change and are not reported again.
    ASSERT_TRUE(waitFor([&] { return recorder->statusChanges == 1; }, 20s));
    EXPECT_FALSE(manager->getIsActive());
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(recorder->statusChanges, 1);
    board->setSilent(false);
    ASSERT_TRUE(waitFor([&] { return recorder->statusChanges == 2; }, 20s));
    EXPECT_TRUE(manager->getIsActive());
    manager->setConfig({{"statusPeriod", 0}});
    // A probe already under way may still end (a slow machine answers late):
    // the watch has stopped once a span of four periods passes without one.
    EXPECT_TRUE(waitFor(
        [&] {
            board->clearRequests();
            std::this_thread::sleep_for(400ms);
            return countOf(board->requests(), 0, 0) == 0;
        },
        20s));
    const auto lines = capture.lines();
    EXPECT_TRUE(contains(lines, "Current device status: inactive"));
    EXPECT_TRUE(contains(lines, "Current device status: active"));
}

// setConfig reads all 15 power states (1/1) and sends a switch request (1/0) for those that
// differ. The printer starts out on, so one request goes out; the unknown name "nothing" leads to
// none, and neither does pin 7, which the board does not have.
TEST_F(ManagerTest, SetConfigSendsOnlyWhatDiffers)
{
    start();
    board->clearRequests();
    manager->setConfig({{"power", {{"printer", false}, {"nothing", false}}},
                        {"gpio", {{"1", {{"mode", "digitalOut"}, {"value", 1}}}, {"7", {{"mode", "digitalOut"}}}}}});
    const auto requests = board->requests();
    EXPECT_EQ(countOf(requests, 1, 1), 15u); // every power state read
    ASSERT_EQ(countOf(requests, 1, 0), 1u);  // one switched
    EXPECT_EQ(board->state().power[printer], 0);
    const auto state = board->state();
    EXPECT_EQ(state.pins[1].mode, 0);
    EXPECT_EQ(state.pins[1].output, 1);
    for (const auto& r : requests) {
        // For id 7 the second data byte is taken as the pin number; a request too short to have
        // one counts as 0 and passes.
        if (r.id == 7) {
            EXPECT_LT(r.data.size() > 1 ? r.data[1] : 0, 4) << "a pin the board lacks";
        }
    }
    const auto device = manager->getConfig();
    EXPECT_EQ(device["power"]["printer"], false);
    EXPECT_FALSE(device["power"].contains("nothing"));
    EXPECT_EQ(device["gpio"]["1"]["mode"], "digitalOut");
    EXPECT_FALSE(device["gpio"].contains("7"));

    // The same setting once more: the state already matches, so nothing is switched.
    board->clearRequests();
    manager->setConfig({{"power", {{"printer", false}}}});
    EXPECT_EQ(countOf(board->requests(), 1, 0), 0u);
}

// A change without a "device" section does not reach the manager, so the recorder counts nothing;
// with one, the inner part is handed on. Reading wraps the manager's settings in "device" again.
TEST_F(ManagerTest, ConfigAdaptorPassesOnlyTheDeviceSection)
{
    start();
    auto config = std::make_shared<ulvo::Config::Config>(program.file("tenvik.json"));
    ConfigAdaptor adaptor(config, manager);
    adaptor.onConfigSet({{"mqtt", {{"url", "x"}}}});
    EXPECT_EQ(recorder->configSets, 0);
    adaptor.onConfigSet({{"device", {{"statusPeriod", 0}}}});
    EXPECT_EQ(recorder->configSets, 1);
    EXPECT_EQ(adaptor.onConfigGet()["device"]["statusPeriod"], 0);
}

// Takes the expected bytes through Firmware itself; the Images tests compare its data() with the
// raw file, so it can serve as the reference here.
struct FirmwareTest : ManagerTest {
    static std::vector<uint8_t> payload(const std::string& path)
    {
        Firmware image;
        EXPECT_TRUE(image.open(path));
        return image.data();
    }
};

// The images have to lie in the program folder before start(), since the manager searches it on
// its own once created. Names are taken in order: a_other is for another board and is passed over,
// b_same has version 231, which is not newer, and c_newer with 240 is flashed.
TEST_F(FirmwareTest, AutomaticUpdateSkipsOtherBoardAndFlashesNewer)
{
    makeImage(program.file("a_other.bin"), "--board OTHER --revision 1 --version 240 --size 2000");
    makeImage(program.file("b_same.bin"), "--board LPC --revision 1 --version 231 --size 2000");
    makeImage(program.file("c_newer.bin"), "--board LPC --revision 1 --version 240 --size 3000 --seed 7");
    const auto expected = payload(program.file("c_newer.bin"));
    testsupport::StderrCapture capture;
    start({}, [](sim::LpcBoard& b) { b.withState([](sim::LpcBoard::State& s) { s.hardwareVersion = "LPC-R1"; }); });
    ASSERT_TRUE(waitFor([&] { return !board->state().firmware.empty(); }, 20s));
    const auto flashed = board->state().firmware.at(0);
    EXPECT_EQ(flashed.image, expected);
    EXPECT_EQ(flashed.checksum, sim::LpcBoard::imageChecksum(expected));
    struct stat st {};
    ASSERT_EQ(stat(program.file("attempts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The flashed file is moved into attempts, out of the folder that is searched, while
    // a_other.bin stays where it was.
    EXPECT_EQ(stat(program.file("attempts/c_newer.bin").c_str(), &st), 0);
    EXPECT_NE(stat(program.file("c_newer.bin").c_str(), &st), 0);
    EXPECT_EQ(stat(program.file("a_other.bin").c_str(), &st), 0);
    // Stopping first lets the background work end, so its last lines are in the capture.
    manager->stop();
    const auto lines = capture.lines();
    EXPECT_TRUE(contains(lines, "Ignoring different board firmware"));
    // Files are looked at in name order: the same version before the newer one.
    EXPECT_TRUE(contains(lines, "b_same.bin (version"));
    EXPECT_FALSE(contains(lines, "c_newer.bin (version"));
}

TEST_F(FirmwareTest, SameVersionIsSkipped)
{
    makeImage(program.file("same.bin"), "--board LPC --revision 1 --version 231");
    testsupport::StderrCapture capture;
    start({}, [](sim::LpcBoard& b) { b.withState([](sim::LpcBoard::State& s) { s.hardwareVersion = "LPC-R1"; }); });
    // The look for firmware ends with this line.
    EXPECT_TRUE(waitFor([&] { return contains(capture.linesSoFar(), "No firmware files found"); }, 20s));
    manager->stop();
    const auto lines = capture.lines();
    // An equal version is logged as older too: an image has to be strictly newer to be flashed
    // here.
    EXPECT_TRUE(contains(lines, "Ignoring older firmware " + program.file("same.bin") + " (version: 2.3.1)"));
    EXPECT_TRUE(contains(lines, "No firmware files found"));
    EXPECT_TRUE(board->state().firmware.empty());
}

// Both updates are accepted and flashed in the order of the calls. Different seeds and sizes make
// the two payloads distinct, so mixed or shortened data would not match.
TEST_F(FirmwareTest, TwoBackgroundUpdatesRunInTurnIntact)
{
    start();
    const auto first = makeImage(program.file("one.img"), "--size 20000 --seed 3");
    const auto second = makeImage(program.file("two.img"), "--size 15000 --seed 4");
    EXPECT_EQ(manager->firmwareUpdateAsync(first), Ok);
    EXPECT_EQ(manager->firmwareUpdateAsync(second), Ok);
    ASSERT_TRUE(waitFor([&] { return board->state().firmware.size() == 2; }, 60s));
    const auto state = board->state();
    EXPECT_EQ(state.firmware[0].image, payload(first));
    EXPECT_EQ(state.firmware[1].image, payload(second));
    EXPECT_EQ(recorder->count(LPCEvent::DownloadProgress) >= 4, true);
}

TEST_F(FirmwareTest, StopWaitsForRunningDownload)
{
    start();
    const auto image = makeImage(program.file("one.img"), "--size 12000 --seed 5");
    ASSERT_EQ(manager->firmwareUpdateAsync(image), Ok);
    // Waits until the download has begun; otherwise stop() might come before there is anything to
    // wait for.
    ASSERT_TRUE(waitFor([&] { return recorder->count(LPCEvent::DownloadProgress) >= 1; }, 20s));
    manager->stop();
    // The image is complete as soon as stop() returns, with no further waiting here.
    EXPECT_EQ(board->state().firmware.size(), 1u);
}

} // namespace
