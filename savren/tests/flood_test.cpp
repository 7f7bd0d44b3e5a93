// The screen service under a flood of commands from outside: 20,000 on one
// connection (routes, gets of the read-only trees, and settings too large to
// take), each answered or refused, and a fresh status request is answered
// within a few seconds afterwards, on the same connection.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "API/MQTT/Service.h"
#include "Mosquitto.h"
#include "Savren.h"
#include "Screens/TQ40RV25/Driver.h"
#include "TempDir.h"
#include "mqtt_flood.h"
#include "savren_test_support.h"

namespace {

using namespace ulvo::Savren;
using namespace std::chrono_literals;

TEST(MqttFlood, AFreshStatusRequestIsAnsweredAfterAFloodOfCommands)
{
    testsupport::Mosquitto broker;
    sim::Screen screen;
    testsupport::TempDir dir;
    nlohmann::json settings = {{"screen", savren_test::screenSettings(screen)},
                               {"mqtt", {{"url", "127.0.0.1:" + std::to_string(broker.port())}}},
                               {"statusPeriod", 60000}};
    std::ofstream(dir.file("savren.json")) << settings.dump();
    auto core = std::make_shared<Savren>(dir.file("savren.json"), std::make_unique<Screens::TQ40RV25::Driver>(50000));
    API::MQTT::Service service(core);
    core->activate();
    MqttProbe probe{broker.url(), "savren-flood-probe"};
    probe.subscribe("ulvo/savren/status", 1);
    probe.subscribe("ulvo/savren/info", 1);
    service.run(false);
    ASSERT_TRUE(probe.waitFor("ulvo/savren/info")) << "the service did not connect";

    std::string output;
    ASSERT_EQ(floodCommands(broker.port(), "ulvo/savren", "route/set", R"(b'{"lang1":"A"}')", &output), 0) << output;
    const auto answered = freshStatusAnswer(probe, "ulvo/savren", 10s);
    if (!answered) {
        const std::string log = broker.log();
        FAIL() << "no status answer after the flood; the broker's last lines:\n"
               << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    RecordProperty("statusAnswerMs", std::to_string(answered->count()));
    service.stop();
    service.waitStop();
}

} // namespace
