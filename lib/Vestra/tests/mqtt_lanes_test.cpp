// MQTT::Client's two lanes and its held replies, against a private broker
// with mosquitto's default limits: the gets of the status tree are answered
// while a flood of device commands waits behind a stuck one, and a reply
// made while a restart with new settings finds no broker goes out once the
// broker is reachable again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TempDir.h"
#include "WaitFor.h"
#include "mqtt_cut_proxy.h"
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
            [this](const MQTT::Message& m) {
                gate.wait();
                client.publish(reply("led/play/done", m.payload), true);
            },
            true);
    }

    ~LanesTest() override { gate.open(); }

    // The replies on topic that come within a generous deadline each.
    int collect(const std::string& topic, int wanted)
    {
        int answers = 0;
        while (answers < wanted && probe.waitFor(topic, 10s))
            ++answers;
        return answers;
    }

    Gate gate;
};

TEST_F(LanesTest, StatusGetsAreAnsweredDuringAFloodOfDeviceCommands)
{
    constexpr int Commands = 20000;
    constexpr int Gets = 5;
    startClient();
    probe.publish("test/svc/led/play", "stuck");
    ASSERT_TRUE(gate.waitArrived(1));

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
    probe.clear();

    for (int i = 0; i < Gets; ++i)
        probe.publish("test/svc/status/get", "");
    // Each get answered although every device command still waits.
    EXPECT_EQ(collect("test/svc/status", Gets), Gets);
    EXPECT_TRUE(probe.quietOn("test/svc/led/play/done", 100ms));
    gate.open();
    EXPECT_TRUE(probe.waitFor("test/svc/led/play/done", 10s));
}

TEST_F(LanesTest, AReplyMadeWhileARestartFindsNoBrokerGoesOutOnceItIsBack)
{
    CutProxy proxy(broker.port());
    startClient();
    probe.publish("test/svc/led/play", "asked before the restart");
    ASSERT_TRUE(gate.waitArrived(1));

    // New settings restart the client on a path to the broker that is cut.
    proxy.cut();
    MQTT::Config config = client.getConfig();
    config.setUrl(proxy.url());
    client.setConfig(config);
    ASSERT_TRUE(client.isRunning());
    ASSERT_FALSE(client.isConnected());
    gate.open();  // the reply is made with no broker
    EXPECT_TRUE(probe.quietOn("test/svc/led/play/done", 300ms));

    proxy.restore();
    const auto done = probe.waitFor("test/svc/led/play/done", 15s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, "asked before the restart");
    // The client serves on the new path as before.
    EXPECT_TRUE(waitServing(probe, kBase));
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
