// The location half's routes and inputs: loading and ending routes, the GPS
// half's info, status and fixes, the odometer, the ignition, the modem and
// settings sent over MQTT.
#include <QDebug>
#include <QGeoCoordinate>
#include <QJsonArray>

#include <cmath>

#include "Number.h"
#include "location/FixUnits.h"
#include "location/LocationManagerPrivate.h"
#include "location/RouteMonitor.h"
#include "manager/MqttClient.h"
#include "manager/RemoteSettings.h"
#include "route/Route.h"

namespace {

const QString LocationInputsTag = QStringLiteral("[LocationManager] ");

// Whether a fix lacks the value: absent or null (the GPS half's "none").
bool lacks(const QJsonValue& value)
{
    return value.isUndefined() || value.isNull();
}

// Decimal text (or a JSON number) as a number; anything else is not a
// number (NaN), never 0.
double decimal(const QJsonValue& value)
{
    if (value.isDouble())
        return value.toDouble();
    bool ok = false;
    const double number = value.toString().toDouble(&ok);
    return ok ? number : std::nan("");
}

// A value as it came, for warnings: JSON text, or the text itself.
QString jsonText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// The numbers of a fix and the values they may take: beyond them, or not
// finite, the fix is no position to follow.
struct FixField {
    const char* key;
    double lo;
    double hi;
    const char* unit;  // as Qt's coordinate and position attributes count it
    bool required = false;  // else a fix may lack it
};
constexpr FixField FixFields[] = {
    {"latitude", -90, 90, "degrees", true},
    {"longitude", -180, 180, "degrees", true},
    {"altitude", -100000, 100000, "metres"},
    {"direction", 0, 360, "degrees"},
    {"groundSpeed", 0, 1000, "metres a second"},
    {"verticalSpeed", -1000, 1000, "metres a second"},
    {"magneticVariation", -180, 180, "degrees"},
    {"verticalAccuracy", 0, 1e7, "metres"},
    {"horizontalAccuracy", 0, 1e7, "metres"},
};

// A fix's attributes: its key, Qt's attribute, and the telemetry's key when
// the telemetry carries it.
struct FixAttribute {
    const char* key;
    QGeoPositionInfo::Attribute attribute;
    const char* telemetry;
};
constexpr FixAttribute FixAttributes[] = {
    {"direction", QGeoPositionInfo::Direction, "direction"},
    {"groundSpeed", QGeoPositionInfo::GroundSpeed, "speed"},
    {"verticalSpeed", QGeoPositionInfo::VerticalSpeed, nullptr},
    {"magneticVariation", QGeoPositionInfo::MagneticVariation, nullptr},
    {"verticalAccuracy", QGeoPositionInfo::VerticalAccuracy, "verticalAccuracy"},
    {"horizontalAccuracy", QGeoPositionInfo::HorizontalAccuracy, "horizontalAccuracy"},
};

// The first field of the fix out of its bounds, as a warning's text; empty
// when every field is usable.
QString fixRefusal(const QJsonObject& fix)
{
    for (const FixField& field : FixFields) {
        if (lacks(fix.value(field.key))) {
            if (!field.required)
                continue;
            return QString("%1 is missing").arg(QLatin1String(field.key));
        }
        const double value = decimal(fix.value(field.key));
        if (std::isfinite(value) && value >= field.lo && value <= field.hi)
            continue;
        return QString("%1 %2 is not a number from %3 to %4")
            .arg(QLatin1String(field.key), jsonText(fix.value(field.key)))
            .arg(field.lo, 0, 'g', 8)
            .arg(field.hi, 0, 'g', 8);
    }
    return QString();
}

// The numbers the route publishes, by member, and what they count: Qt's
// distances (QGeoCoordinate::distanceTo) are metres, the stops' timers
// count milliseconds. "<stop>" is each stop member of the document.
struct RouteUnit {
    const char* member;
    const char* unit;
};
constexpr RouteUnit RouteUnits[] = {
    {"route/progress%", "percent, 0-100"},
    {"route/distanceOnRoute", "metres"},
    {"<stop>/elapsedMillis", "milliseconds"},
    {"<stop>/distanceFromVehicle", "metres"},
};

// The stop events of "ulvo/location/event", in the order a stop sees them,
// each with its name in the legacy form.
struct StopEvent {
    const char* name;
    const char* legacy;
};
constexpr StopEvent StopEvents[] = {
    {"approaching", "approachingStop"},
    {"arrived", "onStop"},
    {"leaving", "leavingStop"},
};
enum StopEventIndex { Approaching, Arrived, Leaving };

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

std::map<std::string, std::map<std::string, std::string>> fixUnits()
{
    std::map<std::string, std::string> fix;
    for (const FixField& field : FixFields)
        fix[field.key] = field.unit;
    std::map<std::string, std::string> telemetry = {{"telemetry/lat", fix["latitude"]},
                                                    {"telemetry/lon", fix["longitude"]},
                                                    {"telemetry/altitude", fix["altitude"]}};
    for (const FixAttribute& a : FixAttributes)
        if (a.telemetry)
            telemetry[std::string("telemetry/") + a.telemetry] = fix[a.key];
    telemetry["telemetry/distanceCovered"] = "metres";
    telemetry["telemetry/snapLat"] = fix["latitude"];
    telemetry["telemetry/snapLon"] = fix["longitude"];
    telemetry["telemetry/snapDirection"] = fix["direction"];
    std::map<std::string, std::string> event;
    for (const RouteUnit& u : RouteUnits) {
        const std::string member = u.member;
        if (member.rfind("<stop>/", 0) != 0) {
            telemetry[member] = event[member] = u.unit;
            continue;
        }
        for (const char* stop : {"prev", "curr", "next"})
            telemetry[stop + member.substr(6)] = u.unit;
        event["poi" + member.substr(6)] = u.unit;
    }
    return {{"ulvo/gps/data", fix},
            {"ulvo/location/data", telemetry},
            {"ulvo/location/event", event},
            {"ulvo/location/distances", {{"*/distance", "metres"}}}};
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> publishedValues()
{
    std::vector<std::string> names;
    for (const StopEvent& e : StopEvents)
        names.insert(names.end(), {e.name, e.legacy});
    return {{"ulvo/location/event", {{"type", names}}}};
}

bool LocationManagerPrivate::onRouteSet(const QJsonDocument& doc)
{
    // Only an object sets or stops a route: anything else would read as the
    // empty object and end the trip in progress.
    if (!doc.isObject()) {
        qWarning().noquote() << LocationInputsTag + "Route request is not a JSON object";
        setError(QStringLiteral("Invalid route received"));
        return false;
    }
    const QJsonObject request = doc.object();
    if (request.isEmpty()) {
        qWarning().noquote() << LocationInputsTag + "Stopping current Route";
        onRouteStop();
        return false;
    }
    // The new route is built and checked before the running one is ended: a
    // route that does not initialise leaves the trip in progress alone.
    auto route = std::make_unique<Route>(QJsonDocument(request), mConfig);
    qInfo().noquote() << LocationInputsTag + "Requested Route Data :";
    qInfo().noquote() << LocationInputsTag + QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Indented));
    if (!route->init()) {
        setError(QStringLiteral("Invalid route received"));
        return false;
    }
    if (mRoute) {
        qWarning().noquote() << LocationInputsTag + "Stopping current Route : " + mRoute->toString();
        onRouteStop();
    }
    startRoute(std::move(route), request);
    return true;
}

void LocationManagerPrivate::startRoute(std::unique_ptr<Route> route, const QJsonObject& request)
{
    mRoute = std::move(route);
    Route* r = mRoute.get();
    qInfo().noquote() << LocationInputsTag + QString("Starting route : %1 (simulated=%2)")
                                   .arg(r->toString(), r->isSimulation() ? "yes" : "no");
    setCurrRoute(request);
    if (r->isSimulation()) {
        sendSimEnable();
        setSimulation(true);
    }
    connect(this, &LocationManagerPrivate::lostGpsSignal, r, &Route::onLostGpsSignal);
    connect(this, &LocationManagerPrivate::odometer, r, &Route::onOdometer);
    connect(r, &Route::snapInfo, this, &LocationManagerPrivate::onSnapInfo);
    connect(r, &Route::approaching, this, &LocationManagerPrivate::onApproaching);
    connect(r, &Route::arrived, this, &LocationManagerPrivate::onArrived);
    connect(r, &Route::leaving, this, &LocationManagerPrivate::onLeaving);
    if (r->isSimulation())
        sendSimStart();
    mDistancesTimer.start(mConfig.get("location/distancesInterval").toInt());
    mRouteMonitor.onRouteStarted(r);
    mRouteRecorder.onRouteStarted(r);
}

void LocationManagerPrivate::onRouteStop()
{
    onEndOfRoute();
}

void LocationManagerPrivate::onEndOfRoute()
{
    qInfo().noquote() << LocationInputsTag + "End of Route Reached";
    mRouteMonitor.onRouteEnded();
    mRouteRecorder.onRouteEnded();
    if (mSimulation) {
        sendSimStop();
        sendSimDisable();
        setSimulation(false);
    }
    if (mRoute) {
        std::unique_ptr<Route> old = std::move(mRoute);
        old.reset();
    }
    setCurrRoute(QJsonObject());
    mDistancesTimer.stop();
}

void LocationManagerPrivate::onGpsInfo(const QJsonDocument& doc)
{
    setGpsInfo(doc.object().value("device").toObject());
}

void LocationManagerPrivate::onGpsStatus(const QJsonDocument& doc)
{
    const QJsonObject root = doc.object();
    bool lost = false;
    if (mConfig.get("gps/legacyMode").toBool()) {
        const QJsonObject data = root.value("data").toObject();
        const QJsonObject status = data.value("status").toObject();
        const bool hasFix = status.value("hasFix").toBool();
        qInfo().noquote() << LocationInputsTag + QString("GPS Status : Fix: %1 | Assisted: %2 | Simulation: %3 | Service: %4")
                                       .arg(int(hasFix))
                                       .arg(int(status.value("hasAssisted").toBool()))
                                       .arg(boolText(!data.value("simulation").isNull()),
                                            boolText(status.value("manager").toBool()));
        lost = !hasFix;
    } else {
        const QJsonObject device = root.value("device").toObject();
        const int fix = device.value("fix").toInt();
        qInfo().noquote() << LocationInputsTag + QString("GPS Status : Fix: %1 | State: %2 | Simulation: %3 | Service: %4")
                                       .arg(fix)
                                       .arg(device.value("state").toInt())
                                       .arg(boolText(!root.value("simulation").isNull()),
                                            boolText(root.value("service").toBool()));
        lost = fix == 0;
    }
    if (lost)
        emit lostGpsSignal();
}

void LocationManagerPrivate::onGpsData(const QJsonDocument& doc)
{
    const QJsonObject fix = mConfig.get("gps/legacyMode").toBool() ? doc.object().value("data").toObject()
                                                                   : doc.object();
    // A value no receiver gives would send the route, the vehicle monitor
    // and the record astray: the fix is dropped, nothing changes.
    const QString refusal = fixRefusal(fix);
    if (!refusal.isEmpty()) {
        qWarning().noquote() << LocationInputsTag + "Dropped a fix: " + refusal;
        return;
    }
    // A value the fix lacks stays unset: never read as 0.
    QGeoCoordinate coordinate(decimal(fix.value("latitude")), decimal(fix.value("longitude")));
    if (!lacks(fix.value("altitude")))
        coordinate.setAltitude(decimal(fix.value("altitude")));
    QGeoPositionInfo position(coordinate, QDateTime::fromString(fix.value("timestamp").toString(), Qt::ISODateWithMs));

    for (const FixAttribute& a : FixAttributes) {
        if (!lacks(fix.value(a.key)))
            position.setAttribute(a.attribute, decimal(fix.value(a.key)));
    }
    // What a publication made before the route monitor's (the vehicle's
    // state changed by this fix) carries: the same as the route monitor's.
    mTelemetry = QJsonObject();
    recordFix(mTelemetry, position);
    emit positionUpdated(position);
}

void LocationManagerPrivate::onSnapInfo(double lat, double lon, double direction)
{
    if (mTelemetry.isEmpty())
        return;
    mTelemetry["snapLat"] = lat;
    mTelemetry["snapLon"] = lon;
    mTelemetry["snapDirection"] = direction;
}

void LocationManagerPrivate::onOdometer(const QJsonDocument& doc)
{
    // Whole metres of a 32-bit counter; anything else changes nothing.
    const QJsonValue total = doc.object().value("totalDistance");
    if (total.isUndefined()) {
        emit odometer(0);
        return;
    }
    const double value = total.toDouble(std::nan(""));
    const auto metres = value == std::trunc(value) ? Number::truncated<quint32>(value) : std::nullopt;
    if (!metres) {
        qWarning().noquote() << LocationInputsTag + "Dropped an odometer reading: totalDistance "
                + jsonText(total)
                + " is not a whole number of metres from 0 to 4294967295";
        return;
    }
    emit odometer(*metres);
}

void LocationManagerPrivate::onIgnition(const QJsonDocument& doc)
{
    const QJsonObject event = doc.object();
    if (event.value("name").toString() != QLatin1String("IgnitionChanged"))
        return;
    // Text holding a decimal integer; anything else reads as 0 (off).
    const qlonglong value = event.value("data").toString().toLongLong(nullptr, 10);
    emit ignitionChanged(value != 0);
}

void LocationManagerPrivate::onModemSignal(const QJsonDocument& doc)
{
    const QJsonObject signal = doc.object();
    const double quality = signal.value("quality").toDouble();
    const QJsonValue access = signal.value("accessTechnologies");
    const QString technology = access.isArray() ? access.toArray().first().toString() : QStringLiteral("Unknown");
    mRouteRecorder.onModemSignalUpdated(quality, technology);
}

void LocationManagerPrivate::onModemState(const QJsonDocument& doc)
{
    const QJsonObject state = doc.object();
    auto text = [&](const char* object, const char* key) {
        return state.value(object).toObject().value(key).toString();
    };
    const QStringList lines{
        "Reason: " + state.value("reasonStr").toString(),
        "Device: " + text("device", "model"),
        "Revision: " + text("device", "revision"),
        "Operator Code: " + text("gsm", "operatorCode"),
        "Operator Name: " + text("gsm", "operatorName"),
        "IMEI: " + text("gsm", "imei"),
        "IMSI: " + text("sim", "imsi"),
    };
    mRouteRecorder.onModemStateUpdated(state.value("stateStr").toString(), lines.join('\n'));
}

void LocationManagerPrivate::onApproaching(const QJsonValue& poi, qint32 id)
{
    onStopEvent("Approaching at ", QLatin1String(StopEvents[Approaching].name), poi, id);
}

void LocationManagerPrivate::onArrived(const QJsonValue& poi, qint32 id)
{
    onStopEvent("Arrived at ", QLatin1String(StopEvents[Arrived].name), poi, id);
}

void LocationManagerPrivate::onLeaving(const QJsonValue& poi, qint32 id)
{
    onStopEvent("Leaving from ", QLatin1String(StopEvents[Leaving].name), poi, id);
}

void LocationManagerPrivate::onStopEvent(const char* logText, const QString& event, const QJsonValue& poi, qint32 id)
{
    qDebug().noquote() << LocationInputsTag + logText + QString::number(id);
    setEvent(event, poi);
}

void LocationManagerPrivate::processConfigSet(const QJsonDocument& doc, const QByteArray& id)
{
    // Through the checked write: path keys are checked and a masked secret
    // keeps the stored value. A change is published by the store's signal
    // (onConfigChanged) before the write returns.
    QString error;
    const quint64 published = mConfigsPublished;
    const bool applied = manager::applyRemoteSettings(mConfig, doc.object(), LocationInputsTag, &error);
    if (id.isEmpty()) {
        // A plain set is answered with the settings in force, changed or not.
        if (!applied)
            mClient->refuse(setting("locsub/configSet"), error);
        else if (mConfigsPublished == published)
            sendConfig();
        return;
    }
    const QJsonObject object = applied
        ? QJsonObject{{"completed", true}, {"data", mConfig.toMaskedJsonDoc().object()}, {"error", QJsonValue()}}
        : QJsonObject{{"completed", false}, {"data", QJsonValue()}, {"error", error}};
    mClient->publish(QJsonDocument(object).toJson(QJsonDocument::Indented), setting("locsub/configSet") + "/response/" + id,
                     0, false);
}

void LocationManagerPrivate::setGpsInfo(const QJsonObject& info)
{
    if (info == mGpsInfo)
        return;
    mGpsInfo = info;
    sendInfo();
}

void LocationManagerPrivate::setCurrRoute(const QJsonObject& route)
{
    if (route == mCurrRoute)
        return;
    mCurrRoute = route;
    sendRoute();
}

void LocationManagerPrivate::setSimulation(bool simulation)
{
    if (simulation == mSimulation)
        return;
    mSimulation = simulation;
    sendStatus();
}

void LocationManagerPrivate::setError(const QString& error)
{
    mError = error;
    sendError();
}

void LocationManagerPrivate::setEvent(const QString& type, const QJsonValue& poi)
{
    const bool legacy = mConfig.get("gps/legacyMode").toBool();
    mEvent["type"] = type;
    if (legacy)
        for (const StopEvent& e : StopEvents)
            if (type == QLatin1String(e.name))
                mEvent["type"] = QLatin1String(e.legacy);
    mEvent["route"] = mRoute ? mRoute->routeJsonValue() : QJsonValue();
    mEvent[legacy ? "stop" : "poi"] = poi;
    sendEvent();
}
