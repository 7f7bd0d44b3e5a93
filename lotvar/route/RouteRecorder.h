#pragma once
// Keeps what happens while the vehicle follows a route (the track driven,
// the route's status and stop events, GPS losses, the modem's signal and
// state) and writes it as one KML document per trip into the record folder.
#include <QDateTime>
#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QJsonValue>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVector>

#include <kml/dom.h>

class Configuration;
class Route;

class RouteRecorder : public QObject {
    Q_OBJECT
public:
    struct Event {
        QString name;
        QString description;
        QGeoCoordinate coordinate;
        QDateTime time;
    };

    explicit RouteRecorder(Configuration& config, QObject* parent = nullptr);
    ~RouteRecorder() override;

    bool isRecording() const { return mRoute != nullptr; }
    void flushKmlToDisk();
    // The record file of the trip in progress (empty while idle).
    QString recordFile() const;

public slots:
    void onRouteStarted(Route* route);
    void onRouteEnded();
    void onPositionUpdated(const QGeoPositionInfo& position);
    void onLostGpsSignal();
    void onModemSignalUpdated(double signal, const QString& access);
    void onModemStateUpdated(const QString& state, const QString& info);

private:
    void connectToRouteEvents();
    void addRouteEvent(const QString& name, const QString& description);
    void addStopEvent(const char* kind, const QJsonValue& poi);

    kmldom::PlacemarkPtr createBusLinestring(kmldom::KmlFactory* factory) const;
    kmldom::PlacemarkPtr createRouteLinestring(kmldom::KmlFactory* factory) const;
    kmldom::PlacemarkPtr createRouteStartPoint(kmldom::KmlFactory* factory) const;
    kmldom::PlacemarkPtr createRouteEndPoint(kmldom::KmlFactory* factory) const;
    kmldom::FolderPtr createStopsFolder(kmldom::KmlFactory* factory) const;
    kmldom::FolderPtr createMiscFolder(kmldom::KmlFactory* factory) const;
    kmldom::FolderPtr createRouteEventsFolder(kmldom::KmlFactory* factory) const;
    kmldom::FolderPtr createModemEventsFolder(kmldom::KmlFactory* factory) const;

    Route* mRoute = nullptr;
    Configuration& mConfig;
    QVector<QGeoCoordinate> mTrack;
    QVector<Event> mRouteEvents;
    QVector<Event> mModemEvents;
    QDateTime mStartTime;
    QVector<QMetaObject::Connection> mConnections;
};
