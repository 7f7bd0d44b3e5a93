#include "CoordOps.h"

#include <cmath>

namespace CoordOps {

namespace {

// Knots per metre per second.
constexpr double Knots = 1.9438445;

double roundHalfUp(double value)
{
    return std::floor(value + 0.5);
}

} // namespace

double distance(const RoutePath& path, int from, int to)
{
    const int n = path.size();
    const int lo = std::min(from, to);
    const int hi = std::max(from, to);
    const int start = (lo >= 0 && lo <= n - 1) ? lo : 0;
    const int end = (hi >= 0 && hi <= n - 1) ? hi : n - 1;
    double sum = 0;
    for (int i = start; i < end; ++i)
        sum += path[i].distanceTo(path[i + 1]);
    return from > to ? -sum : sum;
}

double distanceInPath(const RoutePath& path, int index)
{
    return distance(path, 0, index);
}

int findIndexAtDistance(const RoutePath& path, int start, qint32 metres)
{
    const int last = path.size() - 1;
    double covered = 0;
    for (int i = start;; ++i) {
        if (metres <= roundHalfUp(covered) || i >= last || i < 0)
            return i;
        covered += path[i].distanceTo(path[i + 1]);
    }
}

QGeoPositionInfo createPositionInfo(const RoutePath& path, const QGeoPositionInfo& last, int from, int to)
{
    const int n = path.size();
    if (from > to || n < 2 || from < 0 || from >= n)
        return QGeoPositionInfo();
    const int idx = std::min(std::max(to, 0), n - 2);
    double covered = 0;
    for (int i = from; i < idx; ++i)
        covered += path[i].distanceTo(path[i + 1]);
    QGeoPositionInfo info(path[idx], QDateTime::currentDateTimeUtc());
    info.setAttribute(QGeoPositionInfo::Direction, path[idx].azimuthTo(path[idx + 1]));
    const qint64 seconds = last.timestamp().isValid() ? last.timestamp().secsTo(info.timestamp()) : 0;
    // Under a whole second there is no speed to tell.
    info.setAttribute(QGeoPositionInfo::GroundSpeed, seconds > 0 ? covered / double(seconds) : 0.0);
    return info;
}

Window window(int count, int from, int to)
{
    const int begin = (from < 0 || from > count) ? 0 : from;
    const int end = (to > 0 && to <= count) ? to : count;
    return {begin, end};
}

int snap(const RoutePath& path, const QGeoCoordinate& coord, int from, int to)
{
    // An invalid coordinate is 0 m from every point: it snaps nowhere.
    if (!coord.isValid())
        return -1;
    const Window w = window(path.size(), from, to);
    // One running best; the lower index wins a tie.
    PathIndex best;
    for (int i = w.begin; i < w.end; ++i) {
        const double d = coord.distanceTo(path[i]);
        const double score = 0.9 * d + 0.1 * (i - w.begin);
        if (best.index < 0 || score < best.score)
            best = {i, d, score};
    }
    return best.index;
}

SnapInfo snap(const RoutePath& path, const CourseTable& courses, const QGeoPositionInfo& fix, int from, int to)
{
    const Window w = window(path.size(), from, to);
    const double direction = fix.hasAttribute(QGeoPositionInfo::Direction)
        ? fix.attribute(QGeoPositionInfo::Direction)
        : std::nan("");
    SnapInfo best;
    best.real = fix.coordinate();
    best.timestamp = fix.timestamp();
    best.direction = direction;
    const QGeoCoordinate position = fix.coordinate();
    // An invalid coordinate is 0 m from every point: it snaps nowhere.
    if (!position.isValid())
        return best;
    for (int i = w.begin; i < w.end; ++i) {
        const double d = position.distanceTo(path[i]);
        const double course = i < courses.size() ? courses[i] : 0.0;
        const double dirDiff = angleDiff(direction, course);
        const double score = 0.8 * d + 0.2 * dirDiff;
        if (best.index < 0 || score < best.score) {
            best.index = i;
            best.distance = d;
            best.dirDiff = dirDiff;
            best.score = score;
            best.course = course;
        }
    }
    if (best.index >= 0)
        best.snap = path[best.index];
    return best;
}

double angleDiff(double a, double b)
{
    // Infinities are no angle either; fmod reduces any finite difference in
    // one step, however large.
    if (!std::isfinite(a) || !std::isfinite(b))
        return 0;
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180 ? 360 - d : d;
}

QString speedOverGround(const RoutePath& path, int index)
{
    if (index >= path.size() - 1)
        return QStringLiteral("0.00");
    return QString::number(distance(path, index, index + 1) * Knots, 'f', 2);
}

QString courseMadeGood(const RoutePath& path, int index)
{
    if (index >= path.size() - 1 || index < 0)
        return QStringLiteral("0.00");
    return QString::number(path[index].azimuthTo(path[index + 1]), 'f', 2);
}

RoutePath linearInterpolation(const RoutePath& path, qint32 resolution)
{
    RoutePath result;
    if (path.isEmpty())
        return result;
    resolution = std::max(resolution, 1);
    result.append(path.first());
    for (int i = 0; i + 1 < path.size(); ++i) {
        const QGeoCoordinate& a = path[i];
        const QGeoCoordinate& b = path[i + 1];
        if (a == b)
            continue;
        const double d = a.distanceTo(b);
        const double az = a.azimuthTo(b);
        const qint64 steps = static_cast<qint64>(d / resolution);
        for (qint64 k = 1; k < steps; ++k)
            result.append(a.atDistanceAndAzimuth(double(k * resolution), az));
        result.append(b);
    }
    return result;
}

} // namespace CoordOps
