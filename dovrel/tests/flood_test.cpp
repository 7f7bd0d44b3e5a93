// The printer service under a flood of commands from outside: 20,000 on one
// connection (print lines, gets of the read-only trees, and settings too
// large to take), each answered or refused, and a fresh status request is
// answered within a few seconds afterwards, on the same connection.
#include <gtest/gtest.h>

#include <chrono>

#include "API/MQTT/Service.h"
#include "API/TCP/Service.h"
#include "FreePort.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "mqtt_flood.h"

namespace {

using namespace ulvo::Dovrel;
using namespace std::chrono_literals;

TEST(MqttFlood, AFreshStatusRequestIsAnsweredAfterAFloodOfCommands)
{
    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    dir.write("dovrel.json", nlohmann::json{{"mqtt", {{"url", broker.url()}}}}.dump());
    auto core = std::make_shared<Dovrel>("/dev/null", dir.file("dovrel.json"));
    auto tcp = std::make_shared<API::TCP::Service>(core, testsupport::freeLoopbackPort(), false);
    API::MQTT::Service mqtt{core, tcp};
    // The service hears the settings the core reads.
    core->readConfigFile();
    mqtt.start();
    MqttProbe probe{broker.url(), "dovrel-flood-probe"};
    probe.subscribe("ulvo/dovrel/status", 1);
    probe.subscribe("ulvo/dovrel/info", 1);
    // Asked until answered: the subscriptions may not be in place yet.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return probe.publish("ulvo/dovrel/info/get", "") && probe.waitFor("ulvo/dovrel/info", 250ms); }, 20s))
        << "the service did not connect";

    std::string output;
    ASSERT_EQ(floodCommands(broker.port(), "ulvo/dovrel", "print/line", "b'flood'", &output), 0) << output;
    const auto answered = freshStatusAnswer(probe, "ulvo/dovrel", 10s);
    ASSERT_TRUE(answered) << "no status answer after the flood";
    RecordProperty("statusAnswerMs", std::to_string(answered->count()));
    mqtt.stop();
}

} // namespace
