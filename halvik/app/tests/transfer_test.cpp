// The firmware transfer against the zmodem.js receiver on a pseudo-terminal:
// the opening bytes, the file arriving whole, the line non-blocking again.
#include "app/FirmwareTransfer.h"

#include "coupler/DedadCore.h"
#include "dedad-reader/DedadReader.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemReceiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct OpenLine {
    explicit OpenLine(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~OpenLine() { ::close(fd); }
    int fd;
};

TEST(HalvikTransfer, FileArrivesWholeAfterRzAndCarriageReturn)
{
    testsupport::TempDir dir;
    std::string content;
    for (int i = 0; i < 70000; ++i)
        content += char((i * 7) & 0xFF);
    dir.write("reader.mfh", content);
    testsupport::PtyPair pty;
    OpenLine line(pty.slavePath());
    ASSERT_GE(line.fd, 0);
    ASSERT_EQ(linux_set_speed(line.fd, 115200), 0);
    const std::string out = dir.path() + "/rx";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    {
        testsupport::ZmodemReceiver receiver(pty.master(), out);
        const std::string path = dir.file("reader.mfh");
        EXPECT_EQ(HalvikTransferFile(line.fd, path.c_str(), int(path.size())), 0);
        EXPECT_EQ(receiver.wait(std::chrono::seconds(30)), 0);
        // Only "rz" and a carriage return came before the ZRQINIT header
        // that started the receiver's session.
        const std::string log = receiver.log();
        EXPECT_NE(log.find("\"text\":\"rz\\r**\\u0018B00000000000000\\r"), std::string::npos) << log;
        EXPECT_EQ(log.find("rz\\r\\n"), std::string::npos) << log;
    }
    EXPECT_EQ(readFile(out + "/reader.mfh"), content);
    EXPECT_TRUE(fcntl(line.fd, F_GETFL) & O_NONBLOCK);

    // The reader core works on the same descriptor afterwards (the reader
    // has taken the end of the session off the line).
    pty.read(std::chrono::milliseconds(100));
    sim::DedadReader reader(pty);
    DedadCoreReset();
    g_DedadRoute.Config.RouteHandle = line.fd;
    uint8_t answer[DedadHeader + 128];
    EXPECT_EQ(DedadGetVersion(answer), 11);
    g_DedadRoute.Config.RouteHandle = -1;
}

TEST(HalvikTransfer, EmptyPathIsASenderFailure)
{
    testsupport::TempDir dir;
    testsupport::PtyPair pty;
    OpenLine line(pty.slavePath());
    const std::string out = dir.path();
    testsupport::ZmodemReceiver receiver(pty.master(), out);
    EXPECT_EQ(HalvikTransferFile(line.fd, "", 0), 128);
    EXPECT_TRUE(fcntl(line.fd, F_GETFL) & O_NONBLOCK);
}

} // namespace
