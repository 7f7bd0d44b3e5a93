#include "LocationFixture.h"

#include <gtest/gtest.h>

namespace loctest {

Peer::Peer(quint16 port)
{
    client.setHostname("127.0.0.1");
    client.setPort(port);
    client.setClientId("peer");
    QObject::connect(&client, &manager::MqttClient::received, [this](const QByteArray& data, const QByteArray& from) {
        m_messages.push_back({from.toStdString(), data});
    });
    QObject::connect(&client, &manager::MqttClient::connected, [this] { connected = true; });
    client.subscribe("ulvo/#", 2);
    client.connect();
}

void Peer::publish(const std::string& topic, const QByteArray& payload)
{
    EXPECT_TRUE(client.publish(payload, QByteArray::fromStdString(topic), 1, false)) << topic;
}

std::vector<Message> Peer::on(const std::string& topic) const
{
    std::vector<Message> out;
    for (const auto& m : m_messages)
        if (m.topic == topic)
            out.push_back(m);
    return out;
}

bool Peer::waitFor(const std::string& topic, size_t n, int ms)
{
    return lotvartest::waitUntil([&] { return count(topic) >= n; }, ms);
}

Message Peer::last(const std::string& topic) const
{
    const auto all = on(topic);
    return all.empty() ? Message{} : all.back();
}

std::vector<std::string> Peer::topics() const
{
    std::vector<std::string> out;
    for (const auto& m : m_messages)
        out.push_back(m.topic);
    return out;
}

namespace {

std::string settingsText(const testsupport::TempDir& work, const std::string& extra, const std::string& recorder)
{
    return "[RouteRecorder]\npath=" + work.file("rec") + "\ncleanupMins=0\n" + recorder + extra;
}

} // namespace

LocationBed::LocationBed(const std::string& extra, const std::string& recorder)
    : settings(settingsText(work, extra, recorder)), peer(broker.port())
{
    client.setHostname("127.0.0.1");
    client.setPort(broker.port());
    client.setClientId("LocationManager");
    manager = std::make_unique<LocationManager>(&client);
    QObject::connect(&client, &manager::MqttClient::received, manager.get(), &LocationManager::onReceived);
    QObject::connect(&client, &manager::MqttClient::connected, manager.get(), &LocationManager::onConnected);
    QObject::connect(&client, &manager::MqttClient::disconnected, manager.get(), &LocationManager::onDisconnected);
    QObject::connect(&client, &manager::MqttClient::error, manager.get(), &LocationManager::onError);
    client.connect();
    EXPECT_TRUE(lotvartest::waitUntil([this] { return peer.connected; }));
    // Ready once a call is answered: both connections and every
    // subscription of the location half are in place.
    bool answered = false;
    for (int i = 0; i < 40 && !answered; ++i) {
        peer.publish("ulvo/location/info/get/request/ready", "{}");
        answered = peer.waitFor("ulvo/location/info/get/response/ready", 1, 250);
    }
    EXPECT_TRUE(answered);
    // And what the half publishes at connection is in: its QoS 2 states may
    // come after the answer (QoS 0).
    for (const char* state : {"ulvo/location/status", "ulvo/location/route"})
        EXPECT_TRUE(peer.waitFor(state)) << state;
    peer.clear();
}

LocationBed::~LocationBed()
{
    client.disconnect();
    manager.reset();
}

QJsonObject LocationBed::call(const std::string& command, const std::string& id, const QByteArray& payload)
{
    const std::string response = "ulvo/location/" + command + "/response/" + id;
    const size_t before = peer.count(response);
    peer.publish("ulvo/location/" + command + "/request/" + id, payload);
    if (!peer.waitFor(response, before + 1))
        return {};
    return peer.last(response).object();
}

} // namespace loctest
