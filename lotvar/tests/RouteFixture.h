#pragma once
// Helpers of the route tests: a clock the test drives, routes laid out by
// the generator (sim/route/make_route.py) and GeographicLib on the sphere
// QGeoCoordinate measures on.
#include <GeographicLib/Geodesic.hpp>

#include <QGeoCoordinate>
#include <QJsonDocument>
#include <QDateTime>
#include <QGeoPositionInfo>
#include <QJsonObject>

#include <memory>
#include <string>

#include "Backend.h"
#include "TempDir.h"

namespace routetest {

// Replaces the route clock while alive; starts at 1000 ms.
class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    void advance(qint64 ms);
    static qint64 now();
};

// Where the tests lay out their routes and drives.
inline const QGeoCoordinate Origin(52.5, 13.4);

// Great circles on a sphere of QGeoCoordinate's mean radius.
const GeographicLib::Geodesic& sphere();
double sphereDistance(const QGeoCoordinate& a, const QGeoCoordinate& b);
double sphereAzimuth(const QGeoCoordinate& a, const QGeoCoordinate& b);
QGeoCoordinate sphereDirect(const QGeoCoordinate& a, double azimuth, double metres);

QJsonDocument json(const std::string& text);
QJsonDocument readJson(const std::string& file);

// The generator's documents and description (route.json) of one route.
struct GeneratedRoute {
    testsupport::TempDir dir;
    QJsonDocument qiro;
    QJsonDocument tram;
    QJsonObject description;
};
std::unique_ptr<GeneratedRoute> generateRoute(const std::string& options = "");
std::string sourceDir();

// A path of count points, each metres after the previous along azimuth.
RoutePath straightPath(const QGeoCoordinate& start, double azimuth, double metres, int count);

} // namespace routetest

namespace routetest {

// A stop of a hand-made Tram route: its distance along the geometry and
// across it (metres to the right of the direction of travel).
struct StopSpec {
    double along;
    double lateral = 0;
    QString type = "stop";
    QJsonObject extra = {};
};

// The point `along` metres along the geometry and `lateral` metres across.
QGeoCoordinate alongPath(const RoutePath& geometry, double along, double lateral = 0);
// A Tram document over the geometry with stops id 1, 2, ... in the order given.
QJsonDocument tramRoute(const RoutePath& geometry, const std::vector<StopSpec>& stops, const QJsonObject& top = {});
// A fix with a direction (NaN for none) and a ground speed.
QGeoPositionInfo fixAt(const QGeoCoordinate& where, double direction, const QDateTime& when, double speed = 0);

} // namespace routetest
