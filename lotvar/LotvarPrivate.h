#pragma once
// The GPS half's state and topics: the GPS start-up, the status record, the
// list of ready modems and the position source in use (the NMEA handler on
// the modem's port, or the route simulator in simulation mode). Everything
// runs on the main thread.
#include <QGeoPositionInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

#include "Configuration.h"
#include "GpsInit.h"
#include "gps/GPSSimulator.h"
#include "gps/GpsStatus.h"
#include "gps/QtDataHandler.h"
#include "modem/Info.h"

namespace manager {
class MqttClient;
}

class LotvarPrivate : public QObject {
    Q_OBJECT
public:
    explicit LotvarPrivate(manager::MqttClient* client, QObject* parent = nullptr);
    ~LotvarPrivate() override;

    void setLostSignalRepeat(int ms) { m_lostSignalTimer.setInterval(ms); }

public slots:
    void onReceived(const QByteArray& data, const QByteArray& topic);
    void onConnected();
    void onDisconnected();
    void onError(const QString& text);

private slots:
    void sendStatus();
    void onConfigChanged();
    void onModemConnected(const modem::Info& info);
    void onModemDisconnected(const modem::Info& info);
    void onPositionUpdated(const QGeoPositionInfo& position);
    void onLostGpsSignal();
    void onSimStarted(const QString& file);
    void onSimStopped();
    void onSimStatus(double percent, bool isPaused);
    void onSimError(const QString& text);

private:
    // Topics and their flags, read at the moment of use.
    QByteArray topic(const QString& key) const;
    void subscribe(const QString& command, bool withRequests);
    bool isTopic(const QByteArray& topic, const QString& command) const;
    void publish(const QString& key, const QJsonValue& payload);
    void publish(const QString& key, const QByteArray& document);
    void reply(const QString& command, const QString& id, const QJsonValue& data);

    void syncCall(const QByteArray& topic, const QJsonDocument& payload);
    void asyncCall(const QByteArray& topic, const QJsonDocument& payload);
    // A set received on topic; id empty for a plain one.
    void processConfigSet(const QJsonDocument& payload, const QByteArray& topic, const QString& id);

    const modem::Info& modemInUse() const;
    bool legacy() const;
    QJsonObject createInfo() const;
    QJsonObject createStatus() const;
    QJsonObject createData() const;
    QJsonValue simulationObject() const;
    void sendInfo();
    void sendConfig();
    void sendData();
    void sendSimInfo(bool running, const QString& file = QString());

    void enable();
    void disable();
    void startModem();
    void stopModem();
    void enableSim();
    void disableSim();
    void startSim(const QJsonObject& payload);
    void stopSim();
    void pauseSim();
    void resumeSim();
    void moveSim(const QJsonObject& payload);
    void speedSim(const QJsonObject& payload);
    // Why a simulation file may not be played, or an empty text.
    QString simulationFileRefusal(const QString& file) const;
    bool isOnRealtime() const { return !m_simulationMode; }

    Configuration m_config;
    manager::MqttClient* m_client;
    GpsInit m_gpsInit;
    GpsStatus m_status;
    QList<modem::Info> m_modems{modem::SimulationModemInfo, modem::EmptyModemInfo};
    std::unique_ptr<QtDataHandler> m_handler;
    std::unique_ptr<GPSSimulator> m_simulator;
    QGeoPositionInfo m_lastPosition;
    bool m_signalLost = false;
    bool m_enabled = true;
    bool m_simulationMode = false;
    // One pending repeat of the lost-signal warning at a time.
    QTimer m_lostSignalTimer;
    // The info document as last published and the modem it shows: it is
    // built again only when the modem in use differs in any field.
    struct InfoDocument {
        modem::Info modem;
        QByteArray text;
    };
    std::optional<InfoDocument> m_info;
    // Counts the settings documents published: a plain set that changed
    // nothing publishes the one in force itself.
    quint64 m_configsPublished = 0;
};
