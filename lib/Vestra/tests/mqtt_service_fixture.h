#pragma once
// A service client on base "test/svc" and a private broker, watched and
// driven by an independent client subscribed to everything under the base.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "MQTT/Client.h"
#include "Mosquitto.h"
#include "mqtt_probe.h"

// Asks again every 250 ms until an answer comes, for requests that may
// be repeated: a subscription just made may not yet be in place.
inline std::optional<std::string> askUntilAnswered(MqttProbe& probe, const std::string& topic,
                                                   const std::string& payload, const std::string& replyTopic,
                                                   int attempts = 40)
{
    for (int i = 0; i < attempts; ++i) {
        probe.publish(topic, payload, 0);
        if (auto got = probe.waitFor(replyTopic, std::chrono::milliseconds(250)))
            return got->payload;
    }
    return std::nullopt;
}

// Pings the client's "~ready" command until it answers.
inline bool waitServing(MqttProbe& probe, const std::string& base, int attempts = 40)
{
    return askUntilAnswered(probe, base + "/~ready", "", base + "/~ready/ok", attempts).has_value();
}

class ServiceTest : public ::testing::Test {
protected:
    static constexpr const char* kBase = "test/svc";

    explicit ServiceTest(MQTT::Client::Flavour flavour = MQTT::Client::Flavour::Standard)
        : client(kBase, "MQTT", flavour)
    {
        probe.subscribe("test/svc/#", 2);
        MQTT::Config config = client.getConfig();
        config.setUrl(broker.url());
        client.setConfig(config);
        // Answers the probe once the client's subscriptions are in place.
        client.subscribeCommand(
            "~ready", [this](const MQTT::Message&) { client.publish(reply("~ready/ok", ""), true); }, true);
    }

    static MQTT::Message reply(const std::string& topic, const std::string& payload)
    {
        return MQTT::Message(topic, payload, MQTT::Retained::No, MQTT::QoS::AtMostOnce);
    }

    void startClient()
    {
        client.start();
        ASSERT_TRUE(client.connected.wait(10000));
        ASSERT_TRUE(waitServing(probe, kBase));
    }

    // Publishes from outside and returns the payload that appears on replyTopic.
    std::optional<std::string> ask(const std::string& topic, const std::string& payload, const std::string& replyTopic)
    {
        probe.publish(topic, payload);
        auto got = probe.waitFor(replyTopic);
        if (!got)
            return std::nullopt;
        return got->payload;
    }

    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "outside"};
    MQTT::Client client;
};
