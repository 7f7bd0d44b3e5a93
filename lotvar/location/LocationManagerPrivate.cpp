// Subscriptions, dispatch and publishing of the location half, and the
// payloads it publishes.
#include "location/LocationManagerPrivate.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonParseError>

#include <cmath>
#include <utility>

#include "manager/MqttClient.h"
#include "manager/Payload.h"
#include "route/Poi.h"
#include "route/Route.h"

namespace {

// Prefix of the log lines written here, so that this half's output can be told apart in a shared
// log.
const QString LocationManagerPrivateTag = QStringLiteral("[LocationManager] ");

// Command topics: subscribed plainly and for request/response calls.
constexpr const char* Commands[] = {"infoGet",  "statusGet", "configGet",       "configSet", "routeGet",
                                    "routeSet", "routeStop", "routeReschedule", "dataGet",   "offsetSet"};
// Input topics: plain only.
constexpr const char* Inputs[] = {"gpsInfo", "gpsStatus", "gpsData", "odometer", "ignition", "modemSignal", "modemState"};

// A missing stop becomes JSON null, not an absent key, so the data document keeps the same set of
// keys with or without it.
QJsonValue poiValue(const Poi* poi)
{
    return poi ? poi->toJsonValue() : QJsonValue();
}

} // namespace

// The client is used at once by subscribe(), so it must not be null. mConfig is declared before
// the monitors and the recorder, which is why it can be handed to their constructors here.
LocationManagerPrivate::LocationManagerPrivate(manager::MqttClient* client, QObject* parent)
    : QObject(parent), mClient(client), mVehicleMonitor(mConfig), mRouteMonitor(mConfig), mRouteRecorder(mConfig)
{
    // Needs only mConfig and mClient, both ready by now. It runs once: a reconnect republishes
    // state but does not come back here.
    subscribe();

    // A fix reaches the vehicle monitor, then the route monitor (and the
    // route), then the recorder: the connections run in this order.
    connect(&mVehicleMonitor, &VehicleMonitor::statusChanged, this, &LocationManagerPrivate::sendData);
    connect(this, &LocationManagerPrivate::positionUpdated, &mVehicleMonitor, &VehicleMonitor::onPositionUpdated);
    connect(this, &LocationManagerPrivate::ignitionChanged, &mVehicleMonitor, &VehicleMonitor::onIgnitionChanged);
    // A lost signal goes to the vehicle monitor and then, through the later connection, to the
    // recorder. The route monitor is not told by this signal.
    connect(this, &LocationManagerPrivate::lostGpsSignal, &mVehicleMonitor, &VehicleMonitor::onGpsLost);
    connect(&mDistancesTimer, &QTimer::timeout, this, &LocationManagerPrivate::onTimerTimeout);
    // The route monitor answers with a signal that carries the whole route state, and
    // onRouteStatusUpdated() turns it into a data message.
    connect(&mRouteMonitor, &RouteMonitor::statusUpdated, this, &LocationManagerPrivate::onRouteStatusUpdated);
    connect(this, &LocationManagerPrivate::positionUpdated, &mRouteMonitor, &RouteMonitor::onPositionUpdated);
    connect(this, &LocationManagerPrivate::positionUpdated, &mRouteRecorder, &RouteRecorder::onPositionUpdated);
    connect(this, &LocationManagerPrivate::lostGpsSignal, &mRouteRecorder, &RouteRecorder::onLostGpsSignal);
    // Whatever changes the settings, the new document is published from this one connection, so
    // code that changes them has to allow for a publication having already happened.
    connect(&mConfig, &Configuration::configChanged, this, &LocationManagerPrivate::onConfigChanged);
}

// Members go in reverse order: recorder, monitors, timer, the route, then
// the settings view.
LocationManagerPrivate::~LocationManagerPrivate() = default;

// Looks the key up on each call and keeps no copy, so a changed topic name counts from the next
// message on.
QByteArray LocationManagerPrivate::setting(const QString& key) const
{
    return mConfig.get(key).toString().toUtf8();
}

// Commands get two subscriptions, inputs one. With locsub/routeSet set to "loc/route/set", for
// example, the client is asked for "loc/route/set" and "loc/route/set/request/#".
void LocationManagerPrivate::subscribe()
{
    for (const char* name : Commands) {
        subscribe(name);
        subscribeAsync(name);
    }
    for (const char* name : Inputs)
        subscribe(name);
}

void LocationManagerPrivate::subscribe(const char* name)
{
    const QString key = QStringLiteral("locsub/") + name;
    // The QoS sits beside the topic under the same key with "Qos" added: locsub/gpsData is paired
    // with locsub/gpsDataQos.
    mClient->subscribe(setting(key), quint8(mConfig.get(key + "Qos").toInt()));
}

void LocationManagerPrivate::subscribeAsync(const char* name)
{
    const QString key = QStringLiteral("locsub/") + name;
    // The "#" wildcard lets the caller choose its own id as the last level; asyncCall() cuts it
    // off again to address the reply.
    mClient->subscribe(setting(key) + "/request/#", quint8(mConfig.get(key + "Qos").toInt()));
}

// Filters a message before dispatch: malformed JSON is refused, except for a route set, then a
// settings or offset set that is not an object. What remains goes to asyncCall() or syncCall() by
// its topic.
void LocationManagerPrivate::onReceived(const QByteArray& data, const QByteArray& topic)
{
    const manager::ParsedPayload parsed = manager::parsePayload(data);
    const QJsonDocument& doc = parsed.document;
    if (!parsed.ok()) {
        qWarning().noquote() << LocationManagerPrivateTag + "Received malformed data on topic: " + QString::fromUtf8(topic);
        qWarning().noquote() << LocationManagerPrivateTag + parsed.error;
        qWarning().noquote() << LocationManagerPrivateTag + QStringLiteral("Payload of %1 bytes").arg(data.size());
        // A route request is answered whatever it holds: the null document
        // goes on to the route-set handler, which refuses it. Every other
        // request is refused here; its caller waits for an answer.
        const QByteArray routeSet = setting("locsub/routeSet");
        // Both forms of the route topic are let through. The "/request/" part keeps a longer topic
        // that merely begins with the same text from being taken for a route request.
        if (topic != routeSet && !topic.startsWith(routeSet + "/request/")) {
            mClient->refuse(topic, "Invalid JSON: " + parsed.error);
            return;
        }
    }
    // A set takes an object of members: a list would read as none, and a
    // set of none as done.
    for (const char* set : {"locsub/configSet", "locsub/offsetSet"}) {
        // The test does not depend on the loop variable, so it ends the loop on the first pass or
        // not at all. A malformed route set leaves here too, since its null document is not an
        // object and is judged later by its handler.
        if (!parsed.ok() || doc.isObject())
            break; // the common case, a fix: no settings looked up
        const QByteArray setTopic = setting(set);
        if (topic == setTopic || topic.startsWith(setTopic + "/request/")) {
            qWarning().noquote() << LocationManagerPrivateTag + "Refused on topic " + QString::fromUtf8(topic) + ": "
                                        + MQTT::NotAnObject;
            mClient->refuse(topic, MQTT::NotAnObject);
            return;
        }
    }
    // The word counts anywhere in the topic, not just as a level of its own, so the configured
    // plain topics have to be free of it to reach syncCall().
    if (topic.contains("request"))
        asyncCall(doc, topic);
    else
        syncCall(doc, topic);
}

// Finds the handler by comparing the topic with each configured name in table order and stops at
// the first equal one. If two keys hold the same topic, only the earlier entry runs.
void LocationManagerPrivate::syncCall(const QJsonDocument& doc, const QByteArray& topic)
{
    // The table stores setting keys, not topics, so it can be static while the names behind the
    // keys change. A new plain command needs an entry here as well as its name in Commands or
    // Inputs.
    static const std::pair<const char*, Handler> Table[] = {
        {"locsub/infoGet", &LocationManagerPrivate::infoGet},
        {"locsub/statusGet", &LocationManagerPrivate::statusGet},
        {"locsub/configGet", &LocationManagerPrivate::configGet},
        {"locsub/configSet", &LocationManagerPrivate::configSet},
        {"locsub/routeGet", &LocationManagerPrivate::routeGet},
        {"locsub/routeSet", &LocationManagerPrivate::routeSet},
        {"locsub/routeStop", &LocationManagerPrivate::routeStop},
        {"locsub/routeReschedule", &LocationManagerPrivate::routeReschedule},
        {"locsub/dataGet", &LocationManagerPrivate::dataGet},
        {"locsub/odometer", &LocationManagerPrivate::onOdometer},
        {"locsub/gpsInfo", &LocationManagerPrivate::onGpsInfo},
        {"locsub/gpsStatus", &LocationManagerPrivate::onGpsStatus},
        {"locsub/gpsData", &LocationManagerPrivate::onGpsData},
        {"locsub/offsetSet", &LocationManagerPrivate::offsetSet},
        {"locsub/ignition", &LocationManagerPrivate::onIgnition},
        {"locsub/modemSignal", &LocationManagerPrivate::onModemSignal},
        {"locsub/modemState", &LocationManagerPrivate::onModemState},
    };
    // One settings lookup is made for each entry passed: a message for locsub/gpsData, the
    // thirteenth entry, takes thirteen.
    for (const auto& [key, handler] : Table) {
        if (topic == setting(key)) {
            (this->*handler)(doc);
            return;
        }
    }
    qWarning().noquote() << LocationManagerPrivateTag + "Unknown topic " + QString::fromUtf8(topic);
}

// Splits the topic at its last slash and picks the call by what stands before it.
// "loc/route/set/request/42" has that slash at index 21, giving the prefix "loc/route/set/request"
// and the id "42", which the call passes on to reply().
void LocationManagerPrivate::asyncCall(const QJsonDocument& doc, const QByteArray& topic)
{
    static const std::pair<const char*, Call> Table[] = {
        {"locsub/infoGet", &LocationManagerPrivate::infoGetCall},
        {"locsub/statusGet", &LocationManagerPrivate::statusGetCall},
        {"locsub/configGet", &LocationManagerPrivate::configGetCall},
        {"locsub/configSet", &LocationManagerPrivate::configSetCall},
        {"locsub/routeGet", &LocationManagerPrivate::routeGetCall},
        {"locsub/routeSet", &LocationManagerPrivate::routeSetCall},
        {"locsub/routeStop", &LocationManagerPrivate::routeStopCall},
        {"locsub/routeReschedule", &LocationManagerPrivate::routeRescheduleCall},
        {"locsub/dataGet", &LocationManagerPrivate::dataGetCall},
        {"locsub/offsetSet", &LocationManagerPrivate::offsetSetCall},
    };
    const int slash = topic.lastIndexOf('/');
    const QByteArray prefix = topic.left(slash);
    const QByteArray id = topic.mid(slash + 1);
    for (const auto& [key, call] : Table) {
        // The prefix still ends in "/request", so it is tested for its beginning and not for
        // equality. The first match wins, so where one configured topic begins another, table
        // order decides between them.
        if (prefix.startsWith(setting(key))) {
            (this->*call)(doc, id);
            return;
        }
    }
    qInfo().noquote() << LocationManagerPrivateTag + "Unknown topic " + QString::fromUtf8(topic);
}

// Data, events and errors are left out: they are sent as they arise and not repeated for a new
// connection.
void LocationManagerPrivate::onConnected()
{
    qInfo().noquote() << LocationManagerPrivateTag + "Connected to broker";
    // Every retained state, on every connection: a broker that restarted
    // without keeping them, or one moved to, holds none of them (or older
    // ones) until then.
    sendInfo();
    sendStatus();
    sendConfig();
    sendRoute();
}

void LocationManagerPrivate::onDisconnected()
{
    qInfo().noquote() << LocationManagerPrivateTag + "Disconnected from broker";
}

void LocationManagerPrivate::onError(const QString& e)
{
    qWarning().noquote() << LocationManagerPrivateTag + "Communication error with mqtt broker: " + e;
}

// Runs for any change the configuration signals, whether or not a client asked for it.
// sendConfig() also raises mConfigsPublished, which is how a change can be noticed afterwards.
void LocationManagerPrivate::onConfigChanged()
{
    qInfo().noquote() << LocationManagerPrivateTag + "Configuration changed.";
    mConfig.print();
    sendConfig();
}

// Plain commands with a route or without.

void LocationManagerPrivate::routeReschedule(const QJsonDocument& doc)
{
    // The plain form has no reply topic, so without a route the log is the only trace of the
    // refusal.
    if (!mRoute) {
        qCritical().noquote() << LocationManagerPrivateTag + "ERROR: Route reschedule received, but no route is set";
        return;
    }
    mRoute->reschedule(doc);
    sendStationDistances();
    // Starting a running timer restarts its interval, so the next periodic list comes a full
    // interval after the one just sent.
    mDistancesTimer.start();
}

// Only a whole JSON number gets through toInt(): 12 gives 12, while 12.5, the text "12" and a
// missing member all give 0. A zero result therefore does not tell a sent 0 from an unusable
// value.
qint32 LocationManagerPrivate::gpsOffset(const QJsonDocument& doc)
{
    return doc.object().value("GpsPositionOffset").toInt();
}

void LocationManagerPrivate::offsetSet(const QJsonDocument& doc)
{
    // The offset is handed to the route and not kept here, so one that arrives while no route is
    // set is dropped and has to be sent again.
    if (!mRoute) {
        qCritical().noquote() << LocationManagerPrivateTag + "ERROR: GpsPositionOffset received, but no route is set";
        return;
    }
    mRoute->setGpsOffset(gpsOffset(doc));
}

// Request/response calls: the reply goes to the command's topic followed by
// "/response/" and the id.

void LocationManagerPrivate::reply(const char* key, const QByteArray& id, bool completed, const QJsonValue& data,
                                   const QString& error)
{
    QJsonObject object{{"completed", completed}, {"data", data}};
    // An empty text becomes null, so a caller can test for null instead of comparing strings.
    object["error"] = error.isEmpty() ? QJsonValue() : QJsonValue(error);
    const QByteArray topic = setting(QStringLiteral("locsub/") + key) + "/response/" + id;
    // Sent with QoS 0 and not retained: an answer belongs to one request, and the broker should
    // not hand it to clients that subscribe later.
    mClient->publish(QJsonDocument(object).toJson(QJsonDocument::Indented), topic, 0, false);
}

// Only the caller gets the document, wrapped as the reply's data; nothing goes out on the info
// topic as it does for the plain command.
void LocationManagerPrivate::infoGetCall(const QJsonDocument&, const QByteArray& id)
{
    reply("infoGet", id, true, createInfo().object());
}

void LocationManagerPrivate::statusGetCall(const QJsonDocument&, const QByteArray& id)
{
    reply("statusGet", id, true, createStatus().object());
}

// Masked like the published settings, because the reply travels through the same broker.
void LocationManagerPrivate::configGetCall(const QJsonDocument&, const QByteArray& id)
{
    reply("configGet", id, true, mConfig.toMaskedJsonDoc().object());
}

// Answers with the stored object and does not touch mRoute, so it needs no check for a missing
// route.
void LocationManagerPrivate::routeGetCall(const QJsonDocument&, const QByteArray& id)
{
    reply("routeGet", id, true, mCurrRoute);
}

void LocationManagerPrivate::routeSetCall(const QJsonDocument& doc, const QByteArray& id)
{
    // Completed only when this request's route was loaded: a refused route
    // leaves the running one alone.
    const bool loaded = onRouteSet(doc);
    // A malformed payload also ends here with completed false, since onReceived() lets it pass for
    // this command alone.
    reply("routeSet", id, loaded, QJsonValue(), loaded ? QString() : QStringLiteral("Invalid route received"));
}

void LocationManagerPrivate::routeStopCall(const QJsonDocument&, const QByteArray& id)
{
    onRouteStop();
    // Completed is read from mRoute after the stop and not assumed, so it is true only when no
    // route is held any more.
    reply("routeStop", id, !mRoute, QJsonValue());
}

// Same steps as the plain command, but the caller gets its answer before the new distances are
// published.
void LocationManagerPrivate::routeRescheduleCall(const QJsonDocument& doc, const QByteArray& id)
{
    if (!mRoute) {
        reply("routeReschedule", id, false, QJsonValue(), QStringLiteral("Route not loaded"));
        return;
    }
    mRoute->reschedule(doc);
    reply("routeReschedule", id, true, QJsonValue());
    sendStationDistances();
    mDistancesTimer.start();
}

// Building the data also refreshes the covered distance in mTelemetry, so this read is not free of
// side effects.
void LocationManagerPrivate::dataGetCall(const QJsonDocument&, const QByteArray& id)
{
    reply("dataGet", id, true, createData().object());
}

void LocationManagerPrivate::offsetSetCall(const QJsonDocument& doc, const QByteArray& id)
{
    // Read before the route is checked, so that both replies carry the value as understood here. A
    // caller that sent 12.5 sees 0 come back.
    const qint32 offset = gpsOffset(doc);
    const QJsonObject data{{"GpsPositionOffset", offset}};
    if (!mRoute) {
        reply("offsetSet", id, false, data, QStringLiteral("Route not loaded"));
        return;
    }
    mRoute->setGpsOffset(offset);
    reply("offsetSet", id, true, data);
}

// Publishing: topic, QoS and retain flag read at the moment of use.

void LocationManagerPrivate::publishRaw(const QByteArray& payload, const char* key)
{
    const QString topicKey = QStringLiteral("locpub/") + key;
    mClient->publish(payload, setting(topicKey), quint8(mConfig.get(topicKey + "Qos").toInt()),
                     mConfig.get(topicKey + "Retain").toBool());
}

void LocationManagerPrivate::publish(const QJsonDocument& doc, const char* key)
{
    publishRaw(doc.toJson(QJsonDocument::Indented), key);
}

QJsonDocument LocationManagerPrivate::createInfo() const
{
    QJsonObject info{{"service", QJsonObject{{"type", "location"}, {"version", QCoreApplication::applicationVersion()}}}};
    // The device member appears only once GPS details are known; before that it is absent and not
    // null.
    if (!mGpsInfo.isEmpty())
        info["device"] = QJsonObject{{"gps", mGpsInfo}};
    return QJsonDocument(info);
}

QJsonDocument LocationManagerPrivate::createStatus() const
{
    return QJsonDocument(QJsonObject{
        {"service", true}, {"simulation", mSimulation}, {"recording", mRouteRecorder.isRecording()}});
}

// Builds the data document for both the polled and the signalled path, with the stops supplied by
// the caller. It writes to mTelemetry on the way, so it cannot be const and neither can
// createData().
QJsonObject LocationManagerPrivate::dataObject(const QString& status, const QString& routeStatus,
                                               const QJsonValue& prev, const QJsonValue& curr, const QJsonValue& next,
                                               bool stopNamesByMode)
{
    // Whole metres, halves up.
    mTelemetry["distanceCovered"] = qint64(std::floor(mVehicleMonitor.distance() + 0.5));
    // The older stop names need both the caller's consent and the setting: "prevStop" appears only
    // if stopNamesByMode and gps/legacyMode are true, otherwise "prev".
    const bool legacy = stopNamesByMode && mConfig.get("gps/legacyMode").toBool();
    // Trip and route are null without a route, but their keys stay. The position status goes out
    // twice, as status and as rpo, so both must be kept equal.
    QJsonObject data{
        {"trip", mRoute ? mRoute->tripJsonValue() : QJsonValue()},
        {"route", mRoute ? mRoute->routeJsonValue() : QJsonValue()},
        {legacy ? "prevStop" : "prev", prev},
        {legacy ? "currStop" : "curr", curr},
        {legacy ? "nextStop" : "next", next},
        {"telemetry", mTelemetry},
        {"ast", mVehicleMonitor.status()},
        {"status", status},
        {"rpo", status},
        {"rst", routeStatus},
        {"blocketacalc", mRouteMonitor.blockEtaCalc()},
    };
    return data;
}

// Takes the state as it is now: statuses from the route monitor and stops from the route itself.
// Without a route the three stops are null and keep their short names even in legacy mode.
QJsonDocument LocationManagerPrivate::createData()
{
    const QString status = mRouteMonitor.positionStatus();
    const QString routeStatus = mRouteMonitor.routeStatus();
    if (!mRoute)
        return QJsonDocument(dataObject(status, routeStatus, QJsonValue(), QJsonValue(), QJsonValue(), false));
    return QJsonDocument(dataObject(status, routeStatus, mRoute->prev(), mRoute->curr(), mRoute->next(), true));
}

// Publishes the values the signal carries instead of asking the monitor and the route again. Any
// of the three stop pointers may be null; poiValue() covers that.
void LocationManagerPrivate::onRouteStatusUpdated(const QString& positionStatus, const QString& routeStatus,
                                                  const QJsonObject& telemetry, Poi* current, Poi* previous,
                                                  Poi* next)
{
    // Stored first because dataObject() reads mTelemetry and adds the covered distance to it. The
    // object is replaced whole, so a value missing from the new one does not linger, and later
    // calls to createData() start from it.
    mTelemetry = telemetry;
    publish(QJsonDocument(dataObject(positionStatus, routeStatus, poiValue(previous), poiValue(current),
                                     poiValue(next), true)),
            "data");
}

QJsonDocument LocationManagerPrivate::createError() const
{
    return QJsonDocument(QJsonObject{{"error", mError}});
}

// Without a route the list is empty but still a valid document, so a timer tick that comes then
// publishes [] and not old distances.
QJsonDocument LocationManagerPrivate::createStationDistances() const
{
    return QJsonDocument(mRoute ? mRoute->stationDistances() : QJsonArray());
}

// Reads mRoute without a check: a route must be set before this or sendSimStart() is called.
QJsonDocument LocationManagerPrivate::createSimStart() const
{
    return QJsonDocument(QJsonObject{
        {"id", mRoute->id()}, {"pois", mRoute->poiSnap()}, {"file", mRoute->simulationFile()}});
}

void LocationManagerPrivate::sendInfo()
{
    publish(createInfo(), "info");
}

void LocationManagerPrivate::sendStatus()
{
    publish(createStatus(), "status");
}

// Raises the counter on each path that publishes settings: a change, a connection and a plain get
// alike. It must stay the only sender of this document for the count to hold.
void LocationManagerPrivate::sendConfig()
{
    // Secrets masked: every broker client can read it.
    ++mConfigsPublished;
    publish(mConfig.toMaskedJsonDoc(), "config");
}

// An empty mCurrRoute is sent too, as an empty object, which replaces the route subscribers saw
// last.
void LocationManagerPrivate::sendRoute()
{
    publish(QJsonDocument(mCurrRoute), "route");
}

// Besides answering the plain command this is the slot for the vehicle monitor's statusChanged, so
// a change there is published without waiting for the route monitor.
void LocationManagerPrivate::sendData()
{
    publish(createData(), "data");
}

// Sends mEvent as it stands, so it has to be filled before the call.
void LocationManagerPrivate::sendEvent()
{
    publish(QJsonDocument(mEvent), "event");
}

void LocationManagerPrivate::sendError()
{
    publish(createError(), "error");
}

void LocationManagerPrivate::sendStationDistances()
{
    publish(createStationDistances(), "distances");
}

// The topic alone carries the meaning here. The body is an empty object so that a receiver that
// parses JSON still gets a valid document.
void LocationManagerPrivate::sendSimEnable()
{
    publishRaw("{}", "simEnable");
}

void LocationManagerPrivate::sendSimDisable()
{
    publishRaw("{}", "simDisable");
}

// Unlike the other simulation messages this one has content, taken from the current route, and so
// needs one to be set.
void LocationManagerPrivate::sendSimStart()
{
    publish(createSimStart(), "simStart");
}

void LocationManagerPrivate::sendSimStop()
{
    publishRaw("{}", "simStop");
}
