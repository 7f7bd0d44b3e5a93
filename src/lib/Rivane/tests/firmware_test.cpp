// The reader firmware step of the card engine over the simulated reader,
// which names itself as a terminal reader and scripts its transfers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "LogCapture.h"
#include "Utils.h"
#include "TempDir.h"
#include "engine_fixture.h"

namespace {

using State = RFID::Manager::State;

class Firmware : public testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(folder.c_str(), 0700);
        engine.driver->setIdentity("Dirareve Ravuduzovizu", "V21ez", "1.0.7");
        engine.driver->setFirmwareScript([this](const std::string& path, bool& reboot, const auto& progress) {
            {
                std::lock_guard lock(m_mutex);
                sent.push_back(path.substr(path.rfind('/') + 1));
            }
            for (int percent : {3, 4, 5, 9, 10, 100})
                progress(percent, 1, 5);
            reboot = false;
            return path.find("refused") == std::string::npos;
        });
        engine.beforeRun = [this](RFID::Manager& manager) {
            manager.updateProgress.connect([this](int percent, int, int) {
                std::lock_guard lock(m_mutex);
                progress.push_back(percent);
            });
        };
    }

    void package(const std::string& name) { dir.write(relative + name, "firmware " + name); }
    bool exists(const std::string& name) const { return ::access((folder + "/" + name).c_str(), F_OK) == 0; }

    // Runs the engine until it is idle after the firmware step.
    void runUpdate()
    {
        engine.start();
        ASSERT_TRUE(engine.waitFor([&] {
            return std::count(engine.states.begin(), engine.states.end(), State::Idle) >= 2;
        }));
    }

    std::vector<std::string> transfers()
    {
        std::lock_guard lock(m_mutex);
        return sent;
    }

    testsupport::TempDir dir;
    std::string relative = "fw.d/";
    std::string folder = dir.path() + "/fw.d";
    rivane_test::Engine engine{RFID::Config(nlohmann::json{{"samEnabled", false}, {"firmwarePath", folder}})};
    std::mutex m_mutex;
    std::vector<std::string> sent;
    std::vector<int> progress;
};

TEST_F(Firmware, ANewerPackageIsSentWithProgressInFivePointSteps)
{
    package("rdr.v21.1.0.8.P.mfh");
    runUpdate();
    EXPECT_EQ(transfers(), (std::vector<std::string>{"rdr.v21.1.0.8.P.mfh"}));
    EXPECT_TRUE(exists("rdr.v21.1.0.8.P.mfh.done"));
    EXPECT_FALSE(exists("rdr.v21.1.0.8.P.mfh"));
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(progress, (std::vector<int>{5, 10, 100}));
    EXPECT_TRUE(std::find(engine.states.begin(), engine.states.end(), State::Updating) != engine.states.end());
}

TEST_F(Firmware, TheInstalledVersionIsNotSentEvenInAFolderWithADot)
{
    package("rdr.v21.1.0.7.P.mfh");
    runUpdate();
    EXPECT_TRUE(transfers().empty());
    EXPECT_TRUE(exists("rdr.v21.1.0.7.P.mfh.done"));
}

TEST_F(Firmware, ThePackageOfTheInstalledVersionEndsTheStepAndLeavesLaterOnesInPlace)
{
    for (const char* name : {"rdr.v21.1.0.8.P.mfh", "rdr.v21.1.0.7.P.mfh", "rdr.v21.1.0.9.P.mfh"})
        package(name);
    // The step goes in the folder's own order.
    const auto listed = Utils::listFiles(folder, "*.mfh");
    ASSERT_EQ(listed.size(), 3u);
    const auto installed = std::find_if(listed.begin(), listed.end(),
                                        [](const std::string& path) { return path.find("1.0.7") != std::string::npos; });
    runUpdate();
    std::vector<std::string> before;
    for (auto it = listed.begin(); it != installed; ++it)
        before.push_back(it->substr(it->rfind('/') + 1));
    EXPECT_EQ(transfers(), before);
    for (const std::string& name : before)
        EXPECT_TRUE(exists(name + ".done")) << name;
    EXPECT_TRUE(exists("rdr.v21.1.0.7.P.mfh.done"));
    for (auto it = std::next(installed); it != listed.end(); ++it)
        EXPECT_TRUE(::access(it->c_str(), F_OK) == 0) << *it;
}

TEST_F(Firmware, ARefusedPackageFailsAndTheNextIsTried)
{
    package("refused.v21.1.0.9.P.mfh");
    package("rdr.v21.1.1.0.P.mfh");
    runUpdate();
    EXPECT_EQ(transfers().size(), 2u);
    EXPECT_TRUE(exists("refused.v21.1.0.9.P.mfh.failed"));
    EXPECT_TRUE(exists("rdr.v21.1.1.0.P.mfh.done"));
}

TEST_F(Firmware, APackageThatIsNoProductionBuildIsSentWithAWarning)
{
    package("rdr.v21.1.0.8.D.mfh");
    testsupport::LogCapture log;
    runUpdate();
    engine.stop();
    EXPECT_TRUE(testsupport::LogCapture::contains(log.messages(), "[Rivane] WARNING: Firmware is not a Production build"));
    EXPECT_EQ(transfers().size(), 1u);
}

TEST_F(Firmware, AnotherReaderIsNotUpdated)
{
    engine.driver->setIdentity("Simulator", "SimDriver", "1.0");
    package("rdr.v21.1.0.8.P.mfh");
    engine.startIdle();
    EXPECT_TRUE(transfers().empty());
    EXPECT_TRUE(exists("rdr.v21.1.0.8.P.mfh"));
}

} // namespace
