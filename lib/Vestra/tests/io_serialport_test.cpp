/*
 * Checks the serial port class against a pseudo-terminal: the port opens the slave side, while the
 * test plays the device at the other end and reads back the terminal settings. Covered are baud
 * rate, framing, timeouts, line reading, writing, reopening, error texts and hang-ups. Where a
 * read or write may block, a second thread acts as the peer. Time limits have lower bounds below
 * the nominal timeout to allow for coarse timers.
 */
#include "SerialPort.h"

#include "PtyPair.h"
#include "Stopwatch.h"
#include "TempDir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>


using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// The port is declared after the terminal pair and so destroyed first, while its device still
// exists.
class SerialPortTest : public ::testing::Test {
protected:
    // Opens with 8 data bits, 1 stop bit and no parity; a timeout of -1 means that reads wait
    // without limit.
    void openPort(int baud = 115200, int timeout = -1)
    {
        ASSERT_TRUE(port.open(pty.slavePath(), baud, timeout, 8, 1, 0)) << port.errorStr();
    }

    PtyPair pty;
    SerialPort port;
};

} // namespace

TEST_F(SerialPortTest, UnsupportedRatesFallBackTo9600AndHighRatesAreKept)
{
    const struct {
        int baud;
        speed_t expected;
    } cases[] = {{4800, B9600}, {1200, B9600}, {14400, B9600}, {57600, B57600}, {500000, B500000}, {4000000, B4000000}};
    for (const auto& c : cases) {
        // The port is still open from the previous round, so this also shows that open() can be
        // called again without close().
        openPort(c.baud);
        const termios t = pty.slaveSettings();
        EXPECT_EQ(cfgetispeed(&t), c.expected) << c.baud;
    }
    ASSERT_TRUE(port.setBaudrate(230400));
    EXPECT_EQ(pty.slaveBaud(), 230400u);
    ASSERT_TRUE(port.setBaudrate(4800));
    EXPECT_EQ(pty.slaveBaud(), 9600u);
}

TEST_F(SerialPortTest, FramingArgumentsGiveRawModeWithoutFlowControl)
{
    // A pseudo-terminal always runs 8 bits without parity, so of the framing
    // only the stop bits and the odd-parity choice show on it.
    const struct {
        // Parity 2 shows as PARODD and parity 1 does not. Values outside the known range, such as
        // 3 stop bits or parity 7, set neither flag.
        int dataBits, stopBits, parity;
        tcflag_t shown;
    } cases[] = {
        {8, 1, 0, 0},
        {9, 1, 0, 0},
        {7, 2, 1, CSTOPB},
        {6, 1, 2, PARODD},
        {8, 3, 7, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(port.open(pty.slavePath(), 9600, -1, c.dataBits, c.stopBits, c.parity));
        const termios t = pty.slaveSettings();
        EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD), c.shown) << c.dataBits;
        // CREAD enables the receiver, and CLOCAL makes the port ignore the modem control lines.
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        // Any of these flags would change or swallow binary data: ICRNL turns 0x0D into 0x0A, IXON
        // takes 0x11 and 0x13 for flow control, and ISIG turns 0x03 into a signal.
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP));
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_oflag & OPOST);
    }
    // Blocking reads once the port is set up.
    EXPECT_FALSE(fcntl(port.getUnderlying(), F_GETFL) & O_NONBLOCK);
}

TEST_F(SerialPortTest, ReadTimeoutMapsToTenthsOfASecond)
{
    openPort();
    // VTIME is one byte counting tenths of a second: 250 ms rounds down to 2, and anything above
    // 25500 ms stays at 255. 1 ms is raised to 1, because 0 together with VMIN 0 means not waiting
    // at all. -1 selects VMIN 1, a read that waits for data, whereas -5 is handled like the
    // shortest timeout.
    const struct {
        int ms;
        cc_t vmin, vtime;
    } cases[] = {{-1, 1, 0}, {0, 0, 0}, {1, 0, 1}, {150, 0, 1}, {250, 0, 2}, {25500, 0, 255}, {30000, 0, 255}, {-5, 0, 1}};
    for (const auto& c : cases) {
        ASSERT_TRUE(port.setReadTimeout(c.ms));
        const termios t = pty.slaveSettings();
        EXPECT_EQ(t.c_cc[VMIN], c.vmin) << c.ms;
        EXPECT_EQ(t.c_cc[VTIME], c.vtime) << c.ms;
    }
}

TEST_F(SerialPortTest, ReadsWaitForTheTimeoutOrTheData)
{
    openPort(115200, 200);
    Stopwatch silent;
    EXPECT_EQ(port.read(), -1);
    EXPECT_GE(silent.ms(), 150);

    pty.write(Bytes{1, 2, 3, 4});
    Stopwatch partial;
    // Four of ten bytes are there, so the call waits for the rest, gives up after the timeout and
    // returns what it has. The time check below shows that it did wait.
    EXPECT_EQ(port.readBytes(10), (Bytes{1, 2, 3, 4}));
    EXPECT_GE(partial.ms(), 150);
    EXPECT_TRUE(port.readBytes(0).empty());

    ASSERT_TRUE(port.setReadTimeout(0));
    EXPECT_LT(fastestMs([&] { EXPECT_EQ(port.read(), -1); }), 100);

    // Without a limit the read waits until every byte is there.
    ASSERT_TRUE(port.setReadTimeout(-1));
    // The main thread is blocked inside readBytes(), so the second half has to come from another
    // thread. The pause proves that a gap does not end the read.
    std::thread peer([&] {
        pty.write(Bytes{1, 2, 3, 4});
        std::this_thread::sleep_for(300ms);
        pty.write(Bytes{5, 6, 7, 8, 9, 10});
    });
    EXPECT_EQ(port.readBytes(10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    peer.join();
}

TEST_F(SerialPortTest, GetlineSplitsOnEveryLineEndForm)
{
    openPort(115200, 200);
    // "\r\n" and "\n\r" each count as one line end, but "\r\r" counts as two, which gives the
    // empty sixth line.
    pty.write(std::string("AB\r\nCD\nEF\rGH\n\rIJ\r\r"));
    // Lets the whole text arrive, so that both halves of a line end are there when the port reads.
    std::this_thread::sleep_for(50ms);
    for (const char* expected : {"AB", "CD", "EF", "GH", "IJ", ""})
        EXPECT_EQ(port.getline(), expected);

    // A byte behind a line end that is not its other half stays unread.
    pty.write(std::string("KL\rX"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(port.getline(), "KL");
    // To recognise "\r\n" the byte after '\r' has to be examined; here it is 'X', which must still
    // be counted and delivered.
    EXPECT_EQ(port.available(), 1);
    EXPECT_EQ(port.read(), 'X');

    Stopwatch silent;
    // A silent line gives the same empty text as an empty line, only after the timeout.
    EXPECT_EQ(port.getline(), "");
    EXPECT_GE(silent.ms(), 150);
}

TEST_F(SerialPortTest, GetlineStopsAtTheLineLimit)
{
    openPort(115200, 200);
    const std::string longLine(SerialPort::MAX_LINE + 10, 'a');
    // The peer writes beside the reads, since a long text could fill the terminal's buffer and
    // block.
    std::thread peer([&] { pty.write(longLine + "\n"); });
    // The line is cut at the limit without loss: the ten characters left over come with the next
    // call.
    EXPECT_EQ(port.getline().size(), SerialPort::MAX_LINE);
    EXPECT_EQ(port.getline(), std::string(10, 'a'));
    peer.join();
}

TEST_F(SerialPortTest, WritesReachThePeer)
{
    openPort();
    EXPECT_TRUE(port.write(0x1A));
    EXPECT_EQ(port.writeBytes(Bytes{0, 0xFF}), 2u);
    EXPECT_EQ(port.writeBytes(std::string("ok")), 2u);
    EXPECT_TRUE(port.drain());
    // One byte, then two, then two more: five in total. 0, 0x1A and 0xFF must pass unchanged.
    EXPECT_EQ(pty.readExactly(5, 1s), (Bytes{0x1A, 0, 0xFF, 'o', 'k'}));

    pty.write(Bytes{1, 2, 3});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(port.available(), 3);
    // flush() discards input that has arrived but has not been read.
    EXPECT_TRUE(port.flush());
    EXPECT_EQ(port.available(), 0);
}

TEST_F(SerialPortTest, ReopeningRestoresTheFirstDevice)
{
    PtyPair other;
    // Taken before the first open, as the state the port has to put back.
    const termios before = pty.slaveSettings();
    openPort(57600);
    ASSERT_EQ(pty.slaveBaud(), 57600u);
    // Opens the second device without closing the first, so open() itself has to restore the old
    // settings.
    ASSERT_TRUE(port.open(other.slavePath(), 19200, -1, 8, 1, 0));
    EXPECT_EQ(other.slaveBaud(), 19200u);
    const termios after = pty.slaveSettings();
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    EXPECT_TRUE(port.close());
    EXPECT_EQ(port.getUnderlying(), -1);
    // Closing a port that is already closed counts as success.
    EXPECT_TRUE(port.close());
}

TEST_F(SerialPortTest, FailuresAreReportedWithTheSystemText)
{
    EXPECT_FALSE(port.open("/nonexistent/ttyX", 9600, -1, 8, 1, 0));
    EXPECT_EQ(port.errorStr(), std::strerror(ENOENT));

    // A pseudo-terminal has no serial driver settings.
    openPort();
    EXPECT_FALSE(port.setLowLatency(true));

    // A file that is no terminal is refused and not kept open.
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(port.open(fifo, 9600, -1, 8, 1, 0));
    EXPECT_EQ(port.errorStr(), std::strerror(ENOTTY));
    // After a failed open no descriptor may remain, which is also why the flush below ends in
    // EBADF.
    EXPECT_EQ(port.getUnderlying(), -1);

    // Operations on a closed port fail with a bad descriptor.
    EXPECT_FALSE(port.flush());
    EXPECT_EQ(port.errorStr(), std::strerror(EBADF));
}

TEST(SerialPortHangUp, EndOfFileIsAHangUpAndATimeoutIsNot)
{
    // Blocking reads and reads with a timeout: the other side closing shows
    // as a hang-up at once, a quiet line as a plain timeout.
    for (const int timeout : {-1, 200}) {
        // Held by pointer so that the peer can be closed in the middle of the test while the port
        // stays open.
        auto pty = std::make_unique<PtyPair>();
        SerialPort port;
        ASSERT_TRUE(port.open(pty->slavePath(), 115200, timeout, 8, 1, 0)) << port.errorStr();
        // Only with a timeout can a quiet line be tested; a blocking read would never return here.
        if (timeout > 0) {
            EXPECT_EQ(port.read(), -1);
            EXPECT_FALSE(port.hungUp()) << "a timeout on a standing line";
        }
        pty->write(std::string("A"));
        EXPECT_EQ(port.read(), 'A');
        pty.reset();
        // The return value is -1 as for a timeout, so only hungUp() tells the two apart.
        EXPECT_EQ(port.read(), -1) << timeout;
        EXPECT_TRUE(port.hungUp()) << timeout;
        EXPECT_TRUE(port.readBytes(4).empty());
        std::vector<uint8_t> chunk;
        EXPECT_EQ(port.readBytes(chunk), 0u);
        EXPECT_TRUE(port.hungUp());
        ASSERT_TRUE(port.close());
        // Closing clears the state, so a reopened port does not start out as hung up.
        EXPECT_FALSE(port.hungUp());
    }
}
