// The rivane program on the simulated payment terminal over a pseudo-terminal:
// the real serial path (reader probe, baud search, SAM slots) under the
// program, with the production SAM in slot 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ProgramRun.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "terminal/PaymentTerminal.h"

namespace {

using namespace std::chrono_literals;

TEST(RivaneTerminal, FindsTheTerminalSpeedUnlocksTheSamAndFollowsTheLine)
{
    testsupport::TempDir dir;
    testsupport::PtyPair line;
    sim::PaymentTerminal::Options options;
    options.baud = 57600;
    options.manufacturer = "Dirareve Ravuduzovizu";
    options.model = "V21ez";
    sim::PaymentTerminal terminal(line, options);
    auto sam = std::make_shared<sim::MifareSamAV2>();
    ASSERT_EQ(sam->loadImage(sim::imagePath("sam-production.sam")), "");
    terminal.insert(0, sam);

    const nlohmann::json file{
        {"mqtt", {{"enabled", false}}},
        {"tcp", nlohmann::json::object()},
        {"rfid",
         {{"device", line.slavePath()},
          {"baudrate", 115200},
          {"samUnlockKeys", {{"KEY3", {{"position", 2}, {"version", 0}, {"data", "7F3A9C51E20B64D8A15C37F09E2B4D6A"}}}}}}}};
    dir.write("rivane.conf", file.dump());
    testsupport::ProgramRun program(RIVANE_PROGRAM, dir.path());
    ASSERT_TRUE(program.start({"-e"}));
    auto logged = [&](const std::string& text) { return program.errors().find(text) != std::string::npos; };
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("SAM unlocked. Adding key to cache for slot #0"); }, 60s))
        << program.errors();
    EXPECT_TRUE(logged("Manufacturer      : Dirareve Ravuduzovizu"));
    EXPECT_TRUE(logged("Model             : V21ez"));
    EXPECT_TRUE(testsupport::waitFor([&] { return ::access(dir.file("ks.dat").c_str(), F_OK) == 0; }, 10s));
    // Found at its own 57600 baud, then moved to the configured speed.
    ASSERT_TRUE(terminal.lastSetConfig());
    EXPECT_EQ(terminal.lastSetConfig()->first, 115200u);
    EXPECT_EQ(terminal.baud(), 115200u);
    EXPECT_FALSE(sam->locked());

    terminal.setSilent(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("State changed: 5 (Error)"); }, 60s));
    const size_t errorAt = program.errors().rfind("State changed: 5 (Error)");
    terminal.setSilent(false);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return program.errors().find("State changed: 1 (Idle)", errorAt) != std::string::npos; }, 60s));
    program.kill();
}

TEST(RivaneTerminal, ANewerFirmwarePackageReachesTheTerminal)
{
    testsupport::TempDir dir;
    testsupport::TempDir received;
    testsupport::PtyPair line;
    sim::PaymentTerminal::Options options;
    options.baud = 115200;
    options.manufacturer = "Dirareve Ravuduzovizu";
    options.model = "V21ez";
    options.version = "1.0.7";
    options.firmwareDir = received.path();
    options.rebootAfterInstall = false;
    sim::PaymentTerminal terminal(line, options);

    std::string package(6000, '\0');
    for (size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 7 + 3);
    ASSERT_EQ(::mkdir(dir.file("fw.d").c_str(), 0700), 0);
    dir.write("fw.d/rdr.v21.1.0.8.P.mfh", package);
    const nlohmann::json file{{"mqtt", {{"enabled", false}}},
                              {"tcp", nlohmann::json::object()},
                              {"rfid", {{"device", line.slavePath()}, {"samEnabled", false}, {"firmwarePath", "fw.d"}}}};
    dir.write("rivane.conf", file.dump());
    testsupport::ProgramRun program(RIVANE_PROGRAM, dir.path());
    ASSERT_TRUE(program.start({"-e"}));
    auto logged = [&](const std::string& text) { return program.errors().find(text) != std::string::npos; };
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("Update Success! Reboot required : no"); }, 90s))
        << program.errors();
    EXPECT_TRUE(logged("Current version   : 1.0.7"));
    EXPECT_TRUE(logged("New version       : 1.0.8"));
    EXPECT_TRUE(logged("Update Progress :  100%"));
    const auto installed = terminal.installed();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->first, "rdr.v21.1.0.8.P.mfh");
    EXPECT_EQ(std::string(installed->second.begin(), installed->second.end()), package);
    EXPECT_EQ(::access(dir.file("fw.d/rdr.v21.1.0.8.P.mfh.done").c_str(), F_OK), 0);
    program.kill();
}

} // namespace
