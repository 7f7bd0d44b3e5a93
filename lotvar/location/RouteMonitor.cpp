/*
 * Turns position fixes and route events into status notifications, with mNotified as the gate that
 * lets one through. A fix opens the gate, rebuilds mTelemetry and runs the route; signals the
 * route emits during that call reach the private slots here, and the first notify() closes the
 * gate, so the plain status sent afterwards is dropped. The start and the end of a route open the
 * gate as well. mRoute is null whenever no route is under way, and a slot called during the cycle
 * can make it so.
 */
#include "location/RouteMonitor.h"

#include <QDebug>

#include <cmath>

#include "Configuration.h"
#include "route/Poi.h"
#include "route/Route.h"

namespace {

const QString RouteMonitorTag = QStringLiteral("[RouteMonitor] ");

QString fixed6(double value)
{
    // Always six decimals and never an exponent: 52.5 becomes "52.500000". The result is text, so
    // these values travel as JSON strings.
    return QString::number(value, 'f', 6);
}

QString utcText(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss'Z'"));
}

} // namespace

RouteMonitor::RouteMonitor(const Configuration& config, QObject* parent) : QObject(parent), mConfig(config)
{
}

QString RouteMonitor::routeStatus() const
{
    return mRoute ? mRoute->routeStatus() : QStringLiteral("INACTIVE");
}

bool RouteMonitor::blockEtaCalc() const
{
    // Blocked until there is an accurate position and a first stop to measure from. After that the
    // signed distance decides: with a limit of 50, a distance of -30 still blocks, while -50 or
    // lower does not.
    const Poi* first = mRoute ? mRoute->firstPoi() : nullptr;
    if (!mRoute || !mRoute->locationAccurate() || !first)
        return true;
    const double limit = mConfig.get("location/blockEtaCalcMeters").toDouble();
    return first->distanceFromVehicleSigned() > -limit;
}

QString RouteMonitor::getStatus(const Route* route) const
{
    if (!route)
        return QStringLiteral("NO_ROUTE");
    // Accuracy is tested before the stop, so a position still being calibrated is not reported as
    // ONSTOP even if the route has a current stop.
    if (!route->locationAccurate())
        return QStringLiteral("CALIBRATING");
    return route->currPoi() ? QStringLiteral("ONSTOP") : QStringLiteral("IN_BETWEEN");
}

void RouteMonitor::onRouteStarted(Route* route)
{
    mRoute = route;
    // A status already sent for the present fix must not swallow the first one of the new route.
    mNotified = false;
    connect(route, &Route::arrived, this, &RouteMonitor::onArrivedPoi);
    connect(route, &Route::leaving, this, &RouteMonitor::onLeavingPoi);
    connect(route, &Route::snapInfo, this, &RouteMonitor::updateSnapInfo);
    connect(route, &Route::locationAccurateChanged, this, &RouteMonitor::onLocationAccurateChanged);
}

void RouteMonitor::onLocationAccurateChanged()
{
    // A change to inaccurate is passed over and leaves the connection in place, so a later change
    // to accurate can still begin the trip.
    if (!mRoute || !mRoute->locationAccurate())
        return;
    notify(QStringLiteral("TRIP_BEGIN"), QStringLiteral("ON_ROUTE"), mRoute->currPoi(), mRoute->prevPoi(),
           mRoute->nextPoi());
    // The trip begins once per route.
    disconnect(mRoute, &Route::locationAccurateChanged, nullptr, nullptr);
}

void recordFix(QJsonObject& telemetry, const QGeoPositionInfo& fix)
{
    const QGeoCoordinate c = fix.coordinate();
    telemetry["lat"] = fixed6(c.latitude());
    telemetry["lon"] = fixed6(c.longitude());
    telemetry["timestamp"] = utcText(fix.timestamp());
    // Not a number without altitude: written as null.
    telemetry["altitude"] = c.altitude();
    const std::pair<QGeoPositionInfo::Attribute, const char*> attributes[] = {
        {QGeoPositionInfo::Direction, "direction"},
        {QGeoPositionInfo::GroundSpeed, "speed"},
        {QGeoPositionInfo::VerticalAccuracy, "verticalAccuracy"},
        {QGeoPositionInfo::HorizontalAccuracy, "horizontalAccuracy"},
    };
    // Each fix's own: a value this fix lacks is null, not an earlier fix's.
    for (const auto& [attribute, key] : attributes)
        telemetry[key] = fix.hasAttribute(attribute) ? QJsonValue(fixed6(fix.attribute(attribute))) : QJsonValue();
}

void RouteMonitor::onPositionUpdated(const QGeoPositionInfo& fix)
{
    // Made afresh at every fix, the snap point carried over: Qt's JSON
    // object keeps every text it replaced, and copies them all when it
    // detaches from a copy a receiver holds (the location half keeps the
    // last one), so one changed in place grew with every fix.
    QJsonObject telemetry;
    recordFix(telemetry, fix);
    // A key without a snap point so far stays out of the object instead of becoming null.
    for (const char* key : {"snapLat", "snapLon", "snapDirection"}) {
        if (const QJsonValue snap = mTelemetry.value(key); !snap.isUndefined())
            telemetry[key] = snap;
    }
    // Has to be in place before the route runs: notifications sent during its cycle carry
    // mTelemetry, and updateSnapInfo() writes the new snap point into it.
    mTelemetry = telemetry;
    mNotified = false;
    if (mRoute) {
        mRoute->onPositionUpdated(fix);
        // The route may have ended during its cycle.
        if (mRoute)
            notify(getStatus(mRoute), mRoute->routeStatus(), mRoute->currPoi(), mRoute->prevPoi(), mRoute->nextPoi());
        return;
    }
    const QGeoCoordinate c = fix.coordinate();
    // A fix without a direction is logged as "nan", which keeps it apart from a true heading of 0.
    const double direction = fix.hasAttribute(QGeoPositionInfo::Direction)
                                 ? fix.attribute(QGeoPositionInfo::Direction) : std::nan("");
    qInfo().noquote() << RouteMonitorTag + QString::asprintf("GPS: %.8f %.8f %.1f %s", c.latitude(), c.longitude(), direction,
                                                 qPrintable(utcText(fix.timestamp())));
    notify(QStringLiteral("NO_ROUTE"), QStringLiteral("INACTIVE"), nullptr, nullptr, nullptr);
}

void RouteMonitor::onArrivedPoi(const QJsonValue&, qint32 id)
{
    onStopEvent(QStringLiteral("ARRIVAL"), id);
}

void RouteMonitor::onLeavingPoi(const QJsonValue&, qint32 id)
{
    onStopEvent(QStringLiteral("DEPARTURE"), id);
}

void RouteMonitor::onStopEvent(const QString& event, qint32 id)
{
    if (!mRoute)
        return;
    Poi* stop = mRoute->findPoi(id);
    // The neighbours are taken relative to the stop of the event, not to the route's current stop,
    // which may be a different one at that moment.
    notify(event, mRoute->routeStatus(), stop, mRoute->prevPoi(stop), mRoute->nextPoi(stop));
}

void RouteMonitor::updateSnapInfo(double lat, double lon, double direction)
{
    // Stored as JSON numbers, unlike the coordinates of the fix, which are text.
    mTelemetry["snapLat"] = lat;
    mTelemetry["snapLon"] = lon;
    mTelemetry["snapDirection"] = direction;
}

void RouteMonitor::notify(const QString& status, const QString& routeStatus, Poi* current, Poi* previous, Poi* next)
{
    if (mNotified)
        return;
    qInfo().noquote() << RouteMonitorTag + "Status : Position=" + status + " Route=" + routeStatus
                             + " BlockEtaCalc=" + (blockEtaCalc() ? "true" : "false") + "\r\n";
    // Set before the signal goes out, so a receiver that causes another notify() during delivery
    // does not send a second status for the same fix.
    mNotified = true;
    mPositionStatus = status;
    emit statusUpdated(status, routeStatus, mTelemetry, current, previous, next);
}

void RouteMonitor::onRouteEnded()
{
    if (!mRoute)
        return;
    Poi* current = mRoute->currPoi();
    Poi* previous = mRoute->prevPoi();
    Poi* next = mRoute->nextPoi();
    // Opens the gate again, since the last fix has usually had its status already and TRIP_END
    // would be dropped.
    mNotified = false;
    notify(QStringLiteral("TRIP_END"), mRoute->routeStatus(), current, previous, next);
    // Cuts every connection from the route to this object and leaves other listeners alone. It
    // comes after the notification, so receivers still find the route's status through
    // routeStatus().
    disconnect(mRoute, nullptr, this, nullptr);
    // Drops the snap point too; otherwise the next fix would carry the ended route's position
    // along.
    mTelemetry = QJsonObject();
    mRoute = nullptr;
}
