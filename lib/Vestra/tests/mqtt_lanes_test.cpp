// MQTT::Client's two lanes and its held replies, against a private broker
// with mosquitto's default limits: the gets of the status tree are answered
// while a flood of device commands waits behind a stuck one, and a reply
// made while a restart with new settings for the same broker cannot reach
// it goes out once the broker is reachable again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <MQTTAsync.h>

#include "TempDir.h"
#include "WaitFor.h"
#include "WaitForValue.h"
#include "mqtt_cut_proxy.h"
#include "mqtt_flood.h"
#include "mqtt_gate.h"
#include "mqtt_service_fixture.h"

using namespace std::chrono_literals;

namespace {

class LanesTest : public ServiceTest {
protected:
    LanesTest()
    {
        LambdaTree::Children status = {
            {"service", LambdaTree([] { return LambdaTree::Result(true, "running"); })},
        };
        EXPECT_TRUE(client.subscribeLambdaTree(LambdaTree(LambdaTree::Children{{"status", LambdaTree(status)}}), ""));
        // A device command that sticks until the test opens the gate.
        client.subscribeCommand(
            "led/play",
            // The handler holds the gate: it may still be leaving wait()
            // when the fixture goes.
            [this, gate = gate](const MQTT::Message& m) {
                gate->wait();
                client.publish(reply("led/play/done", m.payload), true);
            },
            true);
    }

    ~LanesTest() override { gate->open(); }

    // The replies on topic that come within a generous deadline each.
    int collect(const std::string& topic, int wanted)
    {
        int answers = 0;
        while (answers < wanted && probe.waitFor(topic, 10s))
            ++answers;
        return answers;
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(LanesTest, StatusGetsAreAnsweredDuringAFloodOfDeviceCommands)
{
    constexpr int Commands = 20000;
    constexpr int Gets = 5;
    startClient();
    probe.publish("test/svc/led/play", "stuck");
    ASSERT_TRUE(gate->waitArrived(1));

    // Each device command the full lane refuses is answered on the error
    // topic: while those come, the client is still reading the flood.
    std::atomic<int> refused{0};
    MqttProbe errors(broker.url(), "errors");
    errors.onMessage = [&refused](const ProbeMessage&) { ++refused; };
    errors.subscribe("test/svc/error", 0);

    testsupport::TempDir dir;
    std::string lines;
    for (int i = 0; i < Commands; ++i)
        lines += "{\"melody\":" + std::to_string(i) + "}\n";
    dir.write("commands", lines);
    int status = -1;
    const std::string output = testsupport::runCommand("timeout 60 mosquitto_pub -h 127.0.0.1 -p "
                                                           + std::to_string(broker.port())
                                                           + " -q 1 -t test/svc/led/play -l < " + dir.file("commands")
                                                           + " 2>&1",
                                                       &status);
    ASSERT_EQ(status, 0) << output;

    // The first answer comes once the client has read the flood, at the
    // machine's pace; then each get is answered although every device
    // command still waits.
    ASSERT_TRUE(testsupport::waitWhileMoving(
        [&refused] { return refused.load(); },
        [this] { return answeredWithin(probe, "test/svc/status/get", "test/svc/status", 1s).has_value(); }, 10s))
        << "no status answer within 10 s of the last refusal (" << refused << " refusals)";
    probe.clear();
    for (int i = 0; i < Gets; ++i)
        probe.publish("test/svc/status/get", "");
    EXPECT_EQ(collect("test/svc/status", Gets), Gets);
    EXPECT_TRUE(probe.quietOn("test/svc/led/play/done", 100ms));
    gate->open();
    EXPECT_TRUE(probe.waitFor("test/svc/led/play/done", 10s));
}

TEST_F(LanesTest, AReplyMadeWhileARestartFindsNoBrokerGoesOutOnceItIsBack)
{
    CutProxy proxy(broker.port());
    MQTT::Config config = client.getConfig();
    config.setUrl(proxy.url());
    client.setConfig(config);
    startClient();
    probe.publish("test/svc/led/play", "asked before the restart");
    ASSERT_TRUE(gate->waitArrived(1));

    // New settings for the same broker restart the client while its path
    // to the broker is cut.
    proxy.cut();
    config.set("keepAliveSec", Variant(static_cast<int>(config.getKeepAlive()) + 1));
    client.setConfig(config);
    ASSERT_TRUE(client.isRunning());
    ASSERT_FALSE(client.isConnected());
    gate->open();  // the reply is made with no broker
    EXPECT_TRUE(probe.quietOn("test/svc/led/play/done", 300ms));

    proxy.restore();
    const auto done = probe.waitFor("test/svc/led/play/done", 15s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, "asked before the restart");
    // The client serves on the new path as before.
    EXPECT_TRUE(waitServing(probe, kBase));
}

// Gets of a quick tree run on the broker library's thread only when the
// reply lane is idle: behind a get under way they wait their turn, while
// the commands of the other lane are still served.
TEST_F(LanesTest, AGetOfAQuickTreeTakesItsTurnOnTheReplyLane)
{
    // Held only once armed: the client may read its trees as it connects.
    Gate slow;
    std::atomic<bool> armed{false};
    LambdaTree::Children info = {{"model", LambdaTree([] { return LambdaTree::Result(true, "m1"); })}};
    LambdaTree::Children held = {{"probe", LambdaTree([&] {
                                      if (armed)
                                          slow.wait();
                                      return LambdaTree::Result(true, "done");
                                  })}};
    ASSERT_TRUE(client.subscribeLambdaTree(LambdaTree(LambdaTree::Children{{"info", LambdaTree(info)}}), ""));
    ASSERT_TRUE(client.subscribeLambdaTree(LambdaTree(held), "status"));
    client.setQuickTrees({"info"});
    startClient();
    EXPECT_EQ(ask("test/svc/info/get", "", "test/svc/info"), R"({"model":"m1"})");

    armed = true;
    probe.publish("test/svc/status/probe/get", "");
    ASSERT_TRUE(slow.waitArrived(1));
    probe.publish("test/svc/info/get", "");
    EXPECT_TRUE(waitServing(probe, kBase));
    EXPECT_TRUE(probe.quietOn("test/svc/info", 300ms));
    slow.open();
    const auto probed = probe.waitFor("test/svc/status/probe");
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->payload, R"("done")");
    const auto answer = probe.waitFor("test/svc/info");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, R"({"model":"m1"})");
}

// Paho runs our callbacks holding its own lock. A call into the library
// there that takes that lock again fails ("Resource deadlock avoided"), and
// its unlock then releases the lock the library still counts on, leaving
// its lists unguarded for the rest of the callback. Replies made on the
// library's thread (here gets of a quick tree) leave its lock alone.
TEST_F(LanesTest, RepliesMadeOnTheLibrarysThreadLeaveItsLockAlone)
{
    static std::mutex lock;
    static std::vector<std::string> errors;
    MQTTAsync_setTraceCallback([](enum MQTTASYNC_TRACE_LEVELS, char* message) {
        if (std::strstr(message, "mutex")) {
            std::lock_guard hold(lock);
            errors.emplace_back(message);
        }
    });
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    LambdaTree::Children info = {{"model", LambdaTree([] { return LambdaTree::Result(true, "m1"); })}};
    ASSERT_TRUE(client.subscribeLambdaTree(LambdaTree(LambdaTree::Children{{"info", LambdaTree(info)}}), ""));
    client.setQuickTrees({"info"});
    startClient();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask("test/svc/info/get", "", "test/svc/info"), R"({"model":"m1"})");
    MQTTAsync_setTraceCallback(nullptr);
    std::lock_guard hold(lock);
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors.front();
}

TEST(ReplyTopics, OnlyGetsOfTheReadOnlyTreesTakeTheReplyLane)
{
    struct Case {
        const char* topic;
        bool reply;
    } const cases[] = {
        {"status/get", true},
        {"status/device/temperature/get", true},
        {"info/get/request/12345", true},
        {"info/service/get/request/12345/peer", true},
        {"config/get", true},
        {"config/set", false},
        {"status/monitor", false},
        {"status", false},
        {"gpio/get", false},
        {"led/play", false},
        {"config/get/response/12345", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MQTT::Client::isReplyTopic(c.topic), c.reply) << c.topic;
}

} // namespace
