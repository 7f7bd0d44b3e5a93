// The route engine on short hand-made replays: set-up, route status, stop
// tracking, dead reckoning, reschedule, offset and stop distances.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>

#include "Configuration.h"
#include "LotvarTest.h"
#include "Route.h"
#include "RouteFixture.h"

using lotvartest::LogRecorder;
using namespace routetest;

namespace {

const double East = 90;

// 2 km due east in 100 m pieces.
RoutePath line(int pieces = 20)
{
    return straightPath(Origin, East, 100, pieces + 1);
}

} // namespace

class RouteTest : public ::testing::Test {
protected:
    explicit RouteTest(const std::string& settingsText = "")
        : settings(settingsText)
    {
    }

    // A route over the document, set up; signals recorded as text.
    std::unique_ptr<Route> load(const QJsonDocument& document, PathMeasure::Mode mode = PathMeasure::Cumulative)
    {
        auto route = std::make_unique<Route>(document, config, nullptr, mode);
        EXPECT_TRUE(route->init());
        Route* r = route.get();
        QObject::connect(r, &Route::approaching, [this](const QJsonValue&, qint32 i) { record("approaching", i); });
        QObject::connect(r, &Route::arrived, [this](const QJsonValue&, qint32 i) { record("arrived", i); });
        QObject::connect(r, &Route::leaving, [this](const QJsonValue&, qint32 i) { record("leaving", i); });
        QObject::connect(r, &Route::locationAccurateChanged, [this] { events.push_back("accurate"); });
        QObject::connect(r, &Route::routeStatusChanged, [this, r] { events.push_back(r->routeStatus().toStdString()); });
        return route;
    }

    void record(const char* name, int index) { events.push_back(std::string(name) + " " + std::to_string(index)); }

    // One fix a second at the point of the path, moving along (or against) it.
    void at(Route& route, double along, double lateral = 0, double direction = East)
    {
        clock.advance(1000);
        stamp = stamp.addSecs(1);
        route.onPositionUpdated(fixAt(alongPath(geometry, along, lateral), direction, stamp));
    }

    // Stands at the point until more than the debounce has passed.
    void stand(Route& route, double along, int seconds = 7)
    {
        for (int i = 0; i < seconds; ++i)
            at(route, along);
    }

    lotvartest::SettingsFile settings;
    Configuration config;
    FakeClock clock;
    RoutePath geometry = line();
    QDateTime stamp = QDateTime::currentDateTimeUtc().addSecs(-3600);
    std::vector<std::string> events;
};

TEST_F(RouteTest, InitFailuresAndStopLines)
{
    struct Case {
        const char* title;
        QJsonDocument document;
        const char* line;
        bool ok;
    };
    QJsonObject noPath = tramRoute(geometry, {{100}}).object();
    noPath.insert("route", QJsonObject{{"id", 1}, {"name", "n"}, {"geometry", ""}});
    const std::vector<Case> cases = {
        {"no backend", json("{}"), "[Route] Can not initialize route without a valid backend", false},
        {"no path", QJsonDocument(noPath), "[Route] Can not initialize route without a valid path", false},
        {"200 m away", tramRoute(geometry, {{100}, {500, 200}}), " - FAILED: Too Far (>200m).", false},
        {"after the 200 m stop", tramRoute(geometry, {{100}, {500, 200}}),
         "[Route] Can not initialize route without valid POIs snap indeces", false},
        {"no stops", tramRoute(geometry, {}), "[Route] Can not initialize route without valid POIs", false},
        {"150 m away", tramRoute(geometry, {{100}, {500, 150}}), " - Too Far (>30m).", true},
        {"simulated", tramRoute(geometry, {{100}}, QJsonObject{{"mode", 1}}),
         "[Route] Creating new simulation file for route : (T1) Test line", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        LogRecorder log;
        Route route(c.document, config);
        EXPECT_EQ(route.init(), c.ok);
        EXPECT_TRUE(log.contains(c.line));
    }
    LogRecorder log;
    Route route(tramRoute(geometry, {{100}, {500, 150}, {1200, -3}}), config);
    ASSERT_TRUE(route.init());
    EXPECT_TRUE(log.contains("info [Route] Snapping 3 POI(s) on Route : Test line"));
    const QJsonArray snaps = route.poiSnap();
    const auto snapOf = [&](double along, double lateral) {
        return CoordOps::snap(route.path(), alongPath(geometry, along, lateral), 0, 0);
    };
    EXPECT_EQ(snaps, (QJsonArray{snapOf(100, 0), snapOf(500, 150), snapOf(1200, -3)}));
    // About 150 m: the nearest path point lies within half a metre along.
    EXPECT_TRUE(log.contains(QString("warning [Route]   [ 2] %1 - 150.").arg(snaps[1].toInt(), 5).toStdString()));
    EXPECT_TRUE(log.contains("m - (2) Stop 2 [stop] - Too Far (>30m)."));
    EXPECT_TRUE(log.contains(
        QString("info [Route]   [ 3] %1 - 3.00m - (3) Stop 3 [stop]").arg(snaps[2].toInt(), 5).toStdString()));
    EXPECT_EQ(route.routeStatus(), "PENDING");
    EXPECT_NEAR(route.routeJsonValue().toObject().value("distanceOnRoute").toDouble(), 0, 0);
    EXPECT_EQ(route.id(), "T1");
    EXPECT_EQ(route.toString(), "(T1) Test line");

    // Stops listed against the path order: each search starts after the previous stop.
    Route reversed(tramRoute(geometry, {{900}, {880}}), config);
    ASSERT_TRUE(reversed.init());
    EXPECT_EQ(reversed.poiSnap()[1].toInt(), reversed.poiSnap()[0].toInt() + 1);
    Route behind(tramRoute(geometry, {{900}, {300}}), config);
    EXPECT_FALSE(behind.init());
}

TEST_F(RouteTest, PendingSnapsTheFirstHalfAndRetriesFarFixes)
{
    auto route = load(tramRoute(geometry, {{100}, {600}, {1500}}));
    LogRecorder log;
    at(*route, 300, 120);
    const int size = route->path().size();
    const int index = CoordOps::snap(route->path(), alongPath(geometry, 300), 0, 0);
    EXPECT_TRUE(log.contains(QString("warning [Route] Snap index, between (0-%1), is incorrect : %2 (120.00m, 0.0deg)")
                                 .arg(size / 2)
                                 .arg(index)
                                 .toStdString()));
    EXPECT_TRUE(log.contains(QString("warning [Route] Snapped again, for entire trip (0-%1) : %2 (120.00m, 0.0deg)")
                                 .arg(size)
                                 .arg(index)
                                 .toStdString()));
    EXPECT_EQ(route->routeStatus(), "PENDING");

    stand(*route, 100);
    EXPECT_EQ(route->routeStatus(), "ON_ROUTE");
    log.clear();
    at(*route, 130, 120);
    EXPECT_FALSE(log.contains("Snap index, between"));
    EXPECT_EQ(route->routeStatus(), "ON_ROUTE");
}

TEST_F(RouteTest, DeviationAndOffRouteThresholds)
{
    struct Case {
        double lateral;
        const char* status;
    };
    const Case cases[] = {{249.999, "ON_ROUTE"}, {250.5, "DEVIATION"}, {499.999, "DEVIATION"}, {500.5, "OFF_ROUTE"}};
    auto route = load(tramRoute(geometry, {{100}, {600}, {1500}}));
    stand(*route, 100);
    ASSERT_EQ(route->routeStatus(), "ON_ROUTE");
    ASSERT_TRUE(route->locationAccurate());
    for (const Case& c : cases) {
        // Across from a path point, so that the snap distance is the offset.
        at(*route, 100, c.lateral);
        EXPECT_EQ(route->routeStatus(), c.status) << c.lateral;
    }
    EXPECT_FALSE(route->locationAccurate());
    EXPECT_EQ(route->lastSnapIndex(), -1);
    EXPECT_FALSE(route->findPoi(0)->hasArrived());
    EXPECT_EQ(events.back(), "OFF_ROUTE");
    EXPECT_EQ(events[events.size() - 2], "accurate");
}

TEST_F(RouteTest, ProgressRounding)
{
    const RoutePath km = straightPath(Origin, East, 1000, 2);
    geometry = km;
    auto route = load(tramRoute(km, {{5}, {500}}));
    stand(*route, 5);
    at(*route, 996);
    EXPECT_EQ(route->getProgress(), 100);
    at(*route, 994);
    EXPECT_EQ(route->getProgress(), 99);

    const RoutePath tiny = straightPath(Origin, East, 0.8, 2);
    Route shortRoute(tramRoute(tiny, {{0}}), config);
    ASSERT_TRUE(shortRoute.init());
    shortRoute.onPositionUpdated(fixAt(tiny[1], East, stamp));
    EXPECT_EQ(shortRoute.getProgress(), 0);
}

class DirectionTest : public RouteTest {
protected:
    DirectionTest()
        : RouteTest("[location]\noppositeDirectionIntervalSec=0.2\nforwardDirectionIntervalSec=0.2\n")
    {
    }
};

TEST_F(DirectionTest, WrongWayTimers)
{
    auto route = load(tramRoute(geometry, {{100}, {600}, {1500}}));
    LogRecorder log;
    // The first fix has no previous position: it never starts the timer.
    at(*route, 400, 0, East + 170);
    EXPECT_FALSE(log.contains("opposite direction"));
    stand(*route, 100);
    ASSERT_EQ(route->routeStatus(), "ON_ROUTE");

    double along = 100;
    for (int i = 0; i < 3; ++i)
        at(*route, along -= 3, 0, East + 170);
    // The path's course wanders by a little under a thousandth of a degree.
    EXPECT_EQ(log.count("warning [Route] Vehicle is moving in opposite direction (>160 degrees) : 1"), 3u);
    EXPECT_EQ(route->routeStatus(), "ON_ROUTE");
    ASSERT_TRUE(lotvartest::waitUntil([&] { return route->routeStatus() == "OFF_ROUTE"; }, 20000));
    EXPECT_TRUE(log.contains("warning [Route] Vehicle is moving in the opposite direction for > 0.2 sec."));

    at(*route, along -= 3, 0, East + 120);
    EXPECT_TRUE(log.contains("warning [Route] Vehicle is moving in correct direction (<160 degrees) : 1"));
    EXPECT_EQ(route->routeStatus(), "OFF_ROUTE");
    ASSERT_TRUE(lotvartest::waitUntil([&] { return route->routeStatus() == "ON_ROUTE"; }, 20000));
    EXPECT_TRUE(log.contains("Vehicle is moving in the correct direction for > 0.2 sec."));

    // Confirmed wrong way again, then standing still pointing backwards.
    for (int i = 0; i < 2; ++i)
        at(*route, along -= 3, 0, East + 170);
    ASSERT_TRUE(lotvartest::waitUntil([&] { return route->routeStatus() == "OFF_ROUTE"; }, 20000));
    at(*route, along, 0, East + 170);
    EXPECT_EQ(route->routeStatus(), "ON_ROUTE");
}

TEST_F(RouteTest, ArrivalAtTheStartingStop)
{
    auto route = load(tramRoute(geometry, {{100}, {600}}));
    at(*route, 100);
    at(*route, 100);
    at(*route, 100);
    at(*route, 100);
    at(*route, 100);
    EXPECT_TRUE(events.empty());
    at(*route, 100);
    EXPECT_EQ(events, (std::vector<std::string>{"accurate", "arrived 0"}));
    EXPECT_EQ(route->routeStatus(), "PENDING");
    at(*route, 100);
    EXPECT_EQ(route->routeStatus(), "ON_ROUTE");
    EXPECT_EQ(route->state().curr, 0);
    EXPECT_EQ(route->state().next, 1);
    EXPECT_EQ(route->state().prev, -1);
    EXPECT_TRUE(route->firstStopReached());
}

TEST_F(RouteTest, CalibrationWhileLeavingTheThirdStop)
{
    auto route = load(tramRoute(geometry, {{100}, {300}, {500}, {900}}));
    for (double along = 535; along <= 560; along += 5)
        at(*route, along);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "accurate");
    EXPECT_EQ(events[1], "leaving 2");
    EXPECT_EQ(route->state().prev, 2);
    EXPECT_EQ(route->state().next, 3);
    EXPECT_EQ(route->state().curr, -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(route->findPoi(i)->hasLeft()) << i;
    EXPECT_FALSE(route->findPoi(3)->hasApproached());
}

TEST_F(RouteTest, NoStopNearby)
{
    auto route = load(tramRoute(geometry, {{1500}, {1900}}));
    LogRecorder log;
    at(*route, 100);
    EXPECT_TRUE(log.contains("warning [Route] Calibrating Position. No POI found within 200 meters"));
    EXPECT_TRUE(events.empty());
}

TEST_F(RouteTest, TrackingRadii)
{
    auto route = load(tramRoute(geometry, {{100}, {600}, {1000, 0, "stop", QJsonObject{{"innerRadius", 15}}}}));
    stand(*route, 100);
    ASSERT_EQ(route->state().curr, 0);
    const RoutePath& path = route->path();
    const int stop1 = route->findPoi(1)->snapIndex();
    // The path points whose distance to stop 1 rounds to 101 and to 100.
    int at101 = -1, at100 = -1;
    for (int i = stop1 - 120; i < stop1; ++i) {
        const long d = std::lround(CoordOps::distance(path, i, stop1));
        if (d == 101 && at101 < 0)
            at101 = i;
        if (d == 100 && at100 < 0)
            at100 = i;
    }
    ASSERT_GE(at101, 0);
    ASSERT_GE(at100, 0);
    const auto atIndex = [&](int index) {
        clock.advance(1000);
        stamp = stamp.addSecs(1);
        route->onPositionUpdated(fixAt(path[index], East, stamp));
    };
    events.clear();
    atIndex(at101);
    EXPECT_TRUE(events.empty() || events.back() != "approaching 1");
    const size_t before = std::count(events.begin(), events.end(), "approaching 1");
    EXPECT_EQ(before, 0u);
    atIndex(at100);
    EXPECT_EQ(std::count(events.begin(), events.end(), "approaching 1"), 1);

    // Stop 2 arrives at its own inner radius of 15 m, not at 30 m.
    events.clear();
    LogRecorder log;
    at(*route, 800);
    at(*route, 970);
    at(*route, 984);
    EXPECT_EQ(std::count(events.begin(), events.end(), "approaching 2"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "arrived 2"), 0);
    at(*route, 986);
    EXPECT_EQ(events.back(), "arrived 2");
    EXPECT_TRUE(log.contains(
        "warning [Route] Event : ARRIVED     |   2 | (3) Stop 3 [stop]                                  | Dist:  14m | "
        "Radius:  15m | Err:   1m"));
}

TEST_F(RouteTest, DepartureWaitsForTheConfirmedTrend)
{
    auto route = load(tramRoute(geometry, {{100}, {600}}));
    stand(*route, 100);
    ASSERT_EQ(route->state().curr, 0);
    events.clear();
    at(*route, 115);
    at(*route, 140);
    at(*route, 140);
    at(*route, 140);
    at(*route, 140);
    EXPECT_TRUE(events.empty());
    for (double along = 150; along < 200; along += 10)
        at(*route, along);
    EXPECT_EQ(events, (std::vector<std::string>{"leaving 0"}));
    EXPECT_EQ(route->state().prev, 0);
}

TEST_F(RouteTest, EventsComeAgainAfterOffRoute)
{
    LogRecorder log;
    auto route = load(tramRoute(geometry, {{100}, {600}}));
    // An arrival noticed 12 m inside the 30 m radius: the line is critical.
    at(*route, 82);
    at(*route, 84);
    at(*route, 86);
    at(*route, 88);
    at(*route, 88);
    EXPECT_TRUE(events.empty());
    at(*route, 88);
    at(*route, 88);
    at(*route, 88);
    at(*route, 88);
    ASSERT_EQ(route->state().curr, 0);
    EXPECT_TRUE(log.contains("critical [Route] Event : ARRIVED     |   0 | (1) Stop 1 [stop]"));
    EXPECT_TRUE(log.contains("| Radius:  30m | Err:  18m *"));
    at(*route, 100, 600);
    ASSERT_EQ(route->routeStatus(), "OFF_ROUTE");
    events.clear();
    stand(*route, 100, 6);
    EXPECT_EQ(std::count(events.begin(), events.end(), "arrived 0"), 1);
}

TEST_F(RouteTest, DeadReckoningByOdometer)
{
    auto route = load(tramRoute(geometry, {{100}, {600}, {900}}));
    LogRecorder log;
    route->onOdometer(0);
    route->onOdometer(1200);
    EXPECT_FALSE(route->deadReckoning());
    stand(*route, 100);
    for (double along = 110; along <= 470; along += 10)
        at(*route, along);
    const int lost = route->lastSnapIndex();
    ASSERT_GT(lost, 0);
    events.clear();
    route->onLostGpsSignal();
    EXPECT_TRUE(route->deadReckoning());
    EXPECT_TRUE(log.contains("warning [Route] Enabled Dead Reckoning (using odometer)"));
    route->onOdometer(10000);
    EXPECT_TRUE(log.contains("Odometer received : Last: 1200 m | New: 10000 m | Distance: 8800 m"));
    // That jump carried the vehicle to the end; start again from a fresh fix.
    at(*route, 470);
    route->onLostGpsSignal();
    const int from = route->lastSnapIndex();
    route->onOdometer(10120);
    const int expected = CoordOps::findIndexAtDistance(route->path(), from, 120);
    EXPECT_TRUE(log.contains(QString("Odometer received : Last: 10000 m | New: 10120 m | Distance: 120 m | Snap: %1")
                                 .arg(expected)
                                 .toStdString()));
    EXPECT_EQ(route->lastSnapIndex(), expected);
    EXPECT_EQ(std::count(events.begin(), events.end(), "approaching 1"), 1);

    log.clear();
    route->onOdometer(10000);
    EXPECT_TRUE(log.contains("critical [Route] Invalid Odometer received : Last: 10120 m | New: 10000 m | Distance: -120 m"));
    EXPECT_FALSE(log.contains("info [Route] Odometer received : Last: 10120"));
    EXPECT_EQ(route->lastSnapIndex(), expected);
}

TEST_F(RouteTest, SignalLostBeforeAnySnapAndTheWatchdog)
{
    auto route = load(tramRoute(geometry, {{100}, {600}}));
    LogRecorder log;
    route->onLostGpsSignal();
    EXPECT_TRUE(log.contains("Signal lost, cannot revert to dead reckoning until a valid fix is received"));
    EXPECT_FALSE(route->deadReckoning());
    route->onOdometer(500);
    route->onOdometer(520);
    EXPECT_TRUE(route->deadReckoning());
    EXPECT_FALSE(log.contains("Odometer received"));
    ASSERT_TRUE(lotvartest::waitUntil([&] { return !route->deadReckoning(); }, 10000));
    EXPECT_TRUE(log.contains("warning [Route] Dead reckoning failed, waiting for input"));
    EXPECT_TRUE(log.contains("warning [Route] Disabled Dead Reckoning"));
}

TEST_F(RouteTest, RescheduleOffsetAndStopDistances)
{
    auto tram = load(tramRoute(geometry, {{100}, {300, 0, "junction"}, {600}}));
    LogRecorder log;
    tram->reschedule(QJsonDocument(QJsonArray{QJsonObject{{"id", 3}, {"arrivalTime", "12:05"}},
                                              QJsonObject{{"id", 9}, {"arrivalTime", "13:00"}}}));
    EXPECT_EQ(tram->findPoiById(3)->toJsonValue().toObject().value("destinationTime"), QJsonValue("12:05"));
    EXPECT_TRUE(log.contains("info [Route] 12:05 | (3) Stop 3 [stop]"));
    EXPECT_FALSE(log.contains("13:00"));

    // Stops before their first distance have none to list.
    EXPECT_TRUE(tram->stationDistances()[0].toObject().value("distance").isNull());
    log.clear();
    tram->setGpsOffset(0);
    EXPECT_FALSE(log.contains("GPS Position Offset changed"));
    tram->setGpsOffset(5);
    EXPECT_TRUE(log.contains("info [Route] GPS Position Offset changed : 5m"));
    tram->setGpsOffset(0);
    // 35.5 m past stop 1: listed at -36; the junction is not listed.
    const RoutePath& path = tram->path();
    const int s0 = tram->findPoi(0)->snapIndex();
    int idx = s0;
    while (CoordOps::distance(path, s0, idx) < 35.5 - 0.5)
        ++idx;
    tram->findPoi(0)->setDistanceFromVehicle(-35.5, 0);
    const QJsonArray list = tram->stationDistances();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject().value("distance").toInt(), -36);
    EXPECT_EQ(list[0].toObject().value("name"), QJsonValue("Stop 1"));
    EXPECT_EQ(list[1].toObject().value("arrivalTime"), QJsonValue("12:05"));
    EXPECT_EQ(list[1].toObject().value("id"), QJsonValue(3));

    // A Qiro route keeps no arrival times.
    QJsonObject qiro = json(R"J({"routeId": 4, "tripData": {}, "route": {"destination": "d", "id": 4, "route": "Q",
        "length": 1, "geometry": "LINESTRING (13.4 52.5, 13.401 52.5)",
        "stops": [{"id": 3, "stopId": 1, "stopName": "A", "stopCode": 1, "sequenceNumber": 1,
                   "geometry": "POINT (13.4 52.5)"}]}})J").object();
    auto route = load(QJsonDocument(qiro));
    route->reschedule(QJsonDocument(QJsonArray{QJsonObject{{"id", 3}, {"arrivalTime", "12:05"}}}));
    EXPECT_EQ(route->stationDistances()[0].toObject().value("arrivalTime"), QJsonValue(""));
}

TEST_F(RouteTest, OnePointPathMakesNoPrediction)
{
    QJsonObject doc = json(R"J({"mode": 0, "route": {"id": 1, "name": "p", "geometry": "LINESTRING (52.5 13.4)"},
        "pois": [{"id": 1, "name": "a", "type": "stop", "ordinal": 1, "geometry": "POINT (52.5 13.4)"}]})J").object();
    auto point = load(QJsonDocument(doc));
    ASSERT_EQ(point->path().size(), 1);
    at(*point, 0);
    ASSERT_EQ(point->lastSnapIndex(), 0);
    LogRecorder log;
    point->onLostGpsSignal();
    point->onOdometer(100);
    point->onOdometer(150);
    EXPECT_TRUE(log.contains("Odometer received : Last: 100 m | New: 150 m | Distance: 50 m | Snap: 0"));
    EXPECT_FALSE(log.contains("SNAP : "));
}

class UnusableIntervalTest : public RouteTest {
protected:
    UnusableIntervalTest()
        : RouteTest("[location]\noppositeDirectionIntervalSec=1e20\nforwardDirectionIntervalSec=nan\n")
    {
    }
};

// Interval settings no timer can hold fall back to the built-in 30 s,
// naming the key.
TEST_F(UnusableIntervalTest, DirectionIntervalsATimerCannotHoldAreTheDefault)
{
    LogRecorder log;
    auto route = load(tramRoute(geometry, {{100}, {600}}));
    // Named by the settings file's check when it reads the file, else by the route.
    EXPECT_TRUE(log.contains("Setting location/oppositeDirectionIntervalSec of the settings file refused")
                || log.contains("warning [Route] location/oppositeDirectionIntervalSec is not a number of seconds "
                                "from 0 to 2147483 : 1e20 (30 used)"));
    EXPECT_TRUE(log.contains("Setting location/forwardDirectionIntervalSec of the settings file refused")
                || log.contains("warning [Route] location/forwardDirectionIntervalSec is not a number of seconds "
                                "from 0 to 2147483 : nan (30 used)"));
}

// A numeric route id beyond the 64-bit integers is written as it is, not cut.
TEST_F(RouteTest, ANumericIdBeyondTheIntegersIsWrittenAsItIs)
{
    QJsonObject document = tramRoute(geometry, {{100}, {600}}).object();
    for (const auto& [id, text] : {std::pair<double, const char*>{1e20, "1e+20"}, {-42, "-42"}, {7.9, "7"}}) {
        QJsonObject route = document.value("route").toObject();
        route["id"] = id;
        document["route"] = route;
        EXPECT_EQ(load(QJsonDocument(document))->id().toStdString(), text);
    }
}
