// Packages received and installed by orsine-sim: zmodem.js after command 7
// or "rz", and the landed client's updateFirmware, each with signed
// packages of every restart decision; the LEDs, the answer's restart flag
// and the recorded restart.
#include "update_fixture.h"

#include "Dedad/DedadDriver.h"

namespace orsinetest {
namespace {

enum class Start { Command7, Rz, OurSender };

// A package's file content, large enough for several progress reports.
std::string content(int seed)
{
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "line " + std::to_string(i * 7919 + seed) + " of the application image\n";
    return text;
}

TEST_F(UpdateTest, SignedPackagesFromBothSendersInstall)
{
    startOrsine();
    struct Case {
        const char* name;
        Start start;
        int restart;                  // the package's restart decision
        std::optional<int> autoReboot; // tag 17 of the request
        bool restartFlag;             // tag 17 of the answer
        bool rebooted;
    };
    const Case cases[] = {
        {"zmodem.js none", Start::Command7, 0, std::nullopt, false, false},
        {"zmodem.js preferred", Start::Command7, 1, std::nullopt, true, true},
        {"zmodem.js required", Start::Command7, 2, 1, true, true},
        {"zmodem.js required, no restart", Start::Command7, 2, 0, true, false},
        {"zmodem.js after rz", Start::Rz, 1, std::nullopt, true, true},
        {"our sender none", Start::OurSender, 0, std::nullopt, false, false},
        {"our sender required", Start::OurSender, 2, std::nullopt, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "package-" + std::to_string(++n) + ".mfh";
        const std::string image = content(n);
        const std::string package = folder.package(name, image, c.restart);
        mark();
        bool restartFlag = !c.restartFlag;
        if (c.start == Start::OurSender) {
            int lastPercent = -1;
            const int result = client.reader.updateFirmware(package, 20, restartFlag,
                                                            [&](int percent, int, int) { lastPercent = percent; });
            EXPECT_EQ(result, 0) << orsine.errors();
            EXPECT_EQ(lastPercent, 100);
        } else {
            ASSERT_EQ(zmodemSend({{package}},
                                 [&] {
                                     if (c.start == Start::Command7) {
                                         sendCommand7(std::nullopt, c.autoReboot);
                                     } else {
                                         markLine();
                                         client.port.writeBytes(std::string("rz\r"));
                                     }
                                 }),
                      0)
                << orsine.errors();
            const auto reply = answer();
            ASSERT_TRUE(reply) << orsine.errors();
            EXPECT_EQ(reply->popInt(Z2151::TagResult), 0);
            ASSERT_TRUE(reply->contains(Z2151::TagReboot));
            restartFlag = reply->popInt(Z2151::TagReboot) != 0;
        }
        EXPECT_EQ(restartFlag, c.restartFlag);
        if (c.start != Start::Command7) {
            EXPECT_NE(orsine.errors().find("UpdateFirmware (timeout=10 sec, autoreboot=1)"), std::string::npos);
        }

        // The stored file is the sender's, the staging folder holds its content.
        EXPECT_EQ(sha256Hex(fileText(folder.store() + "/" + name)), sha256Hex(fileText(package)));
        EXPECT_EQ(fileText(folder.staging() + "/bin/app"), image);

        // LEDs: off, one moving per progress report, all while installing, off.
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const auto l = ledsSinceMark();
                return l.size() >= 2 && l[l.size() - 2] == 15 && l.back() == 0;
            },
            5s))
            << ::testing::PrintToString(ledsSinceMark());
        const auto l = ledsSinceMark();
        ASSERT_GE(l.size(), 4u) << ::testing::PrintToString(l);
        EXPECT_EQ(l.front(), 0);
        EXPECT_TRUE(movingLed(std::vector<int>(l.begin() + 1, l.end() - 2))) << ::testing::PrintToString(l);

        ASSERT_TRUE(settled());
        EXPECT_EQ(rebootedSinceMark(), c.rebooted) << orsine.errors();
    }
    EXPECT_TRUE(serving());
}

// The time allowed comes from tag 16 in whole seconds, never below 10;
// automatic restart from tag 17. A sender that cancels ends the reception
// with result 6.
TEST_F(UpdateTest, TimeAllowedAndRestartChoiceFromTheRequest)
{
    startOrsine();
    struct Case {
        std::optional<uint32_t> timeMs;
        std::optional<int> autoReboot;
        const char* logged;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "(timeout=10 sec, autoreboot=1)"},
        {5000, 0, "(timeout=10 sec, autoreboot=0)"},
        {60000, 1, "(timeout=60 sec, autoreboot=1)"},
        {10999, 7, "(timeout=10 sec, autoreboot=1)"},
        {0xFFFFFFFF, std::nullopt, "(timeout=10 sec, autoreboot=1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        const size_t before = orsine.errors().size();
        sendCommand7(c.timeMs, c.autoReboot);
        ASSERT_TRUE(receiverStarted());
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return orsine.errors().find(c.logged, before) != std::string::npos; }, 5s))
            << orsine.errors().substr(before);
        // Five CANs: the sender gives up.
        client.port.writeBytes(std::string(8, '\x18') + std::string(8, '\x08'));
        const auto reply = answer();
        ASSERT_TRUE(reply) << orsine.errors().substr(before);
        EXPECT_EQ(reply->popInt(Z2151::TagResult), 6);
        EXPECT_FALSE(reply->contains(Z2151::TagReboot));
    }
    EXPECT_TRUE(serving());
}

// The landed senders read Orsine's answer with and without the restart
// item: the reader's result and flag, the remote driver's success.
TEST_F(UpdateTest, LandedSendersReadRefusalsAndRestarts)
{
    startOrsine();
    const std::string unsignedPackage = folder.package("unsigned.mfh", "unsigned", 2, "");
    bool restartFlag = true;
    EXPECT_EQ(client.reader.updateFirmware(unsignedPackage, 20, restartFlag, nullptr), 8);
    EXPECT_TRUE(restartFlag); // no restart item: left as it was
    EXPECT_FALSE(std::filesystem::exists(folder.staging() + "/bin/app"));

    DedadRemote::Driver driver;
    std::string error;
    ASSERT_TRUE(driver.open(line.clientPath(), 115200, &error)) << error;
    const auto ignore = [](int, int, int) {};
    bool reboot = false;
    EXPECT_FALSE(driver.updateFirmware(unsignedPackage, reboot, ignore));
    EXPECT_FALSE(reboot);
    EXPECT_TRUE(driver.updateFirmware(folder.package("driver.mfh", "driver", 1), reboot, ignore)) << orsine.errors();
    EXPECT_TRUE(reboot);
    EXPECT_EQ(fileText(folder.staging() + "/bin/app"), "driver");
    EXPECT_TRUE(testsupport::waitFor([&] { return rebootedSinceMark(); }, 20s));
}

} // namespace
} // namespace orsinetest
