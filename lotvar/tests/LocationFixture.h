#pragma once
// The location half on a private mosquitto: its own connection and
// LocationManager wired as the engine wires them, and a peer connection
// that stands in for the GPS half, the IO board, the modem and a dispatcher,
// recording everything published under "ulvo/".
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

#include "LotvarTest.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "location/LocationManager.h"
#include "location/LocationManagerPrivate.h"
#include "manager/MqttClient.h"

namespace loctest {

struct Message {
    std::string topic;
    QByteArray payload;
    QJsonObject object() const { return QJsonDocument::fromJson(payload).object(); }
};

class Peer {
public:
    explicit Peer(quint16 port);
    void publish(const std::string& topic, const QByteArray& payload);
    std::vector<Message> on(const std::string& topic) const;
    size_t count(const std::string& topic) const { return on(topic).size(); }
    // Runs the event loop until topic has seen n messages.
    bool waitFor(const std::string& topic, size_t n = 1, int ms = 8000);
    // The latest message on topic (empty when none).
    Message last(const std::string& topic) const;
    std::vector<std::string> topics() const;
    void clear() { m_messages.clear(); }

    manager::MqttClient client;
    bool connected = false;

private:
    std::vector<Message> m_messages;
};

class LocationBed {
public:
    // Extra settings lines go after the record folder's group; recorder
    // lines into that group.
    explicit LocationBed(const std::string& settings = "", const std::string& recorder = "");
    ~LocationBed();

    LocationManagerPrivate& d() { return manager->inner(); }
    // A request/response call; the reply's object (empty on time-out).
    QJsonObject call(const std::string& command, const std::string& id, const QByteArray& payload = "{}");
    std::string recordDir() const { return work.file("rec"); }

    testsupport::TempDir work;
    lotvartest::SettingsFile settings;
    testsupport::Mosquitto broker;
    manager::MqttClient client;
    std::unique_ptr<LocationManager> manager;
    Peer peer;
};

} // namespace loctest
