// ZModem receiving over a SerialPort on a pseudo-terminal, from the zmodem.js sender.
#include <gtest/gtest.h>

#include "LineChecks.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemSender.h"

#include "Log.h"
#include "SerialPort.h"
#include "ZModem/ZModem.h"

#include <chrono>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using testsupport::randomBytes;
using testsupport::ZmodemSender;

// One transferStarted signal as it came in, without its third argument.
struct Started {
    std::string name;
    int size;
};

// The handlers connected in SetUp check as they record, so a test here also fails when a file ends
// unsuccessfully or progress runs past the total.
class ReceiveWrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(port.open(pty.slavePath(), 115200, -1, 8, 1, 0)) << port.errorStr();
        ASSERT_TRUE(port.setReadTimeout(300));
        // Taken after the read timeout is set, so that the settings compared after a transfer
        // include it.
        before = pty.slaveSettings();
        zmodem = std::make_unique<ZModem>(port);
        zmodem->setStoreDir(store.path());
        zmodem->transferStarted.connect(
            [this](const std::string& name, int size, int) { started.push_back({name, size}); });
        zmodem->transferProgress.connect([this](const std::string&, long done, long total, long, int, int) {
            EXPECT_LE(done, total);
            lastProgress = done;
        });
        zmodem->transferEnded.connect([this](const std::string& name, bool ok, int, int) {
            EXPECT_TRUE(ok);
            ended.push_back(name);
        });
    }

    testsupport::PtyPair pty;
    testsupport::TempDir src;
    testsupport::TempDir store;
    SerialPort port;
    // Declared after port and so destroyed before it; SetUp creates it once the port is open.
    std::unique_ptr<ZModem> zmodem;
    termios before{};
    std::vector<Started> started;
    std::vector<std::string> ended;
    // Stays -1 until the first progress signal, a value no byte count can have.
    long lastProgress = -1;
};

TEST_F(ReceiveWrapper, FilesArriveWithSignalsListAndLogLines)
{
    const std::string first = randomBytes(300 * 1024, 1);
    src.write("pkg.mfh", first);
    src.write("more.mfh", "second");
    Log::open("zmodem_receive_wrapper_test", true, false);
    Log::setLevel(Log::Debug);
    // Descriptor 1 is compared by inode and device before and after the receive: equal pairs mean
    // it still refers to the same file.
    struct stat out0{}, out1{};
    fstat(1, &out0);

    ZmodemSender tx(pty.master(), {{src.file("pkg.mfh")}, {src.file("more.mfh")}}, src.file("sender.log"));
    // The old entry must be gone afterwards: receive replaces the caller's list instead of adding
    // to it.
    std::vector<std::string> files{"stale"};
    testing::internal::CaptureStderr();
    const bool ok = zmodem->receive(files, 20); // Node may start slowly on a loaded machine
    const std::string log = testing::internal::GetCapturedStderr();
    // Set back before the checks, because a failing ASSERT_EQ leaves the test early.
    Log::setLevel(Log::Error);
    EXPECT_TRUE(ok);
    EXPECT_EQ(tx.wait(30s), 0) << tx.report();

    const std::vector<std::string> expected{store.file("pkg.mfh"), store.file("more.mfh")};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(ended, expected);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].name, store.file("pkg.mfh"));
    EXPECT_EQ(started[0].size, int(first.size()));
    // Progress counts within one file: the last report is 6, the length of "second", not 307200 +
    // 6.
    EXPECT_EQ(lastProgress, 6);
    EXPECT_EQ(store.read("pkg.mfh"), first);
    EXPECT_EQ(store.read("more.mfh"), "second");
    EXPECT_NE(log.find("[ZModem] Receiving file(s) (path=" + store.path() + ", timeout=20 sec)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[ZModem] Transfer started: name=" + store.file("pkg.mfh") + " size=307200"),
              std::string::npos);
    EXPECT_NE(log.find("[ZModem] Finished. Received 2 file(s)."), std::string::npos) << log;
    testsupport::expectSameLineSettings(before, pty.slaveSettings());
    fstat(1, &out1);
    EXPECT_EQ(out0.st_ino, out1.st_ino);
    EXPECT_EQ(out0.st_dev, out1.st_dev);
}

TEST_F(ReceiveWrapper, WithoutStoreFolderNothingIsReceived)
{
    // An empty folder name makes receive refuse before it writes to the line, yet the list is
    // still emptied.
    zmodem->setStoreDir("");
    std::vector<std::string> files{"stale"};
    EXPECT_FALSE(zmodem->receive(files, 5));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(pty.read(200ms).empty()); // not even a ZRINIT went out
}

} // namespace
