// Package transfer to a scripted terminal: "rz" starts its ZMODEM receiver
// (zmodem.js), then it answers with one Z2151 reply frame.
#include <gtest/gtest.h>

#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemReceiver.h"

#include "SerialPort.h"
#include "Z2151/Reader.h"
#include "Z2151/Transport.h"
#include "ZModem/ZModem.h"

#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The terminal's reply frame, framed here independently of the client.
Bytes frame(const Bytes& payload)
{
    Bytes f = {0x1A, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint16_t crc = 0xFFFF;
    for (uint8_t b : f) {
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

struct Step {
    int percent, minutes, seconds;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& s)
{
    return out << "(" << s.percent << ", " << s.minutes << ", " << s.seconds << ")";
}

class Firmware : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(port.open(pty.slavePath(), 115200, -1, 8, 1, 0)) << port.errorStr();
        before = pty.slaveSettings();
        src.write("update.mfh", std::string(50000, 'u'));
    }

    // Plays the terminal: the ZMODEM receiver, then the reply once the
    // client's line is back in its own mode (the transfer has ended).
    std::thread terminal(const Bytes& reply, int& receiverStatus)
    {
        return std::thread([this, reply, &receiverStatus] {
            testsupport::ZmodemReceiver rx(pty.master(), out.path());
            receiverStatus = rx.wait(30s);
            receiverLog = rx.log();
            receiverReport = rx.report();
            for (int i = 0; i < 500 && pty.slaveSettings().c_iflag != before.c_iflag; ++i)
                std::this_thread::sleep_for(10ms);
            pty.write(reply);
        });
    }

    testsupport::PtyPair pty;
    testsupport::TempDir src;
    testsupport::TempDir out;
    SerialPort port;
    Z2151::Transport transport{port};
    Z2151::Reader reader{transport};
    termios before{};
    std::string receiverLog;
    std::string receiverReport;  // why the receiver ended, for failure messages
    std::vector<Step> steps;
    Z2151::Reader::Progress progress = [this](int p, int m, int s) { steps.push_back({p, m, s}); };
};

TEST_F(Firmware, TerminalInstallsThePackage)
{
    struct Case {
        const char* name;
        Bytes payload;
        bool rebootBefore;
        int result;
        bool rebootAfter;
    };
    const Case cases[] = {
        {"restart required", {0x02, 0x00, 0x01, 0x00, 0x11, 0x00, 0x01, 0x01}, false, 0, true},
        {"no restart item", {0x02, 0x00, 0x01, 0x00}, true, 0, false},
        {"not a package", {0x02, 0x00, 0x01, 0x07}, true, 7, true},
        {"reply cut short", {0x02, 0x00, 0x01, 0x00, 0x11, 0x00}, true, 2, true},
        {"no result item", {0x11, 0x00, 0x01, 0x01}, true, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        int receiverStatus = -1;
        std::thread t = terminal(frame(c.payload), receiverStatus);
        bool reboot = c.rebootBefore;
        const int result = reader.updateFirmware(src.file("update.mfh"), 3, reboot, progress);
        t.join();
        EXPECT_EQ(receiverStatus, 0) << receiverReport;
        // The sender's opening "rz" reached the terminal ahead of the session.
        EXPECT_EQ(receiverLog.find("{\"event\":\"terminal\",\"text\":\"rz\\r\\n"), 0u) << receiverLog;
        EXPECT_EQ(out.read("update.mfh"), std::string(50000, 'u'));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(reboot, c.rebootAfter);

        ASSERT_FALSE(steps.empty());
        for (size_t i = 1; i < steps.size(); ++i)
            EXPECT_LE(steps[i - 1].percent, steps[i].percent);
        EXPECT_EQ(steps.back().percent, 100);
        EXPECT_EQ(steps.back().minutes, 0);
        EXPECT_EQ(steps.back().seconds, 0);
    }
}

TEST_F(Firmware, FailedSendIsResultSix)
{
    bool reboot = true;
    EXPECT_EQ(reader.updateFirmware(src.file("missing.mfh"), 1, reboot, progress), Z2151::ResultTransferFailed);
    EXPECT_TRUE(reboot);
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(reader.tranferFile(src.file("missing.mfh"), 1, nullptr));
}

// The terminal takes the package and then says nothing: the client gives up
// after its wait with 5 and leaves the reboot flag alone.
TEST_F(Firmware, SilentTerminalAfterTheTransferIsResultFive)
{
    Z2151::Reader patient{transport, 300};
    int receiverStatus = -1;
    std::thread t = terminal({}, receiverStatus);
    bool reboot = true;
    const int result = patient.updateFirmware(src.file("update.mfh"), 3, reboot, progress);
    t.join();
    EXPECT_EQ(receiverStatus, 0) << receiverReport;
    EXPECT_EQ(out.read("update.mfh"), std::string(50000, 'u'));
    EXPECT_EQ(result, Z2151::ResultOutOfRange);
    EXPECT_TRUE(reboot);
}

// The wrapper's ticks as the library reports them, mapped to what the card
// engine shows: percent of the bytes (rounded down), minutes and seconds left.
TEST_F(Firmware, ProgressTicksMapToPercentAndTimeLeft)
{
    struct Tick {
        long sent, total;
        int minutes, seconds;
        Step expected;
    };
    const Tick ticks[] = {
        {0, 2048, 2, 10, {0, 2, 10}},
        {511, 2048, 1, 6, {24, 1, 6}},
        {512, 2048, 1, 5, {25, 1, 5}},
        {513, 2048, 1, 5, {25, 1, 5}},
        {2047, 2048, 0, 1, {99, 0, 1}},
        {2048, 2048, 0, 0, {100, 0, 0}},
        {2000000000L, 2100000000L, 0, 30, {95, 0, 30}}, // 100 x sent does not fit 32 bits
        {0, 0, 0, 0, {0, 0, 0}},                        // an empty file
    };
    ZModem zmodem(port);
    Z2151::Reader::connectProgress(zmodem, progress);
    for (const Tick& t : ticks) {
        ZModem::tick("update.mfh", t.sent, t.total, 11520, t.minutes, t.seconds, &zmodem);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), t.expected) << t.sent << " of " << t.total;
    }
    // The end reports (100, 0, 0) whether the file arrived or not.
    for (int result : {0, 1}) {
        steps.clear();
        ZModem::complete("update.mfh", result, 2048, 0, &zmodem);
        EXPECT_EQ(steps, (std::vector<Step>{{100, 0, 0}})) << result;
    }
    // Without a progress function nothing is connected.
    ZModem quiet(port);
    Z2151::Reader::connectProgress(quiet, nullptr);
    EXPECT_EQ(ZModem::tick("update.mfh", 1, 2, 0, 0, 0, &quiet), 1);
}

} // namespace
