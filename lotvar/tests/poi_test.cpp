// Stops: the debounced distance trend and dwell time on a clock the test
// drives, the radii, identity, the text and JSON forms.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>

#include "LotvarTest.h"
#include "Poi.h"
#include "RouteFixture.h"

using routetest::FakeClock;
using routetest::json;

namespace {

QJsonObject qiroObject(const std::string& extra = "")
{
    return json(R"J({"id": 5, "stopId": "s", "stopName": "Central", "stopCode": "c", "sequenceNumber": 3,
                    "geometry": "POINT (13.40 52.52)")J" + extra + "}").object();
}

} // namespace

class PoiTest : public ::testing::Test {
protected:
    lotvartest::SettingsFile settings;
    FakeClock clock;
};

TEST_F(PoiTest, FreshStop)
{
    QiroPoi stop(qiroObject());
    EXPECT_EQ(stop.state(), Poi::Unknown);
    EXPECT_EQ(stop.snapIndex(), -1);
    EXPECT_EQ(stop.elapsedMillis(), 0);
    EXPECT_TRUE(std::isnan(stop.distanceFromVehicle()));
    EXPECT_FALSE(stop.hasApproached() || stop.hasArrived() || stop.hasLeft());
    const QJsonObject object = stop.toJsonValue().toObject();
    EXPECT_EQ(object.value("snapIndex"), QJsonValue(-1));
    EXPECT_EQ(object.value("elapsedMillis"), QJsonValue(0));
    EXPECT_EQ(object.value("stopCode"), QJsonValue("c"));
    // The writer makes the missing distance null, as clients expect.
    const QJsonObject written =
        QJsonDocument::fromJson(QJsonDocument(object).toJson(QJsonDocument::Compact)).object();
    EXPECT_TRUE(written.contains("distanceFromVehicle"));
    EXPECT_TRUE(written.value("distanceFromVehicle").isNull());
    EXPECT_NE(QJsonDocument(object).toJson(QJsonDocument::Compact).indexOf("\"distanceFromVehicle\":null"), -1);
    EXPECT_EQ(stop.toString(), "N/A m (5) Central [stop]");
    EXPECT_EQ(stop.coords(), QGeoCoordinate(52.52, 13.40));
}

TEST_F(PoiTest, ApproachConfirmedAfterTheDebounce)
{
    QiroPoi stop(qiroObject());
    double distance = 100;
    std::vector<Poi::State> states;
    for (int i = 0; i < 7; ++i) {
        stop.setDistanceFromVehicle(distance, 0);
        states.push_back(stop.state());
        distance -= 10;
        clock.advance(1000);
    }
    // Second update proposes Approaching; three seconds later is not more
    // than 3000 ms, four seconds later is.
    const std::vector<Poi::State> expected = {Poi::Unknown, Poi::Unknown, Poi::Unknown, Poi::Unknown,
                                              Poi::Unknown, Poi::Approaching, Poi::Approaching};
    EXPECT_EQ(states, expected);
}

TEST_F(PoiTest, TrendTable)
{
    struct Case {
        std::vector<double> distances;
        Poi::State confirmed;
    };
    const Case cases[] = {
        {{80, 81, 80, 81, 80, 81, 80, 81, 80, 81}, Poi::Unknown},
        {{-20, -30, -40, -50, -60, -70, -80}, Poi::Leaving},
        {{30, -30, -30, -30, -30, -30, -30}, Poi::Stationary},
        {{30, 20, 20, 20, 20, 20, 20}, Poi::Stationary},
    };
    for (const Case& c : cases) {
        QiroPoi stop(qiroObject());
        for (double d : c.distances) {
            stop.setDistanceFromVehicle(d, 0);
            clock.advance(1000);
        }
        EXPECT_EQ(stop.state(), c.confirmed) << c.distances[0] << " " << c.distances[1];
    }
    // One update of another trend restarts the wait.
    QiroPoi stop(qiroObject());
    for (double d : {100.0, 90.0, 80.0, 70.0, 71.0, 60.0, 50.0, 40.0, 30.0}) {
        stop.setDistanceFromVehicle(d, 0);
        clock.advance(1000);
    }
    EXPECT_EQ(stop.state(), Poi::Unknown);
    stop.setDistanceFromVehicle(20, 0);
    EXPECT_EQ(stop.state(), Poi::Approaching);
}

TEST_F(PoiTest, DwellTime)
{
    QiroPoi stop(qiroObject());
    stop.setArrived();
    EXPECT_TRUE(stop.hasApproached() && stop.hasArrived() && !stop.hasLeft());
    clock.advance(5000);
    EXPECT_EQ(stop.toJsonValue().toObject().value("elapsedMillis").toInt(), 5000);
    EXPECT_EQ(stop.elapsedMillis(), 0);
    clock.advance(7000);
    stop.setLeft();
    EXPECT_EQ(stop.elapsedMillis(), 12000);
    clock.advance(9000);
    EXPECT_EQ(stop.toJsonValue().toObject().value("elapsedMillis").toInt(), 12000);
    stop.reset();
    EXPECT_FALSE(stop.hasApproached() || stop.hasArrived() || stop.hasLeft());
    EXPECT_EQ(stop.elapsedMillis(), 12000);

    QiroPoi leftOnly(qiroObject());
    leftOnly.setElapsedMillis(42);
    leftOnly.setLeft();
    EXPECT_TRUE(leftOnly.hasApproached() && leftOnly.hasArrived() && leftOnly.hasLeft());
    EXPECT_EQ(leftOnly.elapsedMillis(), 42);
}

TEST_F(PoiTest, RadiiIdentityAndText)
{
    lotvartest::SettingsFile custom("[location]\ninnerAreaRadius=22\n");
    EXPECT_EQ(QiroPoi(qiroObject(R"(, "innerRadius": 15)")).innerRadius(), 15);
    EXPECT_EQ(QiroPoi(qiroObject()).innerRadius(), 22);
    EXPECT_EQ(QiroPoi(qiroObject()).outerRadius(), 100);
    EXPECT_EQ(QiroPoi(qiroObject(R"(, "innerRadius": 15.5)")).innerRadius(), 0);
    EXPECT_EQ(TramPoi(json(R"J({"outerRadius": 70})J").object()).outerRadius(), 70);

    QJsonObject textId = qiroObject();
    textId.insert("id", "A");
    QJsonObject otherText = qiroObject();
    otherText.insert("id", "B");
    QiroPoi a(textId), b(otherText), five(qiroObject());
    EXPECT_EQ(a.id(), 0);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != five);

    struct Case {
        double distance;
        int offset;
        const char* text;
    };
    for (const Case& c : {Case{12.5, 0, "13 m (5) Central [stop]"}, Case{-12.5, 0, "-12 m (5) Central [stop]"},
                          Case{20.4, 8, "12 m (5) Central [stop]"}, Case{-3.6, 0, "-4 m (5) Central [stop]"}}) {
        five.setDistanceFromVehicle(c.distance, c.offset);
        EXPECT_EQ(five.toString(), c.text);
    }
    five.setDistanceFromVehicle(-20, 5);
    EXPECT_DOUBLE_EQ(five.distanceFromVehicleSigned(), -25);
    EXPECT_DOUBLE_EQ(five.distanceFromVehicle(), 25);
    EXPECT_DOUBLE_EQ(five.actualDistanceFromVehicle(), 20);
    EXPECT_DOUBLE_EQ(five.toJsonValue().toObject().value("distanceFromVehicle").toDouble(), 25);
}

TEST_F(PoiTest, DialectsAndCopies)
{
    TramPoi tram(json(R"J({"id": 8, "name": "Gate", "type": "station", "ordinal": 4,
                          "geometry": "POINT (52.52 13.40)", "destinationTime": "08:00"})J").object());
    EXPECT_EQ(tram.coords(), QGeoCoordinate(52.52, 13.40));
    EXPECT_EQ(tram.sequence(), 4);
    EXPECT_EQ(tram.arrivalTime(), "08:00");
    tram.setArrivalTime("08:05");
    EXPECT_EQ(tram.toJsonValue().toObject().value("destinationTime"), QJsonValue("08:05"));

    QiroPoi qiro(qiroObject());
    qiro.setArrivalTime("08:05");
    EXPECT_EQ(qiro.arrivalTime(), "");
    EXPECT_FALSE(qiro.toJsonValue().toObject().contains("destinationTime"));
    EXPECT_EQ(qiro.sequence(), 3);

    EXPECT_TRUE(QiroPoi(QJsonObject()).toJsonValue().isNull());
    EXPECT_FALSE(QiroPoi(json(R"J({"geometry": "POINT (13.4)"})J").object()).coords().isValid());

    QiroPoi target(json(R"J({"id": 1, "stopName": "Old"})J").object());
    target.setDistanceFromVehicle(50, 0);
    qiro.setSnapIndex(17);
    qiro.setElapsedMillis(900);
    target = qiro;
    EXPECT_EQ(target.name(), "Central");
    EXPECT_EQ(target.snapIndex(), 17);
    EXPECT_EQ(target.elapsedMillis(), 900);
    EXPECT_DOUBLE_EQ(target.distanceFromVehicle(), 50);
}
