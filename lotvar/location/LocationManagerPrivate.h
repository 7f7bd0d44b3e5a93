/*
 * Joins broker messages to the monitors that follow the vehicle and its route. A message enters
 * through onReceived() and reaches a handler, in a plain form that publishes state or a call form
 * that answers under the caller's id. Position, ignition and signal loss travel on as signals of
 * this object, and the monitors' own signals lead back to the data message. Handlers and
 * publishers share the members at the end of the class, above all mRoute, which may be null and
 * must be checked before use.
 */
#pragma once
// Everything the location half holds: the settings view, the current route,
// the vehicle and route monitors and the trip recorder. It subscribes the
// command and input topics, dispatches each message (plain commands by
// exact topic, request/response calls by prefix) and publishes state, events
// and replies, each topic, QoS and retain flag read from the settings at
// the moment of use. All on the event loop, with direct signal calls.
#include <QByteArray>
#include <QGeoPositionInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

#include "Configuration.h"
#include "location/RouteMonitor.h"
#include "location/VehicleMonitor.h"
#include "route/RouteRecorder.h"

namespace manager {
class MqttClient;
}
class Poi;
class Route;

class LocationManagerPrivate : public QObject {
    Q_OBJECT
public:
    explicit LocationManagerPrivate(manager::MqttClient* client, QObject* parent = nullptr);
    // Defined in the .cpp, because Route is only declared here and unique_ptr needs the complete
    // type to delete it.
    ~LocationManagerPrivate() override;

    // Lends the route without giving it away: null when none is set, and not to be kept, as the
    // object dies when mRoute is replaced or cleared.
    Route* route() const { return mRoute.get(); }
    const VehicleMonitor& vehicleMonitor() const { return mVehicleMonitor; }
    RouteRecorder& routeRecorder() { return mRouteRecorder; }

signals:
    // The constructor connects this to three receivers with direct calls, so an emit returns only
    // after they have all dealt with the fix.
    void positionUpdated(const QGeoPositionInfo& fix);
    void lostGpsSignal();
    void odometer(quint32 meters);
    void ignitionChanged(bool ignition);

public slots:
    void onReceived(const QByteArray& data, const QByteArray& topic);
    void onConnected();
    void onDisconnected();
    void onError(const QString& e);
    void onConfigChanged();

private:
    using Handler = void (LocationManagerPrivate::*)(const QJsonDocument&);
    using Call = void (LocationManagerPrivate::*)(const QJsonDocument&, const QByteArray& id);

    // Subscriptions and dispatch.
    void subscribe();
    void subscribe(const char* name);
    void subscribeAsync(const char* name);
    QByteArray setting(const QString& key) const;
    void syncCall(const QJsonDocument& doc, const QByteArray& topic);
    void asyncCall(const QJsonDocument& doc, const QByteArray& topic);
    // Takes the key without its "locpub/" part, for example "status", and passes the indented JSON
    // to publishRaw().
    void publish(const QJsonDocument& doc, const char* key);
    void publishRaw(const QByteArray& payload, const char* key);
    void reply(const char* key, const QByteArray& id, bool completed, const QJsonValue& data,
               const QString& error = QString());

    // Plain commands.
    void infoGet(const QJsonDocument&) { sendInfo(); }
    void statusGet(const QJsonDocument&) { sendStatus(); }
    void configGet(const QJsonDocument&) { sendConfig(); }
    // Shares processConfigSet() with the call form; the empty id stands where that one passes the
    // request's id.
    void configSet(const QJsonDocument& doc) { processConfigSet(doc, QByteArray()); }
    void routeGet(const QJsonDocument&) { sendRoute(); }
    // Drops the result, since a plain command has no reply to put it in; routeSetCall() is the
    // form that reports it.
    void routeSet(const QJsonDocument& doc) { onRouteSet(doc); }
    void routeStop(const QJsonDocument&) { onRouteStop(); }
    void routeReschedule(const QJsonDocument& doc);
    void dataGet(const QJsonDocument&) { sendData(); }
    void offsetSet(const QJsonDocument& doc);
    // Request/response calls.
    void infoGetCall(const QJsonDocument&, const QByteArray& id);
    void statusGetCall(const QJsonDocument&, const QByteArray& id);
    void configGetCall(const QJsonDocument&, const QByteArray& id);
    void configSetCall(const QJsonDocument& doc, const QByteArray& id) { processConfigSet(doc, id); }
    void routeGetCall(const QJsonDocument&, const QByteArray& id);
    void routeSetCall(const QJsonDocument& doc, const QByteArray& id);
    void routeStopCall(const QJsonDocument&, const QByteArray& id);
    void routeRescheduleCall(const QJsonDocument& doc, const QByteArray& id);
    void dataGetCall(const QJsonDocument&, const QByteArray& id);
    void offsetSetCall(const QJsonDocument& doc, const QByteArray& id);

    // Routes and inputs.
    // True when the document's route was loaded.
    bool onRouteSet(const QJsonDocument& doc);
    void onRouteStop();
    void onEndOfRoute();
    // Takes ownership of the route, so the caller's pointer is empty afterwards.
    void startRoute(std::unique_ptr<Route> route, const QJsonObject& request);
    void onGpsInfo(const QJsonDocument& doc);
    void onGpsStatus(const QJsonDocument& doc);
    void onGpsData(const QJsonDocument& doc);
    void onOdometer(const QJsonDocument& doc);
    void onIgnition(const QJsonDocument& doc);
    void onModemSignal(const QJsonDocument& doc);
    void onModemState(const QJsonDocument& doc);
    void onSnapInfo(double lat, double lon, double direction);
    void onApproaching(const QJsonValue& poi, qint32 id);
    void onArrived(const QJsonValue& poi, qint32 id);
    void onLeaving(const QJsonValue& poi, qint32 id);
    void onStopEvent(const char* logText, const QString& event, const QJsonValue& poi, qint32 id);
    void onRouteStatusUpdated(const QString& positionStatus, const QString& routeStatus,
                              const QJsonObject& telemetry, Poi* current, Poi* previous, Poi* next);
    void onTimerTimeout() { sendStationDistances(); }
    void processConfigSet(const QJsonDocument& doc, const QByteArray& id);
    // The payload's GpsPositionOffset (0 when absent).
    static qint32 gpsOffset(const QJsonDocument& doc);

    void setGpsInfo(const QJsonObject& info);
    void setCurrRoute(const QJsonObject& route);
    void setSimulation(bool simulation);
    void setError(const QString& error);
    void setEvent(const QString& type, const QJsonValue& poi);

    // Payloads.
    QJsonDocument createInfo() const;
    QJsonDocument createStatus() const;
    // Not const, because dataObject() writes the covered distance into mTelemetry.
    QJsonDocument createData();
    QJsonDocument createError() const;
    QJsonDocument createStationDistances() const;
    QJsonDocument createSimStart() const;
    // With stopNamesByMode false the stop keys are prev, curr and next whatever the settings say.
    QJsonObject dataObject(const QString& status, const QString& routeStatus, const QJsonValue& prev,
                           const QJsonValue& curr, const QJsonValue& next, bool stopNamesByMode);
    void sendInfo();
    void sendStatus();
    void sendConfig();
    void sendRoute();
    void sendData();
    void sendEvent();
    void sendError();
    void sendStationDistances();
    void sendSimEnable();
    void sendSimDisable();
    void sendSimStart();
    void sendSimStop();

    // Has to stay ahead of the monitors and the recorder: members are built in this order, and
    // those three are constructed from it.
    Configuration mConfig;
    // Not owned and never checked for null; it has to stay valid for as long as this object may
    // publish.
    manager::MqttClient* mClient;
    // Null means no route is set. Handlers that need a route test this first, and it is also what
    // routeStopCall() reports on.
    std::unique_ptr<Route> mRoute;
    // The JSON published and returned as the current route, held apart from mRoute so that it can
    // be sent without one.
    QJsonObject mCurrRoute;
    QJsonObject mEvent;
    // While empty, createInfo() leaves out the device member.
    QJsonObject mGpsInfo;
    // Replaced whole by each route status update, while distanceCovered is written anew each time
    // a data document is built.
    QJsonObject mTelemetry;
    QString mError;
    bool mSimulation = false;
    // Counts the settings documents published: a plain set that changed
    // nothing publishes the one in force itself.
    quint64 mConfigsPublished = 0;
    // Each tick republishes the station distances; a reschedule restarts it after sending them
    // once directly.
    QTimer mDistancesTimer;
    // This and the next two are plain members, so they live exactly as long as the object whose
    // signals feed them.
    VehicleMonitor mVehicleMonitor;
    RouteMonitor mRouteMonitor;
    RouteRecorder mRouteRecorder;
};
