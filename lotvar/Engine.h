#pragma once
// Lotvar's application object: the settings view, the two broker connections
// (GPS half and location half) and the two halves wired to them. Everything
// runs on the main thread's event loop.
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

#include "Configuration.h"
#include "location/LocationManager.h"
#include "manager/MqttClient.h"
#include "qtmqtt/BrokerTrial.h"
#include "qtmqtt/ReportsWaiting.h"
#include "Lotvar.h"

class Engine : public QObject {
    Q_OBJECT
public:
    // Every setting of the service with its built-in default.
    static const QMap<QString, QVariant> Defaults;

    explicit Engine(QObject* parent = nullptr);
    ~Engine() override;

    // The options of the command line (manager::CLI::parse), the settings
    // file, wiring, then both connections.
    void start(const QVariantMap& options);

    // How long broker settings that never connected have before others known
    // are put in force: three retry periods and a half, which holds two whole
    // attempts (each abandoned after a retry period) and the wait between
    // them; an attempt under way at the end still decides.
    static constexpr int BrokerTrialMs = 3 * 3000 + 1500;

private:
    void applyOptions(const QVariantMap& options);
    void updateConfig();
    void makeConnections();
    void connectToBroker();
    void connectOne(manager::MqttClient& client, const QString& clientId, const QString& willTopicKey);
    // Hands the broker settings in force to the connection's next attempt.
    void useBroker(manager::MqttClient& client) const;
    // Broker settings of the file (at start, or changed by a set or by hand)
    // take effect by connecting with them, on trial: the settings that
    // connected last are kept beside the settings file ("<file>.broker",
    // mode 0600); others go back to them, in force and then in the file (at
    // start in force only), unless they connect within BrokerTrialMs, and the
    // reason is said on the location half's error topic. While neither
    // connects the two take turns.
    QJsonObject brokerSettings() const;
    void onSettingsChanged();
    void onBrokerConnected();
    void undoBrokerMove(const QJsonObject& tried, const QJsonObject& next, bool atStart);
    // Says an error on the location half's error topic (a publication of
    // either half given up, a plain command refused); one its connection
    // cannot take now (it is down, or went while the other half's loss was
    // told) waits for its next connection, in order.
    void sayError(const QString& command, const QString& text);
    void sayErrorsWaiting();

    // Members in order of construction; destroyed in reverse.
    Configuration m_config;
    manager::MqttClient m_gpsClient;
    manager::MqttClient m_locationClient;
    Lotvar m_gps;
    LocationManager m_location;
    QJsonObject m_broker;  // the settings the connections are made with
    // The file's broker settings as last read: only a change of them moves
    // the connections (a fallback at start leaves them apart from m_broker).
    QJsonObject m_fileBroker;
    std::unique_ptr<qtmqtt::BrokerTrial> m_brokerTrial;  // once the settings file is known
    // Why the trial was undone and why the settings put back were not
    // saved, said once connected under m_undoneFor ("start" or "config/set").
    QString m_undone;
    QString m_unsaved;
    QString m_undoneFor;
    qtmqtt::ReportsWaiting m_errorsWaiting;
};
