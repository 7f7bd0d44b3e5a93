// The screen manager's core: settings file, start-up clock, status check and
// cache replay, against the simulated screen.
#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "API/MQTT/Service.h"
#include "Savren.h"
#include "Screens/TQ40RV25/Driver.h"
#include "TempDir.h"
#include "savren_test_support.h"

using namespace ulvo::Savren;
using savren_test::screenSettings;

namespace {

using Clock = std::chrono::steady_clock;

// Gives each test its own folder, simulated screen and list of reported states. The status
// callback points into this object, so a test keeps its core in a local variable, which is gone
// before these members are.
class CoreTest : public ::testing::Test {
protected:
    std::string file() const { return dir.file("savren.json"); }
    void writeSettings(nlohmann::json settings) const
    {
        // The simulated screen's settings are merged last and win over the same members given by
        // the test. An empty argument works too: indexing a null JSON value turns it into an
        // object.
        settings["screen"].update(screenSettings(screen));
        dir.write("savren.json", settings.dump());
    }
    nlohmann::json readSettings() const { return nlohmann::json::parse(dir.read("savren.json")); }

    std::shared_ptr<Savren> makeCore(uint32_t retransmissionPeriod = 50000)
    {
        // With the default of 50 s the forecast repetition stays out of these short tests, so the
        // frames they count come from the core's own calls.
        auto core = std::make_shared<Savren>(file(), std::make_unique<Screens::TQ40RV25::Driver>(retransmissionPeriod));
        core->addStatusCallback([this](Types::Status status) {
            std::lock_guard lock(mutex);
            statuses.push_back(status.getIsActive());
            changed.notify_all();
        });
        return core;
    }

    // `count` is the total since the start of the test, not the number of new reports. The
    // condition is tested under the lock before waiting, so a report that came earlier is not
    // missed.
    bool waitStatuses(size_t count, int ms)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return statuses.size() >= count; });
    }

    std::vector<std::string> commands() const
    {
        std::vector<std::string> names;
        // The first field of a frame is its command, such as "CMD=CHDATE".
        for (const auto& frame : screen.frames())
            names.push_back(frame.fields.at(0));
        return names;
    }

    testsupport::TempDir dir;
    sim::Screen screen;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> statuses;
};

TEST_F(CoreTest, SettingsFileIsCompletedKeepsUnknownMembersAndIsPrivate)
{
    // "display" is a member the program does not know; it must survive the rewriting, while
    // missing members such as "retransmit" are filled in.
    writeSettings({{"statusPeriod", 1000}, {"display", {{"brightness", 3}}}});
    auto core = makeCore();
    API::MQTT::Service mqtt(core);  // contributes the "mqtt" section
    core->activate();

    const nlohmann::json settings = readSettings();
    EXPECT_EQ(settings["statusPeriod"], 1000);
    EXPECT_EQ(settings["display"]["brightness"], 3);
    EXPECT_EQ(settings["mqtt"]["base"], "ulvo/savren");
    EXPECT_EQ(settings["mqtt"]["password"], "quillbrake");  // the file keeps the real one
    EXPECT_EQ(settings["screen"]["ibmCcsid"], 1253);
    EXPECT_EQ(settings["screen"]["retransmit"], 3);
    EXPECT_EQ(settings["screen"]["port"], screen.port());
    // Written with 4 blanks per level.
    EXPECT_NE(dir.read("savren.json").find("\n    \"display\": {\n        \"brightness\": 3"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(stat(file().c_str(), &info), 0);
    // The mask leaves the nine permission bits; 0600 is read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// An operator's file readable by all that holds the broker password is
// rewritten owner only, and the former file kept beside it is owner only too.
TEST_F(CoreTest, TheKeptFormerFileIsPrivateToo)
{
    writeSettings({{"mqtt", {{"username", "screen"}, {"password", "hunter2"}}}});
    ASSERT_EQ(chmod(file().c_str(), 0644), 0);
    auto core = makeCore();
    API::MQTT::Service mqtt(core);
    core->activate();

    // Shows that the kept file does hold the password, without which its mode would prove little.
    ASSERT_NE(dir.read("savren.json.bak").find("hunter2"), std::string::npos);
    for (const std::string& path : {file(), file() + ".bak"}) {
        struct stat info{};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(CoreTest, FileThatIsNotJsonIsRefusedAndLeftAlone)
{
    // The first text breaks off in the middle, the second is valid JSON but an array instead of an
    // object. Both must stop activate before it rewrites the file or reaches the screen.
    for (const std::string content : {"{\"statusPeriod\": ", "[1, 2]"}) {
        dir.write("savren.json", content);
        auto core = makeCore();
        EXPECT_ANY_THROW(core->activate());
        EXPECT_EQ(dir.read("savren.json"), content);
    }
    EXPECT_EQ(screen.connections(), 0u);
}

TEST_F(CoreTest, ClockGoesToTheConfiguredScreenOnceSettingsAreRead)
{
    writeSettings({});
    auto core = makeCore();
    // Absence cannot be waited for, so a wrong early connection gets 100 ms to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(screen.connections(), 0u);  // nothing before the settings are read
    core->activate();
    ASSERT_TRUE(screen.waitFrames(1, 20000));
    EXPECT_EQ(commands().at(0), "CMD=CHDATE");
}

TEST_F(CoreTest, ZeroStatusPeriodProbesEvery100Ms)
{
    writeSettings({{"statusPeriod", 0}});
    auto core = makeCore();
    core->activate();
    const size_t before = screen.connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    // A probe connects without sending a frame, so connections are counted. At one per 100 ms
    // about five fit into 550 ms; the bounds of 3 and 7 allow for a loaded machine.
    const size_t probes = screen.connections() - before;
    EXPECT_GE(probes, 3u);
    EXPECT_LE(probes, 7u);
}

TEST_F(CoreTest, CacheIsReplayedWhenTheScreenReturns)
{
    writeSettings({{"statusPeriod", 100}});
    auto core = makeCore();
    core->activate();
    ASSERT_TRUE(screen.waitFrames(1, 20000));  // the clock

    screen.setMode(sim::Screen::Mode::NotListening);
    // A status starts as active, so the first report is the loss of the screen. Later probes that
    // find it still gone report nothing, which is why the list below is exactly false, true.
    ASSERT_TRUE(waitStatuses(1, 20000));
    // The calls fail but their values are kept for the replay. They are made as message, forecast,
    // route, while the replay sends route, message, forecast; the checks below rest on that order.
    EXPECT_EQ(core->setMessage("Μήνυμα", "Message"), Types::ConnectionTimeout);
    EXPECT_EQ(core->setForecast({}, {{"Α", "B", 0}}), Types::ConnectionTimeout);
    EXPECT_EQ(core->setRoute("Γραμμή 5", ""), Types::ConnectionTimeout);
    // Leaves the replay as the sole source of the frames checked next.
    screen.clearFrames();

    screen.setMode(sim::Screen::Mode::Acknowledge);
    ASSERT_TRUE(waitStatuses(2, 20000));
    ASSERT_TRUE(screen.waitFrames(3, 20000));
    EXPECT_EQ(statuses, (std::vector<bool>{false, true}));
    const auto frames = screen.frames();
    EXPECT_EQ(savren_test::pyDecode({frames[0].fields.at(1), frames[1].fields.at(1)}),
              (std::vector<std::string>{"ROUTE=Γραμμή 5", "MESSAGE=Μήνυμα|Message"}));
    EXPECT_EQ(frames[2].fields.at(0), "CMD=FORECAST");

    // After clear nothing is replayed.
    EXPECT_EQ(core->clear(), Types::Success);
    screen.setMode(sim::Screen::Mode::NotListening);
    ASSERT_TRUE(waitStatuses(3, 20000));
    screen.clearFrames();
    screen.setMode(sim::Screen::Mode::Acknowledge);
    ASSERT_TRUE(waitStatuses(4, 20000));
    // Three status periods of 100 ms, time enough for a replay to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(screen.frames().empty());
}

TEST_F(CoreTest, ProbeOfAStatusRequestTakesTheChange)
{
    writeSettings({{"statusPeriod", 400}});
    auto core = makeCore();
    core->activate();
    core->setRoute("R", "");
    screen.setMode(sim::Screen::Mode::NotListening);
    ASSERT_TRUE(waitStatuses(1, 20000));
    screen.setMode(sim::Screen::Mode::Acknowledge);
    // This call probes by itself and uses up the change from gone to back. The timer's next probe
    // then compares active with active and has nothing to report.
    const Types::Status seen = core->status();
    ASSERT_TRUE(seen.getIsActive());
    // No change here means that the timer's probe came first within its 400 ms period; the case
    // under test did not arise.
    if (!seen.hasChanged())
        GTEST_SKIP() << "the status timer probed first";
    screen.clearFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::lock_guard lock(mutex);
    // The one report is the loss of the screen. The lock is needed because the callback fills the
    // list from another thread.
    EXPECT_EQ(statuses.size(), 1u);         // no callback for this return
    EXPECT_TRUE(screen.frames().empty());  // and no replay
}

TEST_F(CoreTest, SetConfigReachesDriverAndFile)
{
    writeSettings({});
    auto core = makeCore();
    core->activate();
    EXPECT_EQ(core->setConfig({{"statusPeriod", 2500}, {"screen", {{"textFlow", "right"}}}}), Types::Success);
    EXPECT_EQ(core->getConfig()["screen"]["textFlow"], "right");
    const nlohmann::json settings = readSettings();
    EXPECT_EQ(settings["statusPeriod"], 2500);
    EXPECT_EQ(settings["screen"]["textFlow"], "right");
    // Drops what start-up sent, so that frame 0 is the message. Its third field shows that the new
    // text flow is in use without a restart.
    screen.clearFrames();
    ASSERT_EQ(core->setMessage("a", "b"), Types::Success);
    EXPECT_EQ(screen.frames().at(0).fields.at(2), "STRTYPE=R");
}

} // namespace
