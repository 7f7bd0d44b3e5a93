#pragma once
// Lotvar's application object: the settings view, the two broker connections
// (GPS half and location half) and the two halves wired to them. Everything
// runs on the main thread's event loop.
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include "Configuration.h"
#include "location/LocationManager.h"
#include "manager/MqttClient.h"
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

private:
    void parseCommandLine();
    void updateConfig();
    void makeConnections();
    void connectToBroker();
    void connectOne(manager::MqttClient& client, const QString& clientId, const QString& willTopicKey);

    // Members in order of construction; destroyed in reverse.
    Configuration m_config;
    manager::MqttClient m_gpsClient;
    manager::MqttClient m_locationClient;
    Lotvar m_gps;
    LocationManager m_location;
};
