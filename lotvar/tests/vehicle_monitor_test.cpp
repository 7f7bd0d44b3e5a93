// The vehicle monitor on hand-made fixes: priming, the idle threshold and
// wait, speed without a ground speed, the distance covered, ignition and
// GPS loss.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

#include "Configuration.h"
#include "LotvarTest.h"
#include "RouteFixture.h"
#include "location/VehicleMonitor.h"

using lotvartest::waitUntil;

namespace {

const QDateTime Start = QDateTime::fromString("2026-01-05T08:00:00Z", Qt::ISODate);

// A fix metres east of the origin, seconds after the start; speed in m/s
// (NaN: no ground speed).
QGeoPositionInfo fix(double metres, double seconds, double speed)
{
    QGeoPositionInfo info(routetest::Origin.atDistanceAndAzimuth(metres, 90), Start.addMSecs(qint64(seconds * 1000)));
    if (!std::isnan(speed))
        info.setAttribute(QGeoPositionInfo::GroundSpeed, speed);
    return info;
}

class VehicleTest : public ::testing::Test {
protected:
    // The idle wait shortened to 300 ms.
    lotvartest::SettingsFile settings{"[ast]\nidleDuration=300\n"};
    Configuration config;
    VehicleMonitor monitor{config};
    QSignalSpy changes{&monitor, &VehicleMonitor::statusChanged};

    void drive()
    {
        monitor.onPositionUpdated(fix(0, 0, 10));
        monitor.onPositionUpdated(fix(10, 1, 10));
        ASSERT_EQ(monitor.status(), "DRIVING");
    }
};

} // namespace

TEST_F(VehicleTest, FirstFixOnlyPrimes)
{
    monitor.onPositionUpdated(fix(0, 0, 10));
    EXPECT_EQ(monitor.status(), "UNKNOWN");
    EXPECT_EQ(monitor.speed(), 0);
    monitor.onPositionUpdated(fix(10, 1, 10));
    EXPECT_EQ(monitor.status(), "DRIVING");
    EXPECT_DOUBLE_EQ(monitor.speed(), 36);
    // After an ignition change the next fix primes again.
    monitor.onIgnitionChanged(true);
    EXPECT_EQ(monitor.status(), "IDLING");
    monitor.onPositionUpdated(fix(20, 2, 10));
    EXPECT_EQ(monitor.status(), "IDLING");
    EXPECT_EQ(monitor.speed(), 0);
}

TEST_F(VehicleTest, IdleThresholdAndWait)
{
    drive();
    // Exactly at the idle speed: no wait starts.
    const double idle = config.get("ast/idleSpeed").toDouble();
    monitor.onPositionUpdated(fix(11, 2, idle));
    lotvartest::spin(600);
    EXPECT_EQ(monitor.status(), "DRIVING");
    // Slow, then one fast fix: the wait starts again from the next slow fix.
    monitor.onPositionUpdated(fix(12, 3, 0.5));
    monitor.onPositionUpdated(fix(22, 4, 10));
    monitor.onPositionUpdated(fix(22, 5, 0.5));
    EXPECT_EQ(monitor.status(), "DRIVING");
    EXPECT_TRUE(waitUntil([&] { return monitor.status() == "IDLING"; }));
    // After a GPS loss a slow fix is IDLING at once.
    monitor.onGpsLost();
    EXPECT_EQ(monitor.status(), "UNKNOWN");
    monitor.onPositionUpdated(fix(22, 6, 0.5));
    EXPECT_EQ(monitor.status(), "IDLING");
}

TEST_F(VehicleTest, SpeedFromPositionsAndDistanceCovered)
{
    struct Case {
        const char* name;
        double metres, seconds;
        double kmh;
    } cases[] = {
        {"100 m in 10 s", 100, 10, 36},
        {"same time stamp", 100, 0, 0},
    };
    for (const auto& c : cases) {
        VehicleMonitor m(config);
        m.onPositionUpdated(fix(0, 0, NAN));
        m.onPositionUpdated(fix(c.metres, c.seconds, NAN));
        EXPECT_NEAR(m.speed(), c.kmh, 0.01) << c.name;
    }
    drive();  // 10 m while driving from the priming fix
    EXPECT_NEAR(monitor.distance(), 10, 0.01);
    monitor.onPositionUpdated(fix(10.6, 2, 10));  // under a metre: not added
    monitor.onPositionUpdated(fix(11.2, 3, 10));
    EXPECT_NEAR(monitor.distance(), 10, 0.01);
    monitor.onPositionUpdated(fix(21.2, 4, 10));
    EXPECT_NEAR(monitor.distance(), 20, 0.05);  // the reference went on
}

TEST_F(VehicleTest, IgnitionOffStaysParked)
{
    drive();
    changes.clear();
    monitor.onIgnitionChanged(false);
    for (int i = 0; i < 4; ++i)
        monitor.onPositionUpdated(fix(20 + 10 * i, 2 + i, 10));
    EXPECT_EQ(monitor.status(), "PARKED");
    EXPECT_EQ(changes.count(), 1);
    lotvartest::spin(500);
    EXPECT_EQ(monitor.status(), "PARKED");
}
