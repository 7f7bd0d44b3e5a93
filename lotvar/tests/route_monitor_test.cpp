// The route monitor on a hand-made route: one notification per fix, the
// calibration, the trip begin once, events in place of the status, the
// trip end, and whether arrival estimates are held back.
#include <gtest/gtest.h>

#include <malloc.h>

#include "Configuration.h"
#include "LotvarTest.h"
#include "ProcessCost.h"
#include "RouteFixture.h"
#include "location/RouteMonitor.h"
#include "route/Poi.h"
#include "route/Route.h"

using namespace routetest;

namespace {

const double East = 90;

class RouteMonitorTest : public ::testing::Test {
protected:
    explicit RouteMonitorTest(const std::string& text = "") : settings(text)
    {
        QObject::connect(&monitor, &RouteMonitor::statusUpdated,
                         [this](const QString& status, const QString& route, const QJsonObject& telemetry, Poi* curr,
                                Poi*, Poi*) {
                             std::string note = status.toStdString() + ' ' + route.toStdString();
                             if (curr)
                                 note.append(1, ' ').append(curr->name().toStdString());
                             notes.push_back(note);
                             lastTelemetry = telemetry;
                         });
    }

    void startRoute()
    {
        route = std::make_unique<Route>(tramRoute(geometry, {{300}, {800}}), config);
        ASSERT_TRUE(route->init());
        monitor.onRouteStarted(route.get());
    }

    // One fix a second at the point along the path.
    void at(double along, double direction = East)
    {
        clock.advance(1000);
        stamp = stamp.addSecs(1);
        monitor.onPositionUpdated(fixAt(alongPath(geometry, along), direction, stamp, 10));
    }

    lotvartest::SettingsFile settings;
    Configuration config;
    FakeClock clock;
    RoutePath geometry = straightPath(Origin, East, 100, 21);
    QDateTime stamp = QDateTime::currentDateTimeUtc().addSecs(-3600);
    RouteMonitor monitor{config};
    std::unique_ptr<Route> route;
    std::vector<std::string> notes;
    QJsonObject lastTelemetry;
};

class RouteMonitorNoLimit : public RouteMonitorTest {
protected:
    RouteMonitorNoLimit() : RouteMonitorTest("[location]\nblockEtaCalcMeters=0\n") {}
};

} // namespace

TEST_F(RouteMonitorTest, WithoutARouteEveryFixIsNoRoute)
{
    at(0);
    at(10, NAN);
    EXPECT_EQ(notes, (std::vector<std::string>{"NO_ROUTE INACTIVE", "NO_ROUTE INACTIVE"}));
    EXPECT_TRUE(monitor.blockEtaCalc());
    // A fix without direction has none: null, not the earlier fix's.
    EXPECT_EQ(lastTelemetry.value("direction"), QJsonValue());
    EXPECT_TRUE(lastTelemetry.contains("direction"));
    EXPECT_EQ(lastTelemetry.value("speed"), "10.000000");
    EXPECT_TRUE(lastTelemetry.contains("lat"));
}

// A receiver holds each fix's telemetry until the next (as the location
// half does): over a day of fixes the monitor's heap stays flat. (Qt's JSON
// object changed in place while a copy was held kept every text it
// replaced, some 100 bytes a fix.)
TEST_F(RouteMonitorTest, ItsHeapStaysFlatOverADayOfFixes)
{
    if (!testsupport::kPeaksAreMeaningful)
        GTEST_SKIP() << "the thread checker's own memory grows with every allocation";
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const auto drive = [&](int fixes) {
        for (int n = 0; n < fixes; ++n) {
            at(n % 2000);
            notes.clear();
        }
    };
    drive(2000);
    const auto before = static_cast<long long>(mallinfo2().uordblks);
    drive(86400);
    const long long grown = static_cast<long long>(mallinfo2().uordblks) - before;
    qInstallMessageHandler(previous);
    EXPECT_LT(grown, 64 * 1024) << grown << " bytes over a day of fixes, one a second";
    EXPECT_TRUE(lastTelemetry.contains("lat"));
}

TEST_F(RouteMonitorTest, TripBeginsOnceThenStatusesEventsAndEnd)
{
    startRoute();
    // Far off the path: calibrating.
    clock.advance(1000);
    stamp = stamp.addSecs(1);
    monitor.onPositionUpdated(fixAt(alongPath(geometry, 50, 400), East, stamp, 10));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "CALIBRATING PENDING");
    notes.clear();
    for (double along = 100; along <= 560; along += 10)
        at(along);
    for (int i = 0; i < 8; ++i)
        at(300);
    int begins = 0, arrivals = 0, departures = 0;
    for (const auto& n : notes) {
        begins += n.rfind("TRIP_BEGIN", 0) == 0;
        arrivals += n.rfind("ARRIVAL", 0) == 0;
        departures += n.rfind("DEPARTURE", 0) == 0;
    }
    EXPECT_EQ(begins, 1) << ::testing::PrintToString(notes);
    EXPECT_GE(arrivals + departures, 1) << ::testing::PrintToString(notes);
    // One notification per fix.
    EXPECT_EQ(notes.size(), 47u + 8u);
    notes.clear();
    monitor.onRouteEnded();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("TRIP_END", 0), 0u);
    EXPECT_EQ(monitor.routeStatus(), "INACTIVE");
    notes.clear();
    at(10);
    EXPECT_EQ(notes, std::vector<std::string>{"NO_ROUTE INACTIVE"});
    EXPECT_FALSE(lastTelemetry.contains("snapLat"));
}

TEST_F(RouteMonitorTest, EstimatesHeldUntilPastTheFirstStopByTheLimit)
{
    startRoute();
    for (double along = 200; along <= 350; along += 10)
        at(along);
    EXPECT_TRUE(monitor.blockEtaCalc());  // 50 m past
    for (double along = 360; along <= 450; along += 10)
        at(along);
    EXPECT_FALSE(monitor.blockEtaCalc());  // 150 m past
}

TEST_F(RouteMonitorNoLimit, EstimatesFreeOnceTheStopIsBehind)
{
    startRoute();
    for (double along = 200; along <= 320; along += 10)
        at(along);
    EXPECT_FALSE(monitor.blockEtaCalc());
}
