// The service core with the mPlus2 driver against the simulated printer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Dovrel.h"
#include "Log.h"
#include "Mosquitto.h"
#include "Printers/Custom/mPlus2/Driver.h"
#include "PtyPair.h"
#include "SmallDisk.h"
#include "StderrCapture.h"
#include "TempDir.h"
#include "WaitForValue.h"
#include "png_writer.h"
#include "printer/Printer.h"

using ulvo::Dovrel::Dovrel;
using ulvo::Dovrel::Types::Status;
using ulvo::Dovrel::Types::Style;
using nlohmann::json;

namespace {

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class Core : public ::testing::Test {
protected:
    testsupport::PtyPair pty;
    sim::Printer printer{pty, sim::Printer::Options{}};
    testsupport::TempDir dir;
    std::string file = dir.file("dovrel.json");
    std::atomic<int> made{0};

    static void SetUpTestSuite()
    {
        static const bool opened = Log::open("dovrel_core_test", true, false);
        (void)opened;
        Log::setLevel(Log::Info);
    }

    std::unique_ptr<Dovrel> core()
    {
        return std::make_unique<Dovrel>("/dev/printer", file, [this](const std::string&) {
            ++made;
            return std::make_unique<ulvo::Dovrel::Printers::Custom::mPlus2::Driver>(pty.slavePath());
        });
    }
    std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The lines printed since the last call, once `count` of them are there:
    // the printer takes them on its own thread.
    std::vector<std::string> printed(size_t count = 0)
    {
        const auto all = testsupport::waitForValue(
            [&] { return printer.lines(); },
            [&](const std::vector<std::string>& lines) { return lines.size() >= seen + count; },
            std::chrono::seconds(3));
        std::vector<std::string> fresh(all.begin() + long(seen), all.end());
        seen = all.size();
        return fresh;
    }
    // The printer has received exactly `expected`: bytes still on the line
    // arrive late on a busy machine.
    ::testing::AssertionResult receives(const std::vector<uint8_t>& expected)
    {
        const auto bytes = testsupport::waitForValue(
            [&] { return printer.received(); },
            [&](const std::vector<uint8_t>& received) { return received == expected; }, std::chrono::seconds(3));
        if (bytes == expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "received " << ::testing::PrintToString(bytes);
    }
    size_t seen = 0;
};

TEST_F(Core, LineHandlingOfBothPrintPaths)
{
    auto c = core();
    c->start();
    // The printer's set-up at start (its last command 1C 25 00) is on the
    // line before the bytes of the lines are counted.
    testsupport::waitForValue(
        [&] { return printer.received(); },
        [](const std::vector<uint8_t>& bytes) {
            const std::vector<uint8_t> last{0x1C, 0x25, 0x00};
            return bytes.size() >= last.size() && std::equal(last.begin(), last.end(), bytes.end() - long(last.size()));
        },
        std::chrono::seconds(3));
    printed();
    printer.clearReceived();
    c->printLine("");
    EXPECT_TRUE(receives({0x1B, 0x76, 0x1B, 0x64, 0x01}));
    c->printUtf8Line("");
    EXPECT_TRUE(printed().empty());

    // Upside down by default: wrapped lines come last first, but each line
    // of the text is its own print.
    c->printLine("one\n\ntwo");
    EXPECT_EQ(printed(2), (std::vector<std::string>{"one", "two"}));
    c->printUtf8Line("αβ\n\nγ");
    EXPECT_EQ(printed(2), (std::vector<std::string>{"\xE1\xE2", "\xE3"}));
    printer.clearReceived();
    c->printLine("\n\n");
    c->printUtf8Line("\n");
    EXPECT_TRUE(receives({0x1B, 0x76, 0x1B, 0x76}));  // status checks only
    EXPECT_EQ(c->getType(), "Serial");
    EXPECT_EQ(c->getModel(), "PLUSII-USB, mPLUS2/PLUS2");
    EXPECT_EQ(c->getFirmware(), "1.07");
    EXPECT_EQ(c->getManufacturer(), "Custom");
    EXPECT_EQ(c->getDevice(), "/dev/printer");
}

TEST_F(Core, ErrorStatusRefusesPrintsButNotTheRest)
{
    auto c = core();
    c->start();
    printer.setPaper(0x0C);
    const std::vector<std::function<void()>> refused = {
        [&] { c->printLine("x"); }, [&] { c->printUtf8Line("x"); }, [&] { c->printHex("41"); },
        [&] { c->feed(1); }, [&] { c->cut(true); }, [&] { c->setStyle(Style()); },
        [&] { c->printQR({"x", ""}); }, [&] { c->printBarcode({"1", "", ""}); },
        [&] { c->printImgBuffer(std::vector<uint8_t>(8), 8, 8); },
    };
    for (const auto& operation : refused) {
        try {
            operation();
            ADD_FAILURE() << "printed with an error status";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "0x00040010");
        }
    }
    EXPECT_TRUE(c->status().hasOutOfPaper());
    EXPECT_TRUE(c->getStyle().getReverse());
    c->reset();
    c->defaults();
    try {
        c->verify();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Operation not supported.");
    }
    EXPECT_TRUE(printed().empty());
}

TEST_F(Core, StatusChangesReportedOnceToEveryCallbackInOrder)
{
    std::ofstream(file) << R"({"statusPeriod": 100})";
    auto c = core();
    std::mutex m;
    std::vector<std::string> calls;
    std::atomic<int> failures{1};
    c->addStatusCallback([&](Status s) {
        std::lock_guard lock(m);
        calls.push_back("a" + std::to_string(s.toBitset().to_ulong()));
    });
    c->addStatusCallback([&](Status s) {
        std::lock_guard lock(m);
        calls.push_back("b" + std::to_string(s.toBitset().to_ulong()));
        if (s.hasError() && failures-- > 0)
            throw std::runtime_error("publish failed");
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return calls.size();
    };
    c->readConfigFile();
    c->start();
    ASSERT_TRUE(waitFor([&] { return count() >= 2; }));
    // Several more polls of the same status: nothing new.
    const size_t polls = printer.queries().size();
    ASSERT_TRUE(waitFor([&] { return printer.queries().size() >= polls + 3; }));
    EXPECT_EQ(count(), 2u);

    // The second callback fails once: the change is offered again.
    printer.setPaper(0x0C);
    ASSERT_TRUE(waitFor([&] { return count() >= 6; }));
    const size_t after = printer.queries().size();
    ASSERT_TRUE(waitFor([&] { return printer.queries().size() >= after + 3; }));
    std::lock_guard lock(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"a16", "b16", "a262160", "b262160", "a262160", "b262160"}));
}

// A poll that comes while a print holds the lock is skipped: between the
// print's own status check and the end of its last part (three pauses,
// about 750 ms at a 100 ms period) the printer gets no status query. Read
// from the bytes in the order the printer got them, so a poll just before
// the print takes the lock does not count.
TEST_F(Core, PollSkippedWhileAPrintHoldsTheLock)
{
    std::ofstream(file) << R"({"statusPeriod": 100})";
    auto c = core();
    c->readConfigFile();
    c->start();
    ASSERT_TRUE(waitFor([&] { return printer.queries().size() >= 4; }));  // model, firmware, two polls
    Style s;
    s.setReverse(false);
    c->setStyle(s);
    printer.clearReceived();
    // Four parts with their pauses: about a second under the lock.
    c->printImgBuffer(std::vector<uint8_t>(48 * 992), 384, 992);
    const size_t end = printer.queries().size();
    const std::vector<uint8_t> statusQuery{0x1B, 0x76};
    const std::vector<uint8_t> partEnd{0x1D, 0x2F, 0x00};
    using Bytes = std::vector<uint8_t>;
    const auto find = [](const Bytes& bytes, const Bytes& what, Bytes::const_iterator from) {
        return std::search(from, bytes.end(), what.begin(), what.end());
    };
    const auto partEnds = [&](const Bytes& bytes) {
        std::vector<Bytes::const_iterator> ends;
        for (auto at = find(bytes, partEnd, bytes.begin()); at != bytes.end(); at = find(bytes, partEnd, at + 1))
            ends.push_back(at);
        return ends;
    };
    // The printer takes the bytes on its own thread: all four parts first.
    const Bytes bytes = testsupport::waitForValue(
        [&] { return printer.received(); }, [&](const Bytes& got) { return partEnds(got).size() >= 4; },
        std::chrono::seconds(10));
    const std::vector<Bytes::const_iterator> ends = partEnds(bytes);
    ASSERT_EQ(ends.size(), 4u);
    const auto firstPart = find(bytes, {0x1D, 0x2A}, bytes.begin());
    ASSERT_GE(firstPart - bytes.begin(), 2);
    EXPECT_TRUE(std::equal(statusQuery.begin(), statusQuery.end(), firstPart - 2))
        << "the print's own status check comes right before its first part";
    EXPECT_GT(find(bytes, statusQuery, firstPart), ends.back()) << "a poll came during the print";
    ASSERT_TRUE(waitFor([&] { return printer.queries().size() >= end + 2; }));  // polling goes on
}

// The printer's width is checked in the picture's header before it is
// decoded: a picture of 4096 × 32768 pixels (a 1.4 GB decode) is refused in a
// process whose address space may grow by only 256 MB, without its peak
// memory growing, and a picture a few dots too wide is refused the same way.
TEST_F(Core, PictureWiderThanThePrinterRefusedBeforeDecoding)
{
    std::ofstream(file) << R"({"statusPeriod": 3600000})";  // no poll thread at work during the fork
    auto c = core();
    c->readConfigFile();
    c->start();
    const auto failure = [&](const std::string& path) -> std::string {
        try {
            c->printImg(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    dovreltest::writeBlackPng(dir.file("over.png"), 392, 8);
    EXPECT_EQ(failure(dir.file("over.png")), "Could not open image file: " + dir.file("over.png"));
    dovreltest::writeBlackPng(dir.file("fits.png"), 384, 8);
    EXPECT_EQ(failure(dir.file("fits.png")), "");

    const std::string huge = dir.file("huge.png");
    dovreltest::writeBlackPng(huge, 4096, 32768);
    const pid_t child = fork();
    if (child == 0) {
        // Exit 0: refused with the open error and the peak memory grew by
        // less than 64 MB; 1: another outcome; 2: memory grew.
        std::ifstream status("/proc/self/status");
        long vmSizeKb = 0;
        for (std::string key; status >> key;)
            if (key == "VmSize:" && status >> vmSizeKb)
                break;
        const rlim_t limit = rlim_t(vmSizeKb + 256 * 1024) * 1024;
        const rlimit address{limit, limit};
        setrlimit(RLIMIT_AS, &address);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const std::string text = failure(huge);
        getrusage(RUSAGE_SELF, &after);
        if (text != "Could not open image file: " + huge)
            _exit(1);
        _exit(after.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    const bool ended = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(Core, SettingsFileWrittenWholeWithItsOwnerOnly)
{
    testsupport::StderrCapture log;
    auto c = core();
    c->addGetConfigCallback("tcp", [] { return json{{"port", 1413}}; });
    c->addGetConfigCallback("tcp", [] { return json{{"port", 1}}; });  // the first one stays
    std::vector<json> received;
    c->addSetConfigCallback("tcp", [&](const json& j) { received.push_back(j); });
    c->readConfigFile();  // no file yet
    c->start();
    c->writeConfigFile();
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "[Dovrel] Could not read config file: '" + file + "'."));
    const json written = json::parse(readFile(file));
    EXPECT_EQ(written, json::parse(R"({"printer":{"charCodeTableNumber":47,"fontType":0,"reverse":true},
                                       "statusPeriod":5000,"tcp":{"port":1413}})"));
    EXPECT_EQ(readFile(file), written.dump(4));  // 4 blanks, sorted, no line end
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(received.empty());

    c->setConfig(json::parse(R"({"statusPeriod":2000,"tcp":{"port":7},"printer":{"charCodeTableNumber":0}})"));
    EXPECT_EQ(received, (std::vector<json>{json{{"port", 7}}}));
    const json after = json::parse(readFile(file));
    EXPECT_EQ(after["statusPeriod"], 2000);
    EXPECT_EQ(after["printer"]["charCodeTableNumber"], 0);
    EXPECT_EQ(c->getConfig(), after);
}

// Saving is part of the set: one the disk refuses throws with the reason
// (the service answers it as an error) and changes nothing in force.
TEST_F(Core, ASetThatCannotBeSavedIsRefusedAndChangesNothing)
{
    for (const auto failure : {testsupport::SmallDisk::Failure::Full, testsupport::SmallDisk::Failure::ReadOnly}) {
        SCOPED_TRACE(testsupport::failureName(failure));
        testsupport::SmallDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.reason();
        file = disk.file("dovrel.json");
        auto c = core();
        std::vector<json> received;
        c->addSetConfigCallback("tcp", [&](const json& j) { received.push_back(j); });
        c->addGetConfigCallback("tcp", [] { return json{{"port", 1413}}; });
        c->readConfigFile();
        c->start();
        c->writeConfigFile();
        const std::string before = readFile(file);
        const json inForce = c->getConfig();
        ASSERT_TRUE(disk.make(failure));
        try {
            c->setConfig(json::parse(R"({"statusPeriod":2000,"tcp":{"port":7},"printer":{"charCodeTableNumber":0}})"));
            ADD_FAILURE() << "the set was not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("not saved"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(c->getConfig(), inForce);
        EXPECT_NO_THROW(c->status());
        c->stop();
        disk.readOnly(false);
        EXPECT_EQ(readFile(file), before);
    }
}

TEST_F(Core, MalformedSettingsKeptAsBackup)
{
    const std::string text = "{\"statusPeriod\": 1000, oops";
    std::ofstream(file) << text;
    testsupport::StderrCapture log;
    auto c = core();
    c->readConfigFile();
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "[Dovrel] Config file '" + file + "' is not usable (Invalid JSON"));
    EXPECT_TRUE(contains(lines, "kept as '" + file + ".bak'"));
    EXPECT_EQ(readFile(file + ".bak"), text);
    c->start();
    c->writeConfigFile();
    EXPECT_EQ(json::parse(readFile(file))["statusPeriod"], 5000);
    EXPECT_EQ(readFile(file + ".bak"), text);

    // A write that cannot be made (a folder in the file's place) says why
    // and leaves what is there as it was.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((file + "/in-use").c_str(), 0700), 0);
    testsupport::StderrCapture failed;
    c->writeConfigFile();
    EXPECT_TRUE(contains(failed.lines(), "Could not write config file: '" + file + "' is not a regular file"));
    EXPECT_EQ(::access((file + "/in-use").c_str(), F_OK), 0);
}

TEST_F(Core, ShortPeriodRaisedStartStopRestart)
{
    std::ofstream(file) << R"({"statusPeriod": 0})";
    testsupport::StderrCapture log;
    auto c = core();
    c->readConfigFile();
    c->start();
    c->start();  // already running: nothing
    EXPECT_EQ(made, 1);
    const size_t polls = printer.queries().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_LE(printer.queries().size(), polls + 4);  // not a busy loop
    c->restart();
    EXPECT_EQ(made, 2);
    c->stop();
    EXPECT_FALSE(c->isRunning());
    c->restart();
    EXPECT_FALSE(c->isRunning());
    EXPECT_EQ(made, 2);
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "Status period of 0 ms is too short; polling every 100 ms."));
    EXPECT_TRUE(contains(lines, "[Dovrel] Restarting..."));
    EXPECT_TRUE(contains(lines, "[Dovrel] Restarted!"));
    EXPECT_THROW(c->printLine("x"), std::runtime_error);
}

TEST_F(Core, WithoutAPrinterOnlyStatusAnswers)
{
    Dovrel c("/dev/printer", file, [](const std::string&) -> Dovrel::DriverPtr {
        throw std::runtime_error("Device not recognised");
    });
    EXPECT_THROW(c.start(), std::runtime_error);
    EXPECT_TRUE(c.isRunning());
    EXPECT_EQ(c.status().toBitset().to_ulong(), 0u);
    const std::vector<std::function<void()>> operations = {
        [&] { c.printLine("x"); }, [&] { c.feed(1); }, [&] { c.getStyle(); }, [&] { c.reset(); },
        [&] { c.defaults(); }, [&] { c.verify(); }, [&] { c.getModel(); }, [&] { c.getType(); },
        [&] { c.getConfig(); }, [&] { c.setConfig(json{{"printer", json::object()}}); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No printer detected");
        }
    }
    EXPECT_EQ(c.getDevice(), "/dev/printer");
    c.writeConfigFile();  // the store's settings with the printer section left empty
    EXPECT_EQ(json::parse(readFile(file)), json::parse(R"({"printer":{},"statusPeriod":5000})"));
}

} // namespace

namespace {

// Runs in a private mount namespace on a tmpfs of 64 KiB (see the next test).
TEST(CoreFullDisk, WriteFailingHalfWayLeavesTheOldFile)
{
    const char* folder = std::getenv("DOVREL_FULL_TMPFS");
    if (!folder)
        GTEST_SKIP() << "runs only inside the private tmpfs";
    Log::open("dovrel_core_test", true, false);
    Log::setLevel(Log::Info);
    const std::string file = std::string(folder) + "/dovrel.json";
    const std::string old = R"({"statusPeriod": 3000, "kept": "yes"})";
    std::ofstream(file) << old;
    // Fill the file system but for a few KiB.
    {
        std::ofstream filler(std::string(folder) + "/filler");
        const std::string block(1024, 'f');
        for (int i = 0; i < 56 && filler; ++i)
            filler << block;
    }
    Dovrel c("/dev/printer", file, [](const std::string&) -> Dovrel::DriverPtr { return nullptr; });
    c.addGetConfigCallback("big", [] { return json(std::string(32 * 1024, 'x')); });
    testsupport::StderrCapture log;
    c.readConfigFile();
    c.writeConfigFile();
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
    EXPECT_TRUE(contains(log.lines(), "Could not write config file: could not write in file '" + file + "'"));
    EXPECT_NE(::access((file + ".tmp").c_str(), F_OK), 0);
}

TEST(CoreFullDisk, InPrivateTmpfs)
{
    if (std::getenv("DOVREL_FULL_TMPFS"))
        GTEST_SKIP();
    testsupport::TempDir dir;
    int status = -1;
    const std::string output = testsupport::runCommand(
        "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + dir.path() + " && DOVREL_FULL_TMPFS=" + dir.path() +
            " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=CoreFullDisk.WriteFailingHalfWayLeavesTheOldFile' 2>&1",
        &status);
    if (output.find("unshare failed") != std::string::npos || output.find("mount:") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
