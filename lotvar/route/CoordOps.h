#pragma once
// Stateless geometry over a route path (an ordered vector of coordinates):
// distances along the path, snapping of stops and fixes, dead-reckoned
// positions and densification. All measures are the great-circle ones of
// QGeoCoordinate.
#include <QDateTime>
#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QString>
#include <QVector>

#include "Backend.h"

// One candidate of the plain snap.
struct PathIndex {
    qint32 index = -1;
    double distance = 0;
    double score = 0;
};

namespace CoordOps {

// The result of snapping a fix.
struct SnapInfo {
    qint32 index = -1;
    double distance = 0;
    double dirDiff = 0;
    double score = 0;
    QGeoCoordinate real;
    QGeoCoordinate snap;
    QDateTime timestamp;
    double direction = 0;
    double course = 0;
};

// Course of the path at each index (azimuth to the next point).
using CourseTable = QVector<double>;

double distance(const RoutePath& path, int from, int to);
double distanceInPath(const RoutePath& path, int index);
int findIndexAtDistance(const RoutePath& path, int start, qint32 metres);
// Invalid when from > to, from is no index of the path or the path has
// fewer than two points.
QGeoPositionInfo createPositionInfo(const RoutePath& path, const QGeoPositionInfo& last, int from, int to);
int snap(const RoutePath& path, const QGeoCoordinate& coord, int from, int to);
SnapInfo snap(const RoutePath& path, const CourseTable& courses, const QGeoPositionInfo& fix, int from, int to);
double angleDiff(double a, double b);
QString speedOverGround(const RoutePath& path, int index);
QString courseMadeGood(const RoutePath& path, int index);
RoutePath linearInterpolation(const RoutePath& path, qint32 resolution);

// The window [begin, end) both snaps scan.
struct Window {
    int begin;
    int end;
};
Window window(int count, int from, int to);

} // namespace CoordOps
