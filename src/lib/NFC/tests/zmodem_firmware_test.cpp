// Package transfer to a scripted terminal: "rz" starts its ZMODEM receiver
// (zmodem.js), then it answers with one Z2151 reply frame.
#include <gtest/gtest.h>

#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemReceiver.h"

#include "SerialPort.h"
#include "Z2151/Reader.h"
#include "Z2151/Transport.h"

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
};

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
            receiverStatus = rx.wait(10s);
            receiverLog = rx.log();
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
        EXPECT_EQ(receiverStatus, 0) << receiverLog;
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

} // namespace
