/*
 * Connects the service to its MQTT broker: it keeps one connection up, turns incoming messages
 * into commands and publishes the state of NetworkManager and ModemManager as JSON. The client's
 * state changes drive the connection: a lost or failed one is tried again after a pause, and a new
 * one subscribes and sends the reports that had to wait. An incoming payload is checked first,
 * then emitted as a command; while it is handled its name is held, so that a reply that cannot be
 * sent is answered with an error. The publishing functions build one document each and pass it to
 * a common function that counts what the client does not take. Broker settings on trial that never
 * connect are replaced by the last good ones.
 */
#include "IPC.h"

#include "MQTT/Payload.h"
#include "MQTTOutbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QScopedValueRollback>
#include <QTimer>

#include <ModemManagerQt/Manager>
#include <ModemManagerQt/Modem3Gpp>
#include <ModemManagerQt/ModemCdma>
#include <ModemManagerQt/ModemDevice>
#include <ModemManagerQt/Sim>
#include <NetworkManagerQt/ActiveConnection>
#include <NetworkManagerQt/ConnectionSettings>
#include <NetworkManagerQt/GsmSetting>
#include <NetworkManagerQt/Manager>
#include <NetworkManagerQt/Settings>
#include <NetworkManagerQt/WiredDevice>
#include <NetworkManagerQt/WirelessDevice>
#include <NetworkManagerQt/WirelessSetting>

#include <cstdarg>
#include <string>
#include <utility>

#include "Config.h"
#include "Documents.h"
#include "Texts.h"
#include "qtmqtt/Excerpt.h"

namespace Ostrel {

namespace {

// Bounds one connection attempt. With the values here, the trial time below comes to 2 * 10000 +
// 3000 + 1500 = 24500 ms.
constexpr int WatchdogMs = 10000;
// The wait from the end of one connection to the next attempt.
constexpr int ReconnectMs = 3000;
// How long a stop waits for the broker to take the last status.
constexpr int StopWaitMs = 2000;
// How long broker settings that never connected have: two whole attempts
// (each up to its watchdog) with the wait between them, and half a wait more.
constexpr int BrokerTrialMs = 2 * WatchdogMs + ReconnectMs + ReconnectMs / 2;

// The settings in the form the trial keeps and compares. undoBrokerMove() reads the same five
// names back and compares whole objects, so a member added or renamed here must change there and
// in keptBlock() too.
QJsonObject brokerOf(const Config::Mqtt& mqtt)
{
    return {{"host", mqtt.url}, {"port", mqtt.port}, {"user", mqtt.user}, {"pass", mqtt.pass}, {"base", mqtt.base}};
}

// The kept broker block, checked by the settings file's rules of the same
// members.
const ::MQTT::KeptBroker::Block& keptBlock()
{
    // Built once, on the first call. The block below refers to this table and the trial is handed
    // the block by reference, so both are static.
    static const ::MQTT::Schema table([] {
        std::vector<::MQTT::Rule> rules;
        // Pairs each member of brokerOf() with its key in the settings file. The result of find()
        // is used unchecked: each key listed here must exist in the file's table.
        for (const auto& [member, key] : {std::pair{"host", "Mqtt/url"}, std::pair{"port", "Mqtt/port"},
                                          std::pair{"user", "Mqtt/user"}, std::pair{"pass", "Mqtt/pass"},
                                          std::pair{"base", "Mqtt/base"}}) {
            ::MQTT::Rule rule = *Config::fileTable().find(key);
            // Only the name changes: the rule copied from "Mqtt/port" goes on checking as it did,
            // but for the member "port".
            rule.key = member;
            rules.push_back(std::move(rule));
        }
        return rules;
    }());
    static const ::MQTT::KeptBroker::Block block{
        .table = table, .address = "host", .user = "user", .password = "pass", .required = {"port"}};
    return block;
}

// The status that says the service is gone: published on an orderly stop,
// and the connection's will for any other end.
QJsonObject goneStatus()
{
    return {{"service", false}};
}

// The connection a device's config shows: the one in force on it (its
// active connection), else the first it may use. With several saved (a
// Wi-Fi network set after another), the first is not always the one in force.
NetworkManager::Connection::Ptr shownConnection(const NetworkManager::Device::Ptr& device)
{
    // An active connection may come without its settings object; the available ones are then used
    // as if none were active.
    if (const auto active = device->activeConnection(); active && active->connection())
        return active->connection();
    const auto connections = device->availableConnections();
    return connections.isEmpty() ? NetworkManager::Connection::Ptr() : connections.first();
}

// The IPv4 setting object of a connection, an object even when it has none.
QJsonObject ipv4Object(const NetworkManager::Connection::Ptr& connection)
{
    return Documents::ipv4Setting(connection).toObject();
}

} // namespace

// Wires the client, the broker trial and the watchdog together but starts nothing: the first
// attempt is made by connect().
IPC::IPC(Config* config, QObject* parent)
    : QObject(parent),
      m_config(config),
      m_client(new qtmqtt::Client(this)),
      m_trial(new qtmqtt::BrokerTrial(config->path() + ".broker", BrokerTrialMs, keptBlock(), this)),
      m_losses([this](quint64 count, const QString& topic, const QString& reason) {
          log(Log::Error, "%llu publication(s) not sent, the last on [%s]: %s.", static_cast<unsigned long long>(count),
              qUtf8Printable(topic), qUtf8Printable(reason));
      })
{
    // Runs undoBrokerMove() when the settings on trial have not connected in time.
    QObject::connect(m_trial, &qtmqtt::BrokerTrial::expired, this, &IPC::undoBrokerMove);
    // One client for every connection: what the broker never acknowledged
    // when one ends goes out again on the next.
    QObject::connect(m_client, &qtmqtt::Client::stateChanged, this, &IPC::onMqttStateChanged);
    QObject::connect(m_client, &qtmqtt::Client::messageReceived, this, &IPC::onMqttMessage);
    QObject::connect(m_client, &qtmqtt::Client::messageRefused, this, &IPC::onMqttRefused);
    QObject::connect(m_client, &qtmqtt::Client::messagesDropped, this, [this](quint64 count) {
        log(Log::Error, "Dropped %llu messages unanswered: too many were waiting.", static_cast<unsigned long long>(count));
    });
    QObject::connect(m_client, &qtmqtt::Client::errorChanged, this, &IPC::onMqttErrorChanged);
    // A publication the client stops trying to deliver is both logged and reported. The topic here
    // is the full one, so commandOf() shortens it: "base/modem/stats" is reported as
    // "modem/stats".
    QObject::connect(m_client, &qtmqtt::Client::publicationGivenUp, this, [this](const QString& topic, quint64 bytes) {
        const QString text = QString::fromStdString(MQTTOutbox::givenUpText(bytes));
        log(Log::Error, "%s: [%s].", qUtf8Printable(text), qUtf8Printable(topic));
        reportGivenUp(commandOf(qtmqtt::TopicName(topic)), text);
    });
    m_client->setKeepAlive(60);

    // Started on Connecting, stopped on Connected or Disconnected. When it fires, the attempt is
    // cut off; the Disconnected state that follows arms the next attempt, so a broker that never
    // answers cannot hold up the retries.
    m_watchdog = new QTimer(this);
    m_watchdog->setSingleShot(true);
    QObject::connect(m_watchdog, &QTimer::timeout, this, [this] {
        log(Log::Error, "MQTT broker not available.");
        m_client->abortConnection();
    });
}

// Puts the last good broker settings back after the tried ones never connected. No broker can be
// told at this moment, so the reason is kept in m_undone and published by onMqttStateChanged() on
// the next connection.
void IPC::undoBrokerMove(const QJsonObject& tried, const QJsonObject& good, bool atStart)
{
    if (brokerOf(m_config->mqtt()) != tried)
        return;  // others are in force since: their own trial decides
    m_undone = m_trial->reason(tried, good);
    // The command name the later error reports carry, for the undoing and for a failed save alike.
    m_undoneFor = atStart ? "start" : "config";
    // A save failure left from an earlier undoing must not be reported with this one.
    m_unsaved.clear();
    log(Log::Warning, "%s.", qUtf8Printable(m_undone));
    Config::Mqtt mqtt;
    mqtt.url = good["host"].toString();
    mqtt.port = uint16_t(good["port"].toInt());
    mqtt.user = good["user"].toString();
    mqtt.pass = good["pass"].toString();
    mqtt.base = good["base"].toString();
    // The next attempt takes them.
    if (const QString failure = m_config->setMqtt(mqtt, !atStart); !failure.isEmpty()) {
        // The settings put back are used even when saving them fails; this second report also
        // waits for the next connection.
        m_unsaved = "The broker settings put back are in force but were not saved: " + failure;
        log(Log::Error, "%s", qUtf8Printable(m_unsaved));
    }
}

IPC::~IPC()
{
    // An orderly stop: the retained status says the service is gone before
    // the connection ends (the orderly disconnect makes the broker drop the
    // will). It is the will's message, the connection's last publication:
    // nothing made meanwhile goes out after it.
    if (m_client && m_client->state() == qtmqtt::Client::Connected) {
        // Cut off first, because the disconnect below would otherwise run onMqttStateChanged(),
        // which arms a reconnect and emits signals from an object being destroyed. It also keeps
        // commands that arrive during the wait from being handled.
        QObject::disconnect(m_client, nullptr, this, nullptr);
        if (m_client->publishWill() >= 0 && m_client->waitSettled(StopWaitMs)) {
            m_client->disconnectFromHost();
        } else {
            // Cut without DISCONNECT: the broker then publishes the will.
            log(Log::Warning, "The broker did not acknowledge the last status within %d ms.", StopWaitMs);
            // An orderly disconnect here would discard the will, and with it the only message left
            // to say that the service is gone.
            m_client->abortConnection();
        }
    }
    // Losses counted but not yet logged are written out while the log callback can still use this
    // object.
    m_losses.flush();
}

QString IPC::topicBase() const
{
    return m_config->mqtt().base;
}

// Starts one connection attempt. The settings are read from the configuration each time, so
// changed or restored broker settings take effect on the next attempt without further calls.
void IPC::connect()
{
    // One attempt at a time: the next is due from the end of this one.
    if (m_client->state() != qtmqtt::Client::Disconnected)
        return;
    const Config::Mqtt& mqtt = m_config->mqtt();
    m_client->setHostname(mqtt.url);
    m_client->setPort(mqtt.port);
    m_client->setUsername(mqtt.user);
    m_client->setPassword(mqtt.pass);
    // Whatever else ends the connection (a kill, a crash, a stalled broker
    // at the stop), the broker leaves the status saying the service is gone.
    m_client->setWillTopic(mqtt.base + "/status");
    m_client->setWillMessage(QJsonDocument(goneStatus()).toJson(QJsonDocument::Indented));
    // Same topic, QoS and retain flag as publishNetworkStatus(): the will thus replaces the
    // retained status with "service": true, and a client that subscribes later sees that the
    // service is gone.
    m_client->setWillQoS(2);
    m_client->setWillRetain(true);
    // Told before the attempt starts, so that the failed() or confirmed() which the state handler
    // calls later concerns these settings.
    m_trial->trying(brokerOf(mqtt));
    m_client->connectToHost();
}

// Ends the current connection only: the state handler sees Disconnected and connects again after
// ReconnectMs.
void IPC::disconnect()
{
    log(Log::Info, "Disconnecting from broker.");
    if (m_client)
        m_client->disconnectFromHost();
}

// The connection's life cycle: Connecting arms the watchdog, Connected sets up the session, and
// Disconnected schedules connect() again, which closes the loop.
void IPC::onMqttStateChanged(qtmqtt::Client::ClientState state)
{
    switch (state) {
    case qtmqtt::Client::Connecting:
        log(Log::Info, "Connecting to %s:%u", qUtf8Printable(m_config->mqtt().url), unsigned(m_config->mqtt().port));
        m_watchdog->start(WatchdogMs);
        break;
    case qtmqtt::Client::Disconnected:
        if (m_watchdog)
            m_watchdog->stop();
        log(Log::Info, "Disconnected.");
        // Reached after every end of a connection, be it a failed attempt or a session that had
        // worked; the trial is told in both cases.
        m_trial->failed();
        emit disconnected();
        // Connected again from the timer, never inside the client's own signal.
        QTimer::singleShot(ReconnectMs, this, &IPC::connect);
        break;
    case qtmqtt::Client::Connected:
        m_watchdog->stop();
        log(Log::Info, "Connected.");
        // Subscribed anew on each connection. A "+" stands for exactly one topic level, so
        // "status/get" matches the first filter and "wifi/config/get" the second; a set is taken
        // with two levels before it only.
        subscribe("+/get");
        subscribe("+/+/get");
        subscribe("+/+/set");
        // The settings have now proved themselves. A text returned here is only a warning: the
        // connection goes on.
        if (const QString failure = m_trial->confirmed(brokerOf(m_config->mqtt())); !failure.isEmpty())
            log(Log::Warning, "%s", qUtf8Printable(failure));
        // The exchange empties the text as it is published, so the undoing is reported once and
        // not again on every reconnection.
        if (!m_undone.isEmpty())
            publishError(m_undoneFor, std::exchange(m_undone, QString()));
        if (!m_unsaved.isEmpty())
            publishError(m_undoneFor, std::exchange(m_unsaved, QString()));
        // The reports of losses that waited for this connection.
        sendReportsWaiting();
        emit connected(m_config->mqtt().url);
        break;
    }
}

// The client also signals the return to NoError, which is nothing to log.
void IPC::onMqttErrorChanged(qtmqtt::Client::ClientError error)
{
    if (error == qtmqtt::Client::NoError)
        return;
    log(Log::Error, "ERROR: %s (%d): %s.", qUtf8Printable(mqttErrorToString(error)), int(error),
        qUtf8Printable(m_client->errorText()));
}

// Takes a message from topic to command: the name comes from the topic, the payload is read and
// checked, and only a payload without a problem is emitted. A refused one is logged and answered
// on the error topic.
void IPC::onMqttMessage(const QByteArray& payload, const qtmqtt::TopicName& topic)
{
    log(Log::Info, "Message Received [%s]", qUtf8Printable(topic.name()));
    const QString command = commandOf(topic);
    log(Log::Debug, "Command : %s", qUtf8Printable(command));

    // A text that is not JSON may hold a secret: only its size is logged.
    // A set replaces a device's settings whole: it must carry them.
    const CommandPayload read = readCommandPayload(payload, command.endsWith("/set"));
    if (!payload.isEmpty() && Log::enabled(Log::Debug))
        log(Log::Debug, "Data    : %s", read.read.loggable().c_str());
    if (!read.problem.isEmpty()) {
        // Text that could not be parsed is told apart from JSON of the wrong shape: for a set,
        // "{a" is a parse error while "[1]" is refused as not being an object.
        if (read.notJson) {
            log(Log::Error, "Json parse error: %s", qUtf8Printable(read.problem));
            publishError(command, "Json parse error: " + read.problem);
        } else {
            log(Log::Error, "%s refused: %s", qUtf8Printable(command), qUtf8Printable(read.problem));
            publishError(command, read.problem);
        }
        return;
    }
    // Set for the handling only: what it publishes answers this command.
    const QScopedValueRollback<QString> answering(m_answering, command);
    // Slots called directly run inside this emit and so see m_answering. What a handler publishes
    // later, after the return, no longer counts as an answer to this command.
    emit commandReceived(command, read.data);
}

void IPC::onMqttRefused(const qtmqtt::TopicName& topic, const QString& reason)
{
    // Answered as a payload that could not be read.
    log(Log::Error, "Refused [%s]: %s", qUtf8Printable(topic.name()), qUtf8Printable(reason));
    const QScopedValueRollback<QString> answering(m_answering, commandOf(topic));
    publishError(m_answering, reason);
}

// The topic without its base: with base "gw", "gw/wifi/config/get" gives "wifi/config/get". It
// serves received topics and the service's own publications alike.
QString IPC::commandOf(const qtmqtt::TopicName& topic) const
{
    QString command = topic.name();
    command.remove(topicBase() + "/");
    return command;
}

// Reads a payload into one of three results: data with no problem, a problem with notJson set for
// unreadable text, or a problem alone for JSON that is not an object. The caller tests problem
// first, since data stays empty in the other two cases.
CommandPayload readCommandPayload(const QByteArray& payload, bool objectRequired)
{
    CommandPayload command;
    if (payload.isEmpty()) {
        // A get needs no payload, so an empty one is fine and gives an empty object; where an
        // object is required it is a problem.
        if (objectRequired)
            command.problem = ::MQTT::NotAnObject;
        return command;
    }
    // Read once within its bounds before anything logs or walks it.
    command.read = ::MQTT::readPayload(std::string_view(payload.constData(), payload.size()));
    if (!command.read.json()) {
        command.problem = QString::fromStdString(command.read.problem());
        command.notJson = true;
        return command;
    }
    // A list, a text, a number or null names no member: never read as none.
    if (!command.read.document.is_object()) {
        command.problem = ::MQTT::NotAnObject;
        return command;
    }
    // Qt is given the document as read, not the payload: a key named twice
    // is then named once (Qt 5.15 leaks what a repeated key replaces).
    QJsonParseError error{};
    // The error is still checked, since Qt's parser may refuse what the first reader accepted.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(command.read.document.dump()), &error);
    if (error.error != QJsonParseError::NoError) {
        command.problem = error.errorString();
        command.notJson = true;
    }
    else
        command.data = document.object();
    return command;
}

// Publishes one document below the base topic. True means that the client took it, not that the
// broker has acknowledged it; a publication given up later is reported through reportGivenUp(). A
// refusal is counted as a loss and, while a command is being handled, also answered with a short
// error.
bool IPC::publish(const QString& subTopic, const QJsonObject& data, int qos, bool retain)
{
    const QString topic = topicBase() + "/" + subTopic;
    const QByteArray payload = QJsonDocument(data).toJson(QJsonDocument::Indented);
    log(Log::Debug, "Publishing Message");
    log(Log::Debug, "Topic: [%s]", qUtf8Printable(topic));
    log(Log::Debug, "QoS  : %d", qos);
    log(Log::Debug, "Retn : %s", retain ? "true" : "false");
    if (Log::enabled(Log::Debug))  // secrets by name masked, as in received payloads
        log(Log::Debug, "Data : [%s]",
            QJsonDocument(Documents::masked(data)).toJson(QJsonDocument::Compact).constData());
    if (send(topic, payload, qos, retain))
        return true;
    // Read before the error below is sent, as that is another publication on the same client.
    const QString reason = qtmqtt::Losses::reason(m_client);
    m_losses.add(topic, m_client);
    // A small error may still fit where a large reply did not; its own loss
    // is part of the one counted.
    if (!m_answering.isEmpty() && subTopic != "error" && m_client && m_client->state() == qtmqtt::Client::Connected) {
        // Sent with send() and not with publish(), so a failure here is neither counted again nor
        // answered in turn.
        const QJsonObject error{{"command", m_answering}, {"error", "Reply on " + topic + " not sent: " + reason}};
        send(topicBase() + "/error", QJsonDocument(error).toJson(QJsonDocument::Indented), 0, false);
    }
    return false;
}

// The single place where a message is handed to the client. A negative result, or no client at
// all, is a failure; 0 counts as accepted.
bool IPC::send(const QString& topic, const QByteArray& payload, int qos, bool retain)
{
    return m_client && m_client->publish(qtmqtt::TopicName(topic), payload, quint8(qos), retain) >= 0;
}

void IPC::subscribe(const QString& subTopic)
{
    const QString topic = topicBase() + "/" + subTopic;
    log(Log::Info, "Subscribing to topic [%s].", qUtf8Printable(topic));
    if (m_client)
        m_client->subscribe(qtmqtt::TopicFilter(topic), 0);
}

void IPC::publishNetworkInfo()
{
    publish("info", QJsonObject{{"service", QJsonObject{{"type", "network"}, {"version", "1.0.18"}}}}, 2, true);
}

// Replaces the retained status, including one the broker published from the will, so "service"
// turns true again.
void IPC::publishNetworkStatus()
{
    const int status = NetworkManager::status();
    const int connectivity = NetworkManager::connectivity();
    publish("status",
            QJsonObject{
                {"service", true},
                {"hostname", NetworkManager::hostname()},
                {"state", status},
                {"stateStr", statusToString(status)},
                {"connectivity", connectivity},
                {"connectivityStr", connectivityToString(connectivity)},
                {"primaryConnection", Documents::activeConnection(NetworkManager::primaryConnection())},
            },
            2, true);
}

// Not retained: an error belongs to one request, and a client that subscribes later should not
// take it for its own.
void IPC::publishError(const QString& command, const QString& error)
{
    // The error may quote a request's value (a device name): the answer
    // carries a bounded part of it, however long the value.
    publish("error", QJsonObject{{"command", qtmqtt::excerpt(command)}, {"error", qtmqtt::errorExcerpt(error)}}, 0,
            false);
}

// Queues the report even when connected and then drains the queue, so older reports still waiting
// are offered along with it.
void IPC::reportGivenUp(const QString& command, const QString& text)
{
    m_reportsWaiting.add(QJsonObject{{"command", qtmqtt::excerpt(command)}, {"error", qtmqtt::errorExcerpt(text)}});
    sendReportsWaiting();
}

void IPC::sendReportsWaiting()
{
    const QString topic = topicBase() + "/error";
    // The callback tells whether a report went out; it is false when the connection is down or the
    // client refuses. Using send() keeps a refused report from being counted as a loss, as
    // publish() would do.
    m_reportsWaiting.sendWhile([&](const QJsonObject& report) {
        return m_client && m_client->state() == qtmqtt::Client::Connected
               && send(topic, QJsonDocument(report).toJson(QJsonDocument::Indented), 0, false);
    });
}

// The null check here covers the functions it calls, which use the device without checking it.
// Device types other than these three are left out silently.
void IPC::publishDeviceState(const NetworkManager::Device::Ptr& device)
{
    if (!device)
        return;
    switch (device->type()) {
    case NetworkManager::Device::Wifi:
        return publishWifiState(device);
    case NetworkManager::Device::Modem:
        return publishModemState(device);
    case NetworkManager::Device::Ethernet:
        return publishEthernetState(device);
    default:
        return;
    }
}

// Chooses by type as publishDeviceState() does; the two lists of types should stay in step.
void IPC::publishDeviceConfig(const NetworkManager::Device::Ptr& device)
{
    if (!device)
        return;
    switch (device->type()) {
    case NetworkManager::Device::Wifi:
        return publishWifiConfig(device);
    case NetworkManager::Device::Modem:
        return publishModemConfig(device);
    case NetworkManager::Device::Ethernet:
        return publishEthernetConfig(device);
    default:
        return;
    }
}

void IPC::publishEthernetState(const NetworkManager::Device::Ptr& device)
{
    const auto wired = device.objectCast<NetworkManager::WiredDevice>();
    QJsonObject object = Documents::deviceHeader(device);
    // Without a cable the interface is shown as disconnected, whatever state NetworkManager gives.
    // This overwrites members set by deviceHeader(), so it must come after it.
    if (wired && !wired->carrier()) {
        object["state"] = int(Disconnected);
        object["stateStr"] = deviceStateToString(Disconnected);
    }
    object["mac"] = wired ? wired->hardwareAddress() : QString();
    object["ipv4"] = Documents::activeIpv4(device);
    publish("ethernet/state", object, 2, true);
}

// Without a connection to show, "method" is "unknown" and the address settings are absent, but the
// document still goes out and replaces the retained one.
void IPC::publishEthernetConfig(const NetworkManager::Device::Ptr& device)
{
    QJsonObject object;
    if (const auto connection = shownConnection(device))
        object = ipv4Object(connection);
    else
        object["method"] = "unknown";
    object["interface"] = device->interfaceName();
    publish("ethernet/config", object, 2, true);
}

void IPC::publishWifiState(const NetworkManager::Device::Ptr& device)
{
    const auto wifi = device.objectCast<NetworkManager::WirelessDevice>();
    QJsonObject object = Documents::deviceHeader(device);
    object["mac"] = wifi ? wifi->hardwareAddress() : QString();
    object["ipv4"] = Documents::activeIpv4(device);
    const bool connected = mapDeviceState(device->state()) == Connected;
    // The access point is given only while connected; in the other states the member is null
    // instead of missing.
    object["ap"] = wifi && connected ? Documents::accessPoint(wifi->activeAccessPoint()) : QJsonValue::Null;
    publish("wifi/state", object, 2, true);
}

// Shows the connection chosen by shownConnection(). The key is masked before it enters the
// document, as the message is retained at the broker.
void IPC::publishWifiConfig(const NetworkManager::Device::Ptr& device)
{
    QJsonObject object;
    const auto connection = shownConnection(device);
    if (connection) {
        object = ipv4Object(connection);
        const auto wireless = connection->settings()
                                  ->setting(NetworkManager::Setting::Wireless)
                                  .dynamicCast<NetworkManager::WirelessSetting>();
        const QByteArray ssid = wireless ? wireless->ssid() : QByteArray();
        // The name ends at the first zero byte or at the array's size, whichever comes first:
        // "Home" padded with two zero bytes gives "Home". Latin-1 turns each byte into one
        // character, so no byte value is rejected.
        object["ssid"] = QString::fromLatin1(ssid.constData(), int(qstrnlen(ssid.constData(), uint(ssid.size()))));
        auto reply = connection->secrets("802-11-wireless-security");
        // Secrets are not part of settings() and need a call of their own, which blocks this
        // thread until the reply or an error arrives. On an error "key" is left out; it is null
        // only when there is no connection.
        reply.waitForFinished();
        if (!reply.isError()) {
            const QString psk = reply.value().value("802-11-wireless-security").value("psk").toString();
            object["key"] = maskSecret(psk);
        }
    } else {
        object["method"] = "unknown";
        object["ssid"] = QJsonValue::Null;
        object["key"] = QJsonValue::Null;
    }
    object["interface"] = device->interfaceName();
    publish("wifi/config", object, 2, true);
}

void IPC::publishWifiAccessPoints(const NetworkManager::Device::Ptr& device)
{
    const auto wifi = device.objectCast<NetworkManager::WirelessDevice>();
    QJsonArray aps;
    if (wifi) {
        for (const QString& path : wifi->accessPoints()) {
            // An access point can vanish between listing the paths and looking one up; it is then
            // skipped.
            if (const auto ap = wifi->findAccessPoint(path))
                aps.append(Documents::accessPoint(ap));
        }
    }
    publish("wifi/aps", QJsonObject{{"interface", device->interfaceName()}, {"aps", aps}}, 2, true);
}

// Groups the access points by network, where publishWifiAccessPoints() gives them as one flat
// list. A device that is not wireless yields an empty list in both.
void IPC::publishWifiNetworks(const NetworkManager::Device::Ptr& device)
{
    const auto wifi = device.objectCast<NetworkManager::WirelessDevice>();
    QJsonArray networks;
    if (wifi) {
        for (const auto& network : wifi->networks()) {
            QJsonArray points;
            for (const auto& ap : network->accessPoints())
                points.append(Documents::accessPoint(ap));
            // Names the interface the network was seen on; if that device cannot be found, the one
            // passed in is named.
            const auto owner = NetworkManager::findNetworkInterface(network->device());
            networks.append(QJsonObject{
                {"ssid", network->ssid()},
                {"signalStrength", network->signalStrength()},
                {"device", owner ? owner->interfaceName() : device->interfaceName()},
                {"referenceAP", Documents::accessPoint(network->referenceAccessPoint())},
                {"accessPoints", points},
            });
        }
    }
    publish("wifi/networks", QJsonObject{{"interface", device->interfaceName()}, {"networks", networks}}, 2, true);
}

// Joins two sources: ModemManager gives the modem's own data, NetworkManager the device state and
// address. Without a modem object the first part is absent and the second is still published.
void IPC::publishModemState(const NetworkManager::Device::Ptr& device)
{
    QJsonObject object;
    const auto modemDevice = ModemManager::findModemDevice(device->udi());
    const auto modem = modemDevice ? modemDevice->modemInterface() : ModemManager::Modem::Ptr();
    if (modem) {
        object["device"] = QJsonObject{{"id", modem->deviceIdentifier()},
                                       {"manufacturer", modem->manufacturer()},
                                       {"model", modem->model()},
                                       {"revision", modem->revision()}};
        const auto sim = modemDevice->sim();
        object["sim"] = sim ? QJsonValue(QJsonObject{{"imsi", sim->imsi()}, {"id", sim->simIdentifier()}})
                            : QJsonValue(QJsonValue::Null);
        if (modemDevice->isGsmModem()) {
            // The interface is checked before the cast because its result is used without a null
            // test. A modem with only the USSD interface is shown by an empty "gsmUssd" object.
            if (modemDevice->hasInterface(ModemManager::ModemDevice::GsmInterface)) {
                const auto gsm = modemDevice->interface(ModemManager::ModemDevice::GsmInterface)
                                     .objectCast<ModemManager::Modem3gpp>();
                object["gsm"] = QJsonObject{{"imei", gsm->imei()},
                                            {"operatorCode", gsm->operatorCode()},
                                            {"operatorName", gsm->operatorName()}};
            } else if (modemDevice->hasInterface(ModemManager::ModemDevice::GsmUssdInterface)) {
                object["gsmUssd"] = QJsonObject();
            }
        } else if (modemDevice->isCdmaModem() && modemDevice->hasInterface(ModemManager::ModemDevice::CdmaInterface)) {
            const auto cdma = modemDevice->interface(ModemManager::ModemDevice::CdmaInterface)
                                  .objectCast<ModemManager::ModemCdma>();
            object["cdma"] = QJsonObject{{"meid", cdma->meid()}, {"esn", cdma->esn()}};
        }
        object["signal"] = int(modem->signalQuality().signal);
        object["accessTechnologies"] = accessTechnologiesToJson(uint32_t(modem->accessTechnologies()));
    }
    const QJsonObject header = Documents::deviceHeader(device);
    // Merged member by member, since assigning the header would drop the modem data above. Where
    // both have a name, the header's value wins.
    for (auto it = header.begin(); it != header.end(); ++it)
        object[it.key()] = it.value();
    // Both conditions must hold: an active connection also exists while it is still being set up,
    // and the address is null until the device is connected.
    const bool active = device->activeConnection() && mapDeviceState(device->state()) == Connected;
    object["ipv4"] = active ? QJsonValue(Documents::ipConfig(device->ipV4Config())) : QJsonValue(QJsonValue::Null);
    publish("modem/state", object, 2, true);
}

// Like the Wi-Fi version, with the mobile settings added when the connection has any. Password and
// PIN go out masked only.
void IPC::publishModemConfig(const NetworkManager::Device::Ptr& device)
{
    QJsonObject object;
    if (const auto connection = shownConnection(device)) {
        object = ipv4Object(connection);
        const auto gsm = connection->settings()
                             ->setting(NetworkManager::Setting::Gsm)
                             .dynamicCast<NetworkManager::GsmSetting>();
        if (gsm) {
            auto reply = connection->secrets("gsm");
            reply.waitForFinished();
            // The secrets are merged into the setting object, so password() and pin() below can
            // return them. If the request fails, the other members are still published.
            if (!reply.isError())
                gsm->secretsFromMap(reply.value().value("gsm"));
            object["apn"] = gsm->apn();
            object["username"] = gsm->username();
            object["password"] = maskSecret(gsm->password());
            object["networkId"] = gsm->networkId();
            object["pin"] = maskSecret(gsm->pin());
        }
    } else {
        object["method"] = "unknown";
    }
    object["interface"] = device->interfaceName();
    publish("modem/config", object, 2, true);
}

// A smaller document than the full modem state, for changes of signal. Without a modem nothing is
// sent, so the last retained signal stays at the broker.
void IPC::publishDeviceModemSignal(const NetworkManager::Device::Ptr& device)
{
    const auto modemDevice = ModemManager::findModemDevice(device->udi());
    const auto modem = modemDevice ? modemDevice->modemInterface() : ModemManager::Modem::Ptr();
    if (!modem) {
        log(Log::Debug, "No modem behind %s: no signal published.", qUtf8Printable(device->interfaceName()));
        return;
    }
    publish("modem/signal",
            QJsonObject{{"interface", device->interfaceName()},
                        {"quality", int(modem->signalQuality().signal)},
                        {"accessTechnologies", accessTechnologiesToJson(uint32_t(modem->accessTechnologies()))}},
            2, true);
}

// Takes the object Engine::publishModemStats() builds, one member per month such as "2024-05" with
// upload and download in megabytes. QoS 0 is enough, as each publication carries all months again
// and makes up for a lost one.
void IPC::publishModemStats(const QJsonObject& stats)
{
    publish("modem/stats", stats, 0, true);
}

// Arguments follow printf rules and are not converted: a QString must be passed through
// qUtf8Printable(), and integers must match their format, hence the casts to unsigned long long
// for %llu.
void IPC::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogTagged("[IPC] ", level, format, args);
    va_end(args);
}

} // namespace Ostrel
