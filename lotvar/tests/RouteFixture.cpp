#include "RouteFixture.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <cstdlib>

#include "Mosquitto.h"
#include "RouteClock.h"

namespace routetest {

namespace {
qint64 g_now = 1000;
}

FakeClock::FakeClock()
{
    g_now = 1000;
    RouteClock::setSource(&FakeClock::now);
}

FakeClock::~FakeClock()
{
    RouteClock::setSource(nullptr);
}

void FakeClock::advance(qint64 ms)
{
    g_now += ms;
}

qint64 FakeClock::now()
{
    return g_now;
}

const GeographicLib::Geodesic& sphere()
{
    static const GeographicLib::Geodesic geodesic(6371007.2, 0);
    return geodesic;
}

double sphereDistance(const QGeoCoordinate& a, const QGeoCoordinate& b)
{
    double s12 = 0;
    sphere().Inverse(a.latitude(), a.longitude(), b.latitude(), b.longitude(), s12);
    return s12;
}

double sphereAzimuth(const QGeoCoordinate& a, const QGeoCoordinate& b)
{
    double s12 = 0, azi1 = 0, azi2 = 0;
    sphere().Inverse(a.latitude(), a.longitude(), b.latitude(), b.longitude(), s12, azi1, azi2);
    return azi1 < 0 ? azi1 + 360 : azi1;
}

QGeoCoordinate sphereDirect(const QGeoCoordinate& a, double azimuth, double metres)
{
    double lat = 0, lon = 0;
    sphere().Direct(a.latitude(), a.longitude(), azimuth, metres, lat, lon);
    return QGeoCoordinate(lat, lon);
}

QJsonDocument json(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text));
}

QJsonDocument readJson(const std::string& file)
{
    QFile f(QString::fromStdString(file));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file;
    return QJsonDocument::fromJson(f.readAll());
}

std::string sourceDir()
{
    const char* root = std::getenv("ULVO_SOURCE_DIR");
    return root ? root : ".";
}

std::unique_ptr<GeneratedRoute> generateRoute(const std::string& options)
{
    auto route = std::make_unique<GeneratedRoute>();
    int status = -1;
    testsupport::runCommand("/usr/bin/python3 " + sourceDir() + "/sim/route/make_route.py " + route->dir.path()
                                + " " + options,
                            &status);
    EXPECT_EQ(status, 0);
    route->qiro = readJson(route->dir.file("qiro.json"));
    route->tram = readJson(route->dir.file("tram.json"));
    route->description = readJson(route->dir.file("route.json")).object();
    return route;
}

RoutePath straightPath(const QGeoCoordinate& start, double azimuth, double metres, int count)
{
    RoutePath path;
    if (count > 0)
        path.append(start);
    while (path.size() < count)
        path.append(sphereDirect(path.last(), azimuth, metres));
    return path;
}

} // namespace routetest

#include <QJsonArray>

namespace routetest {

QGeoCoordinate alongPath(const RoutePath& geometry, double along, double lateral)
{
    int i = 0;
    double covered = 0;
    while (i + 2 < geometry.size() && covered + geometry[i].distanceTo(geometry[i + 1]) <= along) {
        covered += geometry[i].distanceTo(geometry[i + 1]);
        ++i;
    }
    const double azimuth = geometry[i].azimuthTo(geometry[i + 1]);
    const QGeoCoordinate on = geometry[i].atDistanceAndAzimuth(along - covered, azimuth);
    return lateral == 0 ? on : on.atDistanceAndAzimuth(std::abs(lateral), azimuth + (lateral > 0 ? 90 : -90));
}

QJsonDocument tramRoute(const RoutePath& geometry, const std::vector<StopSpec>& stops, const QJsonObject& top)
{
    QStringList pairs;
    for (const QGeoCoordinate& c : geometry)
        pairs.append(QString("%1 %2").arg(c.latitude(), 0, 'f', 9).arg(c.longitude(), 0, 'f', 9));
    QJsonObject route{{"id", "T1"}, {"name", "Test line"}, {"geometry", "LINESTRING (" + pairs.join(", ") + ")"}};
    QJsonArray pois;
    int id = 1;
    for (const StopSpec& s : stops) {
        const QGeoCoordinate c = alongPath(geometry, s.along, s.lateral);
        QJsonObject poi = s.extra;
        poi.insert("id", id);
        poi.insert("name", QString("Stop %1").arg(id));
        poi.insert("type", s.type);
        poi.insert("ordinal", id);
        poi.insert("geometry", QString("POINT (%1 %2)").arg(c.latitude(), 0, 'f', 9).arg(c.longitude(), 0, 'f', 9));
        pois.append(poi);
        ++id;
    }
    QJsonObject document = top;
    if (!document.contains("mode"))
        document.insert("mode", 0);
    document.insert("route", route);
    document.insert("pois", pois);
    return QJsonDocument(document);
}

QGeoPositionInfo fixAt(const QGeoCoordinate& where, double direction, const QDateTime& when, double speed)
{
    QGeoPositionInfo fix(where, when);
    if (!std::isnan(direction))
        fix.setAttribute(QGeoPositionInfo::Direction, direction < 0 ? direction + 360 : std::fmod(direction, 360));
    fix.setAttribute(QGeoPositionInfo::GroundSpeed, speed);
    return fix;
}

} // namespace routetest
