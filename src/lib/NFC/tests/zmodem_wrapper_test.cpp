// ZModem over a SerialPort on a pseudo-terminal, against the zmodem.js receiver.
#include <gtest/gtest.h>

#include "LineChecks.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemReceiver.h"

#include "Log.h"
#include "SerialPort.h"
#include "ZModem/ZModem.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::randomBytes;
using testsupport::ZmodemReceiver;

// One transferEnded signal without its last argument; size is the file's byte count.
struct Ended {
    std::string name;
    bool success;
    int size;
};

class Wrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(port.open(pty.slavePath(), 115200, -1, 8, 1, 0)) << port.errorStr();
        ASSERT_TRUE(port.setReadTimeout(300));
        before = pty.slaveSettings();
        // The wrapper takes the descriptor of the open port.
        zmodem = std::make_unique<ZModem>(port);
        zmodem->transferProgress.connect([this](const std::string&, long sent, long total, long, int, int) {
            EXPECT_LE(sent, total);
            ++progressCalls;
        });
        zmodem->transferEnded.connect(
            [this](const std::string& name, bool ok, int size, int) { ended.push_back({name, ok, size}); });
    }

    // Compares the slave's settings with the snapshot from SetUp, taken after the read timeout was
    // set; the rate is checked on its own as well.
    void expectLineRestored()
    {
        testsupport::expectSameLineSettings(before, pty.slaveSettings());
        EXPECT_EQ(pty.slaveBaud(), 115200u);
    }

    testsupport::PtyPair pty;
    testsupport::TempDir src;
    testsupport::TempDir out;
    SerialPort port;
    std::unique_ptr<ZModem> zmodem;
    termios before{};
    int progressCalls = 0;
    std::vector<Ended> ended;
};

TEST_F(Wrapper, FileArrivesWithSignalsAndLogLines)
{
    const std::string content = randomBytes(200 * 1024, 1);
    src.write("pkg.mfh", content);
    Log::open("zmodem_wrapper_test", true, false);
    Log::setLevel(Log::Debug);

    // The receiver is put on the master end before transmit starts, which gets a timeout of only 3
    // seconds.
    ZmodemReceiver rx(pty.master(), out.path());
    testing::internal::CaptureStderr();
    const bool ok = zmodem->transmit({src.file("pkg.mfh")}, 3);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(rx.wait(30s), 0) << rx.report();

    EXPECT_EQ(out.read("pkg.mfh"), content);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].name, src.file("pkg.mfh"));
    EXPECT_TRUE(ended[0].success);
    EXPECT_EQ(ended[0].size, int(content.size()));
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(zmodem->sentFiles(), std::vector<std::string>{src.file("pkg.mfh")});
    EXPECT_NE(log.find("[ZModem] Sending 1 file(s) (timeout=3 sec)"), std::string::npos) << log;
    EXPECT_NE(log.find("[ZModem] Finished. Transferred 1 file(s)."), std::string::npos) << log;
    // 200 * 1024 = 204800 bytes; the rate after bps= varies from run to run, so the match stops
    // there.
    EXPECT_NE(log.find("total=204800 bps="), std::string::npos) << log;
    // The port's own settings (rate, raw mode, read timeout) are back,
    // although the transfer ran with XON/XOFF output control.
    expectLineRestored();
    Log::setLevel(Log::Error);
}

TEST_F(Wrapper, StandardOutputStaysWithTheProcess)
{
    const std::string content = randomBytes(300 * 1024, 2);
    src.write("pkg.mfh", content);
    struct stat in0{}, out0{}, in1{}, out1{};
    fstat(0, &in0);

    ZmodemReceiver rx(pty.master(), out.path());
    testing::internal::CaptureStdout();
    // Taken after CaptureStdout, which points descriptor 1 at a temporary file; a value from
    // before would differ whatever transmit did.
    fstat(1, &out0);
    std::atomic<bool> done{false};
    // Prints throughout the transfer. Were descriptor 1 switched to the line meanwhile, this text
    // would mix with the package's bytes and be missing from the capture.
    std::thread chatter([&] {
        while (!done) {
            std::fputs("chatter\n", stdout);
            std::fflush(stdout);
            std::this_thread::sleep_for(1ms);
        }
    });
    const bool ok = zmodem->transmit({src.file("pkg.mfh")}, 3);
    done = true;
    chatter.join();
    fstat(0, &in1);
    // Has to come before GetCapturedStdout, which puts the original descriptor 1 back and would
    // make the inodes differ.
    fstat(1, &out1);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(ok);
    EXPECT_EQ(rx.wait(30s), 0) << rx.report();
    EXPECT_EQ(out.read("pkg.mfh"), content);
    // Only the other thread's text reached standard output, none of the line's bytes.
    EXPECT_FALSE(printed.empty());
    // The argument is a set of characters, not a word: a byte other than c, h, a, t, e, r or
    // newline fails, such as the * that begins a ZMODEM header.
    EXPECT_EQ(printed.find_first_not_of("chatter\n"), std::string::npos);
    EXPECT_EQ(in0.st_ino, in1.st_ino);
    EXPECT_EQ(out0.st_ino, out1.st_ino);
}

// Stands outside the fixture because SetUp opens the port, and this needs one that was never
// opened.
TEST(WrapperClosedPort, FailsAtOnce)
{
    testsupport::TempDir src;
    src.write("pkg.mfh", "package");
    SerialPort closed;
    ZModem zmodem(closed);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(zmodem.transmit({src.file("pkg.mfh")}, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no wait for a receiver on a line that is not there";
    EXPECT_TRUE(zmodem.sentFiles().empty());
}

TEST_F(Wrapper, EmptyListCancelsAndFails)
{
    // With no file the session still opens and is then cancelled, and no transferEnded signal is
    // sent.
    EXPECT_FALSE(zmodem->transmit({}, 1));
    const std::vector<uint8_t> line = pty.read(1000ms);
    // The opening "rz" line, then a hex header whose digits are all zero. The literal is split
    // after \x18 because the escape would otherwise take the B as another hex digit.
    std::string expected = "rz\r\n**\x18" "B00000000000000\r\x8a\x11";
    // Each pass adds ten CAN bytes and ten backspaces, 40 bytes in all; comparing the whole string
    // also rejects anything sent after them.
    for (int i = 0; i < 2; ++i) // the cancel sequence, twice
        expected.append(10, '\x18').append(10, '\b');
    EXPECT_EQ(std::string(line.begin(), line.end()), expected);
    EXPECT_TRUE(ended.empty());
    expectLineRestored();
}

} // namespace
