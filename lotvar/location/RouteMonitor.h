#pragma once
// Between the fixes and the route: per fix it runs the route's cycle and
// sends one status notification (no route, calibrating, at a stop, between
// stops), which a trip begin, arrival, departure or trip end replaces.
#include <QGeoPositionInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

class Configuration;
class Poi;
class Route;

// Writes the fix into a telemetry object as ulvo/location/data carries it:
// latitude, longitude, time, altitude and the fix's attributes, each value
// the fix lacks null. Other keys (the snap point's) stay.
void recordFix(QJsonObject& telemetry, const QGeoPositionInfo& fix);

class RouteMonitor : public QObject {
    Q_OBJECT
public:
    explicit RouteMonitor(const Configuration& config, QObject* parent = nullptr);

    QString positionStatus() const { return mPositionStatus; }
    QString routeStatus() const;
    // Whether clients should hold back their arrival-time estimates.
    bool blockEtaCalc() const;
    QString getStatus(const Route* route) const;

signals:
    // The stops belong to the route and are valid during the delivery only.
    void statusUpdated(const QString& positionStatus, const QString& routeStatus, const QJsonObject& telemetry,
                       Poi* current, Poi* previous, Poi* next);

public slots:
    void onPositionUpdated(const QGeoPositionInfo& fix);
    void onRouteStarted(Route* route);
    void onRouteEnded();

private:
    void onArrivedPoi(const QJsonValue& poi, qint32 id);
    void onLeavingPoi(const QJsonValue& poi, qint32 id);
    void onStopEvent(const QString& event, qint32 id);
    void onLocationAccurateChanged();
    void updateSnapInfo(double lat, double lon, double direction);
    void notify(const QString& status, const QString& routeStatus, Poi* current, Poi* previous, Poi* next);

    const Configuration& mConfig;
    Route* mRoute = nullptr;
    QJsonObject mTelemetry;
    bool mNotified = false;
    QString mPositionStatus = QStringLiteral("NO_ROUTE");
};
