// Path geometry against GeographicLib on QGeoCoordinate's sphere: distances
// along the path, the index at a distance, densification, both snaps, the
// angle fold, the NMEA speed and course texts and dead-reckoned positions.
#include <QDateTime>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CoordOps.h"
#include "RouteFixture.h"

using namespace routetest;

namespace {

const QGeoCoordinate Start(52.5, 13.4);

// Segments of 4 m, 7 m, 10 m, 3 m ... bending as they go.
RoutePath unevenPath()
{
    RoutePath path{Start};
    const double lengths[] = {4, 7, 10, 3, 25, 1, 8};
    double azimuth = 30;
    for (double l : lengths) {
        path.append(sphereDirect(path.last(), azimuth, l));
        azimuth += 17;
    }
    return path;
}

double oracleLength(const RoutePath& path, int from, int to)
{
    double sum = 0;
    for (int i = from; i < to; ++i)
        sum += sphereDistance(path[i], path[i + 1]);
    return sum;
}

} // namespace

TEST(CoordOps, DistanceAlongThePath)
{
    const RoutePath path = unevenPath();
    const int n = path.size();
    const double full = oracleLength(path, 0, n - 1);
    EXPECT_NEAR(full, 58, 1e-6);
    struct Case {
        int from, to;
        double expected;
    };
    const Case cases[] = {
        {3, 3, 0},
        {0, n - 1, full},
        {n - 1, 0, -full},
        {2, 5, oracleLength(path, 2, 5)},
        {5, 2, -oracleLength(path, 2, 5)},
        {-1, 4, oracleLength(path, 0, 4)},
        {4, n, oracleLength(path, 4, n - 1)},
        {-1, n, full},
        {n, -1, -full},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(CoordOps::distance(path, c.from, c.to), c.expected, 1e-6) << c.from << " " << c.to;
    EXPECT_NEAR(CoordOps::distanceInPath(path, 4), oracleLength(path, 0, 4), 1e-6);
    EXPECT_EQ(CoordOps::distanceInPath(RoutePath{Start}, 0), 0);
    EXPECT_EQ(CoordOps::distance(RoutePath(), 0, 5), 0);
}

TEST(CoordOps, IndexAtDistance)
{
    const RoutePath path = straightPath(Start, 75, 4, 10);
    struct Case {
        int start, metres, expected;
    };
    const Case cases[] = {
        {2, 10, 5},  // 8 m do not reach 10, 12 m do
        {2, 0, 2},   {2, 8, 4}, {2, 9, 5}, {0, 36, 9}, {0, 500, 9}, {9, 1, 9}, {3, -5, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CoordOps::findIndexAtDistance(path, c.start, c.metres), c.expected) << c.start << " " << c.metres;
    // Covered distances are rounded: 2.6 m reach 3, 2.4 m do not.
    EXPECT_EQ(CoordOps::findIndexAtDistance(straightPath(Start, 10, 2.6, 4), 0, 3), 1);
    EXPECT_EQ(CoordOps::findIndexAtDistance(straightPath(Start, 10, 2.4, 4), 0, 3), 2);
}

TEST(CoordOps, LinearInterpolation)
{
    const QGeoCoordinate b = sphereDirect(Start, 40, 10);
    const RoutePath dense = CoordOps::linearInterpolation(RoutePath{Start, b}, 4);
    ASSERT_EQ(dense.size(), 3);
    EXPECT_NEAR(sphereDistance(Start, dense[1]), 4, 1e-6);
    EXPECT_NEAR(sphereDistance(dense[1], dense[2]), 6, 1e-6);
    EXPECT_EQ(dense[2], b);

    EXPECT_EQ(CoordOps::linearInterpolation(RoutePath{Start, Start}, 4).size(), 1);
    EXPECT_TRUE(CoordOps::linearInterpolation(RoutePath(), 4).isEmpty());
    EXPECT_EQ(CoordOps::linearInterpolation(RoutePath{Start, sphereDirect(Start, 0, 7.9)}, 4).size(), 2);

    // Every added point is the direct problem's answer from the segment's start.
    const RoutePath path = unevenPath();
    const RoutePath metre = CoordOps::linearInterpolation(path, 1);
    int segment = 0;
    int k = 0;
    for (const QGeoCoordinate& p : metre) {
        if (p == path[segment]) {
            k = 0;
            continue;
        }
        if (segment + 1 < path.size() && p == path[segment + 1]) {
            ++segment;
            k = 0;
            continue;
        }
        ++k;
        const QGeoCoordinate expected =
            sphereDirect(path[segment], sphereAzimuth(path[segment], path[segment + 1]), k);
        EXPECT_NEAR(sphereDistance(p, expected), 0, 1e-6) << segment << " " << k;
    }
    EXPECT_EQ(segment, path.size() - 1);
    EXPECT_NEAR(CoordOps::distance(metre, 0, metre.size() - 1), 58, 1e-6);
    // Gaps lie between one and two resolutions.
    for (int i = 0; i + 1 < metre.size(); ++i) {
        const double gap = sphereDistance(metre[i], metre[i + 1]);
        EXPECT_GE(gap, 1 - 1e-6);
        EXPECT_LE(gap, 2 + 1e-6);
    }
}

TEST(CoordOps, PlainSnap)
{
    // Out and back along the same line: the earlier passage wins at equal
    // distance through the index term.
    RoutePath path = straightPath(Start, 90, 10, 11);
    for (int i = 9; i >= 0; --i)
        path.append(path[i]);
    const int n = path.size();
    const QGeoCoordinate near3 = sphereDirect(path[3], 0, 2);
    EXPECT_EQ(CoordOps::snap(path, near3, 0, 0), 3);
    EXPECT_EQ(CoordOps::snap(path, near3, 5, 0), 17);
    EXPECT_EQ(CoordOps::snap(path, near3, 5, 12), 5);
    EXPECT_EQ(CoordOps::snap(path, near3, n, 0), -1);
    EXPECT_EQ(CoordOps::snap(path, near3, -4, n + 3), 3);
    EXPECT_EQ(CoordOps::snap(RoutePath(), near3, 0, 0), -1);
    // An invalid coordinate is 0 m from every point to Qt: it snaps nowhere.
    for (const QGeoCoordinate& invalid : {QGeoCoordinate(std::nan(""), 13), QGeoCoordinate(95, 13), QGeoCoordinate()})
        EXPECT_EQ(CoordOps::snap(path, invalid, 0, 0), -1);
    // A later point wins only when nearer by more than 0.1/0.9 m per index.
    RoutePath two{sphereDirect(Start, 0, 5), Start};
    EXPECT_EQ(CoordOps::snap(two, sphereDirect(Start, 0, 2.56), 0, 0), 0);
    EXPECT_EQ(CoordOps::snap(two, sphereDirect(Start, 0, 2.44), 0, 0), 1);
}

TEST(CoordOps, DirectionAwareSnap)
{
    // Point 0 lies 5 m from the fix against its direction, point 1 40 m away
    // along it: 0.8 * 5 + 0.2 * 180 = 40 loses against 0.8 * 40 = 32.
    const QGeoCoordinate position = Start;
    const RoutePath path{sphereDirect(position, 0, 5), sphereDirect(position, 180, 40)};
    const CoordOps::CourseTable courses{270, 90};
    QGeoPositionInfo fix(position, QDateTime::fromSecsSinceEpoch(1000, Qt::UTC));
    fix.setAttribute(QGeoPositionInfo::Direction, 90);
    CoordOps::SnapInfo info = CoordOps::snap(path, courses, fix, 0, 0);
    EXPECT_EQ(info.index, 1);
    EXPECT_NEAR(info.score, 32, 1e-6);
    EXPECT_NEAR(info.distance, 40, 1e-6);
    EXPECT_EQ(info.dirDiff, 0);
    EXPECT_EQ(info.course, 90);
    EXPECT_EQ(info.direction, 90);
    EXPECT_EQ(info.snap, path[1]);
    EXPECT_EQ(info.real, position);
    EXPECT_EQ(info.timestamp, fix.timestamp());
    // The window alone: point 0 with its score of 40.
    info = CoordOps::snap(path, courses, fix, 0, 1);
    EXPECT_EQ(info.index, 0);
    EXPECT_NEAR(info.score, 40, 1e-6);
    EXPECT_EQ(info.dirDiff, 180);

    // Without a direction the distance alone decides.
    fix.removeAttribute(QGeoPositionInfo::Direction);
    info = CoordOps::snap(path, courses, fix, 0, 0);
    EXPECT_EQ(info.index, 0);
    EXPECT_TRUE(std::isnan(info.direction));

    // Equal scores: the lower index wins; a short course table reads 0.
    const RoutePath twice{sphereDirect(position, 90, 3), sphereDirect(position, 270, 3)};
    fix.setAttribute(QGeoPositionInfo::Direction, 0);
    EXPECT_EQ(CoordOps::snap(twice, CoordOps::CourseTable(), fix, 0, 0).index, 0);
    EXPECT_EQ(CoordOps::snap(twice, CoordOps::CourseTable{90}, fix, 0, 0).index, 1);

    const CoordOps::SnapInfo empty = CoordOps::snap(path, courses, fix, path.size(), 0);
    EXPECT_EQ(empty.index, -1);
    EXPECT_FALSE(empty.snap.isValid());
    EXPECT_EQ(empty.score, 0);
    EXPECT_EQ(empty.distance, 0);
    EXPECT_EQ(empty.course, 0);
    EXPECT_EQ(empty.real, position);
    EXPECT_EQ(empty.direction, 0);

    // An invalid fix position snaps nowhere, as an empty window.
    fix.setCoordinate(QGeoCoordinate(95, 13.4));
    const CoordOps::SnapInfo invalid = CoordOps::snap(path, courses, fix, 0, 0);
    EXPECT_EQ(invalid.index, -1);
    EXPECT_FALSE(invalid.snap.isValid());
    EXPECT_EQ(invalid.distance, 0);
}

TEST(CoordOps, AngleDiff)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double a, b, expected;
    };
    const Case cases[] = {{350, 10, 20}, {10, 350, 20}, {10, 730, 0}, {0, 540, 180}, {0, 360, 0},
                          {0, 180, 180}, {90, 271, 179}, {nan, 10, 0}, {10, nan, 0}, {-30, 30, 60},
                          // Far outside a turn: reduced at once (1e20 and 1e9 leave 280 modulo 360).
                          {1e20, 0, 80}, {0, -1e9, 80}, {inf, 10, 0}, {10, -inf, 0}, {inf, inf, 0}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(CoordOps::angleDiff(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(CoordOps, SpeedAndCourseTexts)
{
    const RoutePath path = straightPath(Start, 75, 4, 3);
    EXPECT_EQ(CoordOps::speedOverGround(path, 0), "7.78");
    EXPECT_EQ(CoordOps::speedOverGround(path, 2), "0.00");
    EXPECT_EQ(CoordOps::courseMadeGood(path, 2), "0.00");
    EXPECT_EQ(CoordOps::courseMadeGood(path, 0), QString::number(sphereAzimuth(path[0], path[1]), 'f', 2));
    EXPECT_EQ(CoordOps::courseMadeGood(path, 0), "75.00");
}

TEST(CoordOps, DeadReckonedPosition)
{
    const RoutePath path = unevenPath();
    const int n = path.size();
    QGeoPositionInfo last(path[0], QDateTime::currentDateTimeUtc().addSecs(-10));
    EXPECT_FALSE(CoordOps::createPositionInfo(path, last, 4, 2).isValid());

    const QGeoPositionInfo info = CoordOps::createPositionInfo(path, last, 1, 4);
    ASSERT_TRUE(info.isValid());
    EXPECT_EQ(info.coordinate(), path[4]);
    EXPECT_NEAR(info.attribute(QGeoPositionInfo::Direction), sphereAzimuth(path[4], path[5]), 1e-7);
    const double speed = info.attribute(QGeoPositionInfo::GroundSpeed);
    const double covered = oracleLength(path, 1, 4);
    // Ten or eleven whole seconds, depending on when the second turned.
    EXPECT_TRUE(std::fabs(speed - covered / 10) < 1e-6 || std::fabs(speed - covered / 11) < 1e-6) << speed;
    EXPECT_LE(std::abs(info.timestamp().secsTo(QDateTime::currentDateTimeUtc())), 2);

    // At the last index the position stays at the one before it, heading on.
    const QGeoPositionInfo end = CoordOps::createPositionInfo(path, last, 0, n - 1);
    EXPECT_EQ(end.coordinate(), path[n - 2]);
    EXPECT_NEAR(end.attribute(QGeoPositionInfo::Direction), sphereAzimuth(path[n - 2], path[n - 1]), 1e-7);

    // Under a whole second since the last fix: no speed to tell.
    const QGeoPositionInfo now(path[0], QDateTime::currentDateTimeUtc().addSecs(2));
    EXPECT_EQ(CoordOps::createPositionInfo(path, now, 0, 3).attribute(QGeoPositionInfo::GroundSpeed), 0);

    // A one-point path, from outside the path: invalid, never read out of bounds.
    EXPECT_FALSE(CoordOps::createPositionInfo(RoutePath{Start}, last, 0, 0).isValid());
    EXPECT_FALSE(CoordOps::createPositionInfo(RoutePath(), last, 0, 0).isValid());
    EXPECT_FALSE(CoordOps::createPositionInfo(path, last, -1, 3).isValid());
    EXPECT_FALSE(CoordOps::createPositionInfo(path, last, n, n + 2).isValid());
}
