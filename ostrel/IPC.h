#pragma once
// Ostrel's MQTT side: keeps one broker connection alive (one client for
// every attempt, a 10 s watchdog, a retry every 3 s), turns messages under the
// base topic into commands for the engine and publishes every report as an
// indented JSON document.
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>

#include <NetworkManagerQt/Device>

#include "Log.h"
#include "MQTT/Payload.h"
#include "qtmqtt/BrokerTrial.h"
#include "qtmqtt/Client.h"
#include "qtmqtt/Losses.h"
#include "qtmqtt/ReportsWaiting.h"

class QTimer;

namespace Ostrel {

class Config;

// A command's payload as the service reads it: once within the bounds of the
// payload reader (read, which the log shows only as read.loggable()), then
// handed to Qt as read. A command takes an object of members: any other
// document is refused, and so is an empty payload where the command
// replaces settings (a set: objectRequired), since an empty object would
// clear them all; elsewhere an empty payload is an empty object.
struct CommandPayload {
    ::MQTT::Payload read;
    QJsonObject data;
    QString problem;  // why it is not a usable document; empty when it is
    bool notJson = false;  // the problem is the text's, not the document's kind
};
CommandPayload readCommandPayload(const QByteArray& payload, bool objectRequired = false);

class IPC : public QObject {
    Q_OBJECT
public:
    IPC(Config* config, QObject* parent = nullptr);
    // Connected: publishes the retained status {"service": false} (the
    // will's message, as the connection's last publication) and waits
    // (bounded) for the broker to take it before it disconnects; else cuts
    // the connection, and the broker publishes the will. Logs the
    // publications not sent that are not logged yet.
    ~IPC() override;

    QString topicBase() const;
    void disconnect();

    // False when the client did not take it: counted and logged (one line
    // for a run of them), and a command being answered is answered with an
    // error where one can still go out.
    bool publish(const QString& subTopic, const QJsonObject& data, int qos, bool retain);
    void subscribe(const QString& subTopic);

    void publishNetworkInfo();
    void publishNetworkStatus();
    void publishError(const QString& command, const QString& error);
    void publishDeviceState(const NetworkManager::Device::Ptr& device);
    void publishDeviceConfig(const NetworkManager::Device::Ptr& device);
    void publishEthernetState(const NetworkManager::Device::Ptr& device);
    void publishEthernetConfig(const NetworkManager::Device::Ptr& device);
    void publishWifiState(const NetworkManager::Device::Ptr& device);
    void publishWifiConfig(const NetworkManager::Device::Ptr& device);
    void publishWifiAccessPoints(const NetworkManager::Device::Ptr& device);
    void publishWifiNetworks(const NetworkManager::Device::Ptr& device);
    void publishModemState(const NetworkManager::Device::Ptr& device);
    void publishModemConfig(const NetworkManager::Device::Ptr& device);
    void publishDeviceModemSignal(const NetworkManager::Device::Ptr& device);
    // One member per month: {"upload": MB, "download": MB}, built by the caller.
    void publishModemStats(const QJsonObject& stats);

public slots:
    void connect();

signals:
    void connected(const QString& url);
    void disconnected();
    void commandReceived(const QString& command, const QJsonObject& data);

private slots:
    void onMqttStateChanged(qtmqtt::Client::ClientState state);
    void onMqttErrorChanged(qtmqtt::Client::ClientError error);
    void onMqttMessage(const QByteArray& payload, const qtmqtt::TopicName& topic);
    // A message the client did not take (too large, or too many waiting).
    void onMqttRefused(const qtmqtt::TopicName& topic, const QString& reason);
    // Broker settings that never connected within the bound give way to the
    // others known (those that connected last, or in turn those that gave
    // way to them), while they are still in force: in force, then in the
    // file unless atStart (the operator's file stays as written).
    void undoBrokerMove(const QJsonObject& tried, const QJsonObject& good, bool atStart);

private:
    // The topic under the base ("wifi/config/set").
    QString commandOf(const qtmqtt::TopicName& topic) const;
    // Hands the message to the client; false when it refused it.
    bool send(const QString& topic, const QByteArray& payload, int qos, bool retain);
    // Reports a publication given up on the error topic; one the connection
    // cannot take now (it is down, or went while the loss was told) waits
    // for the next connection, in order.
    void reportGivenUp(const QString& command, const QString& text);
    void sendReportsWaiting();
    void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    Config* m_config;
    QPointer<qtmqtt::Client> m_client;
    QPointer<QTimer> m_watchdog;
    // The settings that connected last are kept beside the settings file
    // ("<file>.broker"); others are on trial.
    qtmqtt::BrokerTrial* m_trial;
    // Why settings were undone, and why those put back were not saved,
    // published once connected under m_undoneFor ("start" or "config").
    QString m_undone;
    QString m_unsaved;
    QString m_undoneFor;
    qtmqtt::ReportsWaiting m_reportsWaiting;
    // The command whose handling is under way, if any.
    QString m_answering;
    qtmqtt::Losses m_losses;
};

} // namespace Ostrel
