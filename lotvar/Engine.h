#pragma once
// Lotvar's application object: the settings view, the two broker connections
// (GPS half and location half) and the two halves wired to them. Everything
// runs on the main thread's event loop.
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

#include "Configuration.h"
#include "location/LocationManager.h"
#include "manager/MqttClient.h"
#include "qtmqtt/BrokerTrial.h"
#include "Lotvar.h"

class Engine : public QObject {
    Q_OBJECT
public:
    // Every setting of the service with its built-in default.
    static const QMap<QString, QVariant> Defaults;

    explicit Engine(QObject* parent = nullptr);
    ~Engine() override;

    // Command line, settings file, wiring, then both connections.
    void start();

    // How long broker settings that never connected have, at a start, before
    // the last ones that connected are put back: three retry periods.
    static constexpr int BrokerTrialMs = 3 * 3000 + 1500;

private:
    void parseCommandLine();
    void updateConfig();
    void makeConnections();
    void connectToBroker();
    void connectOne(manager::MqttClient& client, const QString& clientId, const QString& willTopicKey);
    // Broker settings a set changes take effect at the next start, on
    // trial: the settings that connected last are kept beside the settings
    // file ("<file>.broker", mode 0600); a start with others goes back to
    // them, in force and in the file, unless it connects within
    // BrokerTrialMs, and says why on the location half's error topic.
    QJsonObject brokerSettings() const;
    void onBrokerConnected();
    void undoBrokerMove(const QJsonObject& tried, const QJsonObject& good);

    // Members in order of construction; destroyed in reverse.
    Configuration m_config;
    manager::MqttClient m_gpsClient;
    manager::MqttClient m_locationClient;
    Lotvar m_gps;
    LocationManager m_location;
    QJsonObject m_broker;  // the settings the connections are made with
    std::unique_ptr<qtmqtt::BrokerTrial> m_brokerTrial;  // once the settings file is known
    QString m_undone;      // why the trial was undone, said once connected
};
