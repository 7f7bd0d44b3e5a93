// Other instances' SAMs, discovered from their status messages on a real
// broker (mosquitto on loopback) by a card engine with a local SAM.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Mosquitto.h"
#include "RFIDManager.h"
#include "RFIDMqttAdapter.h"
#include "RFIDSAM.h"
#include "SAMManager.h"
#include "String.h"
#include "WaitFor.h"
#include "engine_fixture.h"
#include "sam_fixture.h"

namespace {

using namespace std::chrono_literals;

nlohmann::json samEntry(int slot, int type, const std::string& uid)
{
    return {{"slot", slot},    {"type", type},         {"unlocked", true}, {"uid", uid},
            {"name", "MIFARE Plus SAM"}, {"production", "2025-03-04"}, {"batch", "0102030405"},
            {"mode", "AV3"},   {"vendor", "NXP"},      {"version", "v3.1"}, {"atr", "3B03414243"}};
}

std::string statusWith(const std::vector<nlohmann::json>& sams)
{
    return nlohmann::json{{"device", {{"state", 1}, {"sams", sams}}}, {"service", true}}.dump();
}

class RemoteSams : public testing::Test {
protected:
    void SetUp() override
    {
        engine.driver->insert(0, samtest::productionSam());
        engine.beforeRun = [this](RFID::Manager& manager) {
            manager.setOwnBase("ulvo/rfid");
            manager.stateChanged.connect([this](RFID::Manager::State) {
                std::lock_guard lock(m_mutex);
                if (engineThread == std::thread::id())
                    engineThread = std::this_thread::get_id();
            });
            manager.samFound.connect([this](const RFID::SAM::Info& info) { record(found, info); });
            manager.samRemoved.connect([this](const RFID::SAM::Info& info) { record(removed, info); });
        };
    }

    void record(std::vector<RFID::SAM::Info>& list, const RFID::SAM::Info& info)
    {
        std::lock_guard lock(m_mutex);
        list.push_back(info);
        threads.push_back(std::this_thread::get_id());
    }

    size_t count(const std::vector<RFID::SAM::Info>& list)
    {
        std::lock_guard lock(m_mutex);
        return list.size();
    }

    testsupport::Mosquitto broker;
    samtest::InFolder folder;
    rivane_test::Engine engine{RFID::Config(samtest::productionSettings(
        {{"samCheckMsec", 200}, {"samServer", {{"broker", broker.url()}}}}))};
    std::mutex m_mutex;
    std::thread::id engineThread;
    std::vector<RFID::SAM::Info> found, removed;
    std::vector<std::thread::id> threads;
};

TEST_F(RemoteSams, DiscoveredOnTheEngineThreadAfterTheLocalOne)
{
    ASSERT_EQ(broker.publish("ulvo/bus1/rfid/status",
                             statusWith({samEntry(0, 1, "04A1A2A3A4A5A6"), samEntry(1, 1, "04B1B2B3B4B5B6"),
                                         samEntry(2, 0, "")}),
                             true),
              0);
    engine.startIdle();
    ASSERT_TRUE(testsupport::waitFor([&] { return count(found) == 3; }, 10s));
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(found[0].uid, "045162738495A6");
        for (const auto& thread : threads)
            EXPECT_EQ(thread, engineThread);
    }
    auto status = engine.manager->status();
    ASSERT_EQ(status.sams.size(), 3u);
    EXPECT_EQ(status.sams[0]->info().uid, "045162738495A6");  // slot 0 keeps the local SAM
    EXPECT_FALSE(status.sams[0]->info().toJson().contains("remote"));
    EXPECT_EQ(status.sams[1]->info().uid, "04A1A2A3A4A5A6");
    EXPECT_EQ(status.sams[2]->info().uid, "04B1B2B3B4B5B6");
    EXPECT_EQ(status.slots, (std::vector<bool>{true, false}));
    const nlohmann::json remote = status.sams[1]->info().toJson();
    EXPECT_EQ(remote["remote"], true);
    EXPECT_EQ(remote["mode"], "AV3");
    EXPECT_EQ(remote["version"], "v3.1");
    EXPECT_EQ(remote["production"], "2025-03-04");
    EXPECT_EQ(remote["name"], "ABC");
    EXPECT_EQ(remote["vendor"], "NXP");
    EXPECT_EQ(remote["unlocked"], true);
    EXPECT_EQ(status.sams[1]->nfcSam()->slot(), 0);

    // Nothing new from: the same message again, this instance's own status,
    // and an entry another instance serves as a remote SAM. The last message
    // adds one, so the others were handled before it.
    ASSERT_EQ(broker.publish("ulvo/bus1/rfid/status",
                             statusWith({samEntry(0, 1, "04A1A2A3A4A5A6"), samEntry(1, 1, "04B1B2B3B4B5B6")})),
              0);
    ASSERT_EQ(broker.publish("ulvo/rfid/status", statusWith({samEntry(3, 1, "04C1C2C3C4C5C6")})), 0);
    nlohmann::json served = samEntry(0, 1, "04D1D2D3D4D5D6");
    served["remote"] = true;
    ASSERT_EQ(broker.publish("ulvo/bus2/rfid/status", statusWith({served})), 0);
    ASSERT_EQ(broker.publish("ulvo/bus3/rfid/status", statusWith({samEntry(0, 1, "04E1E2E3E4E5E6")})), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return count(found) == 4; }, 10s));
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(found[3].uid, "04E1E2E3E4E5E6");
    }
    EXPECT_EQ(engine.manager->status().sams.size(), 4u);

    // The broker goes: the remote SAMs leave at the next check, the local one stays.
    broker.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return count(removed) == 3; }, 10s));
    status = engine.manager->status();
    ASSERT_EQ(status.sams.size(), 1u);
    EXPECT_EQ(status.sams[0]->info().uid, "045162738495A6");
}

TEST_F(RemoteSams, MalformedStatusChangesNothing)
{
    engine.startIdle();
    ASSERT_TRUE(testsupport::waitFor([&] { return count(found) == 1; }, 10s));
    // The messages below are not retained: the engine must hold its subscription.
    ASSERT_TRUE(broker.waitForSubscription());
    ASSERT_EQ(broker.publish("ulvo/bus1/rfid/status", "{not json"), 0);
    ASSERT_EQ(broker.publish("ulvo/bus1/rfid/status", statusWith({nlohmann::json{{"type", "1"}}})), 0);
    ASSERT_EQ(broker.publish("ulvo/bus2/rfid/status", statusWith({samEntry(1, 1, "04E1E2E3E4E5E6")})), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return count(found) == 2; }, 10s));
    EXPECT_EQ(engine.manager->status().sams.size(), 2u);
}

// The SAM manager goes while its broker link handles a status message and
// more wait: the running one ends before the members it uses go, and the
// waiting ones are dropped, not handled by what is left of the manager.
TEST(RemoteSamManager, GoesOnlyAfterTheStatusMessageItHandles)
{
    testsupport::Mosquitto broker;
    samtest::Bench bench;
    const RFID::Config config(samtest::productionSettings({{"samServer", {{"broker", broker.url()}}}}));
    struct Gate {
        std::atomic<int> calls{0};
        std::promise<void> entered;
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::atomic<bool> postGone{false};
    } gate;
    // Set when the manager's post function, a member, is destroyed.
    struct Sentinel {
        explicit Sentinel(Gate& g) : gate(g) {}
        ~Sentinel() { gate.postGone = true; }
        Gate& gate;
    };
    // The first status message's discovery waits in `post` until the gate
    // opens; the manager holds the only copy of it.
    auto manager = std::make_shared<RFID::SAMManager>(
        bench.reader, config, "",
        [g = &gate, sentinel = std::make_shared<Sentinel>(gate)](const std::function<void()>&) {
            Gate* held = g;  // the capture may not outlive the wait
            if (held->calls++ == 0) {
                held->entered.set_value();
                held->opened.wait();
            }
            return true;
        });
    manager->probe();
    ASSERT_TRUE(broker.waitForSubscription());
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(broker.publish(String::format("ulvo/bus%d/rfid/status", i), statusWith({samEntry(1, 1, "04E1E2")})),
                  0);
    ASSERT_EQ(gate.entered.get_future().wait_for(testsupport::scaled(10s)), std::future_status::ready);

    std::thread destroyer([&manager] { manager.reset(); });
    // The destructor waits for the handler; meanwhile nothing it uses goes.
    EXPECT_FALSE(testsupport::waitFor([&] { return gate.postGone.load(); }, 3s));
    gate.open.set_value();
    destroyer.join();
    EXPECT_TRUE(gate.postGone);
    EXPECT_EQ(gate.calls, 1);
}

// The version of another manager's SAM comes from its status entry,
// "v<major>.<minor>" in decimal as the status writes it: a leading 0 is no
// octal prefix, and a version of another form leaves the numbers alone.
TEST(RemoteSamVersion, MajorAndMinorAreDecimalBytes)
{
    const struct {
        const char* text;
        int major, minor;  // -1: left as it was
    } cases[] = {{"v3.1", 3, 1}, {"v08.09", 8, 9}, {"v0x1.2", -1, -1}, {"v256.1", -1, -1}, {"v1.-2", -1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RFID::MqttAdapter adapter({}, "ulvo/rfid", {{"version", c.text}});
        NFC::MifareSAM::Version version;
        version.hardware.majorVersion = version.hardware.minorVersion = 0xEE;
        EXPECT_EQ(adapter.getVersion(version), NFC::MifareSAM::Success);
        EXPECT_EQ(version.hardware.majorVersion, c.major < 0 ? 0xEE : c.major);
        EXPECT_EQ(version.hardware.minorVersion, c.minor < 0 ? 0xEE : c.minor);
    }
}

} // namespace
