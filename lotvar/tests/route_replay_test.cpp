// Whole trips laid out and driven by the generator (sim/route/make_route.py)
// and replayed fix by fix into the route engine, on the test's own clock.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "Configuration.h"
#include "LotvarTest.h"
#include "Route.h"
#include "RouteFixture.h"

using namespace routetest;

namespace {

// What one route made of a replay, step by step.
struct Trace {
    std::vector<std::string> events;
    std::vector<std::string> steps;

    void watch(Route& route)
    {
        QObject::connect(&route, &Route::approaching, [this](const QJsonValue&, qint32 i) { add("approaching", i); });
        QObject::connect(&route, &Route::arrived, [this](const QJsonValue&, qint32 i) { add("arrived", i); });
        QObject::connect(&route, &Route::leaving, [this](const QJsonValue&, qint32 i) { add("leaving", i); });
        QObject::connect(&route, &Route::routeStatusChanged, [this, &route] {
            events.push_back(route.routeStatus().toStdString());
        });
    }
    void add(const char* name, int index) { events.push_back(std::string(name) + " " + std::to_string(index)); }
    // The state after one input, distances to the micrometre.
    void step(const Route& route)
    {
        const Route::State& s = route.state();
        QString text = QString("%1 %2 %3 %4 %5 %6 %7 %8")
                           .arg(route.routeStatus())
                           .arg(route.lastSnapIndex())
                           .arg(s.prev)
                           .arg(s.curr)
                           .arg(s.next)
                           .arg(s.ahead)
                           .arg(std::llround(route.getDistanceOnRoute() * 1e6))
                           .arg(route.getProgress());
        for (const Poi* poi : route.getPois())
            text += QString(" %1").arg(std::isnan(poi->distanceFromVehicleSigned())
                                           ? QString("nan")
                                           : QString::number(std::llround(poi->distanceFromVehicleSigned() * 1e6)));
        steps.push_back(text.toStdString());
    }
};

// Feeds the generator's drive into every route: one fix (or, while the
// signal is lost, only the odometer) a second.
void replay(const QJsonArray& fixes, FakeClock& clock, const std::vector<std::pair<Route*, Trace*>>& routes)
{
    // Thousands of fixes log tens of thousands of lines: not read here.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    bool lost = false;
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-fixes.size() - 10);
    for (const QJsonValue value : fixes) {
        const QJsonObject f = value.toObject();
        clock.advance(1000);
        const QGeoPositionInfo fix = fixAt(QGeoCoordinate(f.value("lat").toDouble(), f.value("lon").toDouble()),
                                           f.value("course").toDouble(), start.addSecs(f.value("t").toInt()),
                                           f.value("speed").toDouble());
        const bool nowLost = f.value("lost").toBool();
        for (auto [route, trace] : routes) {
            if (nowLost && !lost)
                route->onLostGpsSignal();
            route->onOdometer(quint32(f.value("odometer").toInt()));
            if (!nowLost)
                route->onPositionUpdated(fix);
            trace->step(*route);
        }
        lost = nowLost;
    }
    qInstallMessageHandler(previous);
}

} // namespace

class RouteReplay : public ::testing::Test {
protected:
    lotvartest::SettingsFile settings;
    Configuration config;
    FakeClock clock;
};

TEST_F(RouteReplay, ThirtyStopTripGivesEveryEventInOrder)
{
    auto generated = generateRoute("--length 9000 --stops 30 --margin 150 --drive --dwell 8 --knots 24 --bend 30 --mode 0");
    const QJsonObject drive = readJson(generated->dir.file("drive.json")).object();
    Route route(generated->tram, config);
    ASSERT_TRUE(route.init());
    Trace trace;
    trace.watch(route);
    replay(drive.value("fixes").toArray(), clock, {{&route, &trace}});

    std::vector<std::string> expected;
    bool first = true;
    for (const QJsonValue e : drive.value("events").toArray()) {
        const QJsonArray pair = e.toArray();
        expected.push_back(pair[0].toString().toStdString() + " " + std::to_string(pair[1].toInt()));
        // The status turns on route at the fix after the first arrival.
        if (first && pair[0].toString() == "arrived") {
            expected.push_back("ON_ROUTE");
            first = false;
        }
    }
    ASSERT_EQ(expected.size(), 91u);
    EXPECT_EQ(trace.events, expected);
    EXPECT_EQ(route.getProgress(), 100);
    for (const Poi* poi : route.getPois())
        EXPECT_GT(poi->elapsedMillis(), 8000 - 1000) << poi->toString().toStdString();
}

TEST_F(RouteReplay, LiteralAndCumulativeFormsAgree)
{
    auto generated = generateRoute(
        "--length 1800 --stops 6 --margin 120 --drive --mixed --noise 2 --dwell 1550 --knots 20 --bend 35 --mode 0");
    const QJsonArray fixes = readJson(generated->dir.file("drive.json")).object().value("fixes").toArray();
    ASSERT_GE(fixes.size(), 10000);
    Route literal(generated->qiro, config, nullptr, PathMeasure::Literal);
    Route cumulative(generated->qiro, config, nullptr, PathMeasure::Cumulative);
    ASSERT_TRUE(literal.init());
    ASSERT_TRUE(cumulative.init());
    Trace a, b;
    a.watch(literal);
    b.watch(cumulative);
    replay(fixes, clock, {{&literal, &a}, {&cumulative, &b}});

    EXPECT_EQ(a.events, b.events);
    ASSERT_EQ(a.steps.size(), b.steps.size());
    for (size_t i = 0; i < a.steps.size(); ++i)
        ASSERT_EQ(a.steps[i], b.steps[i]) << "input " << i;
    // The replay went through every status and dead reckoning.
    for (const char* status : {"ON_ROUTE", "DEVIATION", "OFF_ROUTE"})
        EXPECT_NE(std::find(a.events.begin(), a.events.end(), status), a.events.end()) << status;
    EXPECT_GE(std::count_if(a.events.begin(), a.events.end(),
                            [](const std::string& e) { return e.rfind("arrived", 0) == 0; }),
              6);
}
