#include "Mosquitto.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "WaitForValue.h"

#include <atomic>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

TEST(TestSupport, PtyCarriesBytesBothWaysAndReportsSpeed)
{
    PtyPair pty;
    int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t = pty.slaveSettings();
    cfsetispeed(&t, B57600);
    cfsetospeed(&t, B57600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_EQ(pty.slaveBaud(), 57600u);

    ASSERT_EQ(write(fd, "\x1a\x00\xff", 3), 3);
    EXPECT_EQ(pty.readExactly(3, 1s), (std::vector<uint8_t>{0x1a, 0x00, 0xff}));
    pty.write(std::vector<uint8_t>{1, 2});
    uint8_t buf[2] = {};
    ASSERT_EQ(read(fd, buf, 2), 2);
    EXPECT_EQ(buf[1], 2);
    close(fd);
}

TEST(TestSupport, BrokerCarriesMessagesAndSurvivesRestart)
{
    Mosquitto broker;
    auto sub = broker.subscribeAsync("t/#", 1, 5);
    EXPECT_EQ(broker.publish("t/a", "hello"), 0);
    EXPECT_EQ(sub.get(), "t/a hello\n");

    broker.stop();
    EXPECT_NE(broker.publish("t/a", "x"), 0);
    broker.start();
    EXPECT_EQ(broker.publish("t/a", "x"), 0);
}

TEST(TestSupport, BrokerWithPasswordRefusesAnonymous)
{
    Mosquitto broker(Mosquitto::Options{"svc", "secret"});
    EXPECT_EQ(broker.publish("t", "x"), 0);
    int rc = 0;
    runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t t -m x 2>&1", &rc);
    EXPECT_NE(rc, 0);
}

namespace {

// The process is gone, or a zombie where no init process reaps orphans.
bool endedSoon(pid_t pid)
{
    return waitFor(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
        },
        20s);
}

} // namespace

// A command line still running at its limit is ended whole and says so:
// one that left a process in the background holding its output, and one
// whose output goes elsewhere, so that nothing reads its end.
TEST(TestSupport, ACommandPastItsLimitIsEndedWithEveryProcessItStarted)
{
    // Each prints the number of a process it started that would run on.
    const char* const overrunning[] = {
        "sleep 600 & echo $!; sleep 600",
        "sleep 600 >/dev/null & echo $!; exec sleep 600 >/dev/null",
    };
    for (const char* command : overrunning) {
        SCOPED_TRACE(command);
        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::string output = runCommand(command, &status, 1s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(endedSoon(static_cast<pid_t>(std::stol(output)))) << "the background sleep still runs";
    }

    int status = -1;
    EXPECT_EQ(runCommand("echo done; exit 3", &status), "done\n");
    EXPECT_EQ(status, 3);
}

// A test program nearing its time limit writes the stack of each of its
// threads. Run as its own child (ULVO_HANG_CHILD set), the test only waits
// past the moment of the report, with a second thread waiting beside it.
TEST(TestSupport, ATestNearingItsTimeLimitWritesEveryThreadsStack)
{
    if (std::getenv("ULVO_HANG_CHILD")) {
        std::thread beside([] { std::this_thread::sleep_for(7s); });
        std::this_thread::sleep_for(7s);
        beside.join();
        return;
    }
    // With a limit of 10 s the report comes 5 s in.
    int status = -1;
    const std::string output = runCommand(
        "ULVO_HANG_CHILD=1 ULVO_TEST_TIMEOUT=10 timeout 60 /proc/" + std::to_string(getpid())
            + "/exe --gtest_filter=TestSupport.ATestNearingItsTimeLimitWritesEveryThreadsStack 2>&1",
        &status);
    EXPECT_EQ(status, 0) << output;
    const size_t report = output.find("=== The test is still running close to its time limit");
    ASSERT_NE(report, std::string::npos) << output;
    size_t threads = 0;
    for (size_t at = output.find("--- thread ", report); at != std::string::npos;
         at = output.find("--- thread ", at + 1))
        ++threads;
    EXPECT_GE(threads, 2u) << output;
    // The frames are named: the test's own body is among them.
    EXPECT_NE(output.find("ATestNearingItsTimeLimitWritesEveryThreadsStack"), std::string::npos) << output;
    EXPECT_NE(output.find("=== end of the threads' stacks"), std::string::npos) << output;
}

// A simulator's mirror shows the state from before the test's action until
// its next beat: the wait gives the value the test expects, not the first
// one it reads, and the last one read when the expected one never comes.
TEST(TestSupport, AMirrorIsReadUntilItHoldsTheExpectedValue)
{
    const auto isWritten = [](const std::string& value) { return value == "written\n"; };
    int reads = 0;
    const auto lagging = [&] { return ++reads < 3 ? std::string("factory\n") : std::string("written\n"); };
    EXPECT_EQ(waitForValue(lagging, isWritten, 10s), "written\n");
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(waitForValue([] { return std::string("factory\n"); }, isWritten, 50ms), "factory\n");

    // A file replaced whole by another thread, as the test beds do.
    TempDir dir;
    dir.write("block.txt", "factory\n");
    std::atomic<bool> seenFactory{false};
    std::thread bed([&] {
        while (!seenFactory)
            std::this_thread::sleep_for(5ms);
        dir.write("block.txt.tmp", "written\n");
        std::rename(dir.file("block.txt.tmp").c_str(), dir.file("block.txt").c_str());
    });
    const std::string seen = waitForFile(dir.file("block.txt"), [&](const std::string& content) {
        seenFactory = seenFactory || content == "factory\n";
        return isWritten(content);
    });
    bed.join();
    EXPECT_EQ(seen, "written\n");
    EXPECT_EQ(waitForFile(dir.file("absent"), isWritten, 50ms), "");
}

// A flood is waited for while it moves, however long it takes in all, and
// given up once it stands still.
TEST(TestSupport, AFloodIsWaitedForWhileItMoves)
{
    int handled = 0;
    EXPECT_TRUE(waitWhileMoving([&] { return ++handled; }, [&] { return handled >= 30; }, 1ms));
    EXPECT_EQ(handled, 30);
    EXPECT_FALSE(waitWhileMoving([] { return 0; }, [] { return false; }, 50ms));
}
