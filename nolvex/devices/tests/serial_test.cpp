// The serial line on a pseudo-terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "CDeadline.h"
#include "CDevSerial.h"
#include "PlatformHooks.h"
#include "PtyPair.h"

#include "RtsInterposer.h"

namespace {

std::vector<unsigned long> rtsRequests()
{
    std::lock_guard<std::mutex> lock(g_rtsLock);
    return g_rtsRequests;
}

struct Line {
    Line()
    {
        std::lock_guard<std::mutex> lock(g_rtsLock);
        g_rtsRequests.clear();
        g_rtsFails = false;
    }
    testsupport::PtyPair pty;
    CDevSerial serial{pty.slavePath()};
    std::vector<std::string> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink{
        platform::hooks().logSink, [this](int, const std::string& text) { lines.push_back(text); }};
};

} // namespace

TEST(DevSerial, RawSettingsAtOpen)
{
    Line l;
    ASSERT_TRUE(l.serial.open());
    ASSERT_TRUE(l.serial.open()); // kept
    const termios t = l.pty.slaveSettings();
    EXPECT_EQ(l.pty.slaveBaud(), 115200u);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_iflag & (IGNBRK | IGNPAR), tcflag_t(IGNBRK | IGNPAR));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(rtsRequests(), std::vector<unsigned long>{TIOCMBIS});

    CDevSerial missing("/nonexistent/tty");
    EXPECT_FALSE(missing.open());
    ASSERT_FALSE(l.lines.empty());
    EXPECT_EQ(l.lines.back(), "Can't open serial port: /nonexistent/tty, errno: 2");
}

TEST(DevSerial, SpeedIsSetOnlyWhenItsIndexChanges)
{
    Line l;
    ASSERT_TRUE(l.serial.open());
    l.serial.setSpeed(2);
    EXPECT_EQ(l.pty.slaveBaud(), 460800u);
    // Someone else slows the line down; the same index again leaves it so.
    const int other = ::open(l.pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(other, &t), 0);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
    ::close(other);
    l.serial.setSpeed(2);
    EXPECT_EQ(l.pty.slaveBaud(), 9600u);
    l.serial.setSpeed(3);
    EXPECT_EQ(l.pty.slaveBaud(), 921600u);
    l.serial.setSpeed(0);
    EXPECT_EQ(l.pty.slaveBaud(), 9600u);
}

TEST(DevSerial, RtsChoosesTheListenerOfEachExchange)
{
    Line l;
    ASSERT_TRUE(l.serial.open());
    l.serial.setAnswerMarginMs(5000);
    // The responder answers each byte with the RTS state it sees: 'C' for
    // the chip (RTS set), 'B' for the bridge.
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        while (!stop) {
            const auto in = l.pty.read(std::chrono::milliseconds(50), std::chrono::milliseconds(1));
            for (size_t i = 0; i < in.size(); ++i)
                l.pty.write(std::vector<uint8_t>{uint8_t(g_rtsSet ? 'C' : 'B')});
        }
    });
    std::string seen;
    for (uint8_t rts : {0, 1, 1, 0}) {
        const uint8_t byte = 0x7F;
        uint8_t answer = 0;
        ASSERT_TRUE(l.serial.exchange(&byte, 1, rts, &answer, 1));
        seen.push_back(char(answer));
    }
    stop = true;
    responder.join();
    EXPECT_EQ(seen, "CBBC");
    EXPECT_EQ(rtsRequests(), (std::vector<unsigned long>{TIOCMBIS, TIOCMBIC, TIOCMBIS}));

    g_rtsFails = true;
    const uint8_t byte = 0;
    EXPECT_FALSE(l.serial.exchange(&byte, 1, 1, nullptr, 0));
    EXPECT_EQ(l.lines.back(), "RTS line control is failed: 5");
}

TEST(DevSerial, ShortWriteFails)
{
    Line l;
    ASSERT_TRUE(l.serial.open());
    const std::vector<uint8_t> big(1 << 20, 0x55); // more than the line buffers
    EXPECT_FALSE(l.serial.exchange(big.data(), uint32_t(big.size()), 0, nullptr, 0));
    EXPECT_EQ(l.lines.back(), "Send to serial is not successfull");
}

TEST(DevSerial, SlowAnswerArrivesAndASilentDeviceFailsAtItsDeadline)
{
    Line l;
    ASSERT_TRUE(l.serial.open());
    l.serial.setSpeed(3);
    l.serial.setAnswerMarginMs(3000);
    // 1023 bytes in pieces with pauses: far more reads come back empty than
    // a fixed count of back-to-back reads would allow.
    std::thread responder([&] {
        l.pty.readExactly(1, std::chrono::seconds(5));
        for (int piece = 0; piece < 31; ++piece) {
            l.pty.write(std::vector<uint8_t>(33, uint8_t(piece)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const uint8_t request = 0x10;
    std::vector<uint8_t> answer(1023);
    EXPECT_TRUE(l.serial.exchange(&request, 1, 0, answer.data(), 1023));
    responder.join();
    EXPECT_EQ(answer[1022], 30);

    // Nobody answers: the exchange ends at its deadline, not before.
    l.serial.setAnswerMarginMs(200);
    CDeadline clock;
    clock.startUs(0);
    EXPECT_FALSE(l.serial.exchange(&request, 1, 0, answer.data(), 4));
    EXPECT_GE(clock.elapsedUs(), 200000u);
    EXPECT_EQ(l.lines.back(), "read() returned nothing!");
}
