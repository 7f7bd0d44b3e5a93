// The generator's routes and the committed sample route: both dialects pass
// the factory and give the same stops, lying on the path at the generator's
// distances.
#include <QJsonArray>

#include <gtest/gtest.h>

#include <memory>

#include "BackendFactory.h"
#include "CoordOps.h"
#include "LotvarTest.h"
#include "Poi.h"
#include "RouteFixture.h"

using namespace routetest;

namespace {

void expectStopsAtDistances(const QJsonDocument& qiroDoc, const QJsonDocument& tramDoc, const QJsonObject& description)
{
    BackendFactory factory;
    std::unique_ptr<Backend> qiro(factory.create(qiroDoc));
    std::unique_ptr<Backend> tram(factory.create(tramDoc));
    ASSERT_TRUE(qiro && tram);
    EXPECT_EQ(qiro->type(), Backend::Qiro);
    EXPECT_EQ(tram->type(), Backend::Tram);
    const RoutePath path = qiro->getPath();
    ASSERT_EQ(path, tram->getPath());
    EXPECT_NEAR(CoordOps::distance(path, 0, path.size() - 1), description.value("length").toDouble(), 0.01);

    QVector<Poi*> qiroStops, tramStops;
    qiro->getPoi(qiroStops);
    tram->getPoi(tramStops);
    const QJsonArray expected = description.value("stops").toArray();
    ASSERT_EQ(qiroStops.size(), expected.size());
    ASSERT_EQ(tramStops.size(), expected.size());
    const RoutePath dense = CoordOps::linearInterpolation(path, 1);
    for (int i = 0; i < expected.size(); ++i) {
        const QJsonObject stop = expected[i].toObject();
        EXPECT_EQ(qiroStops[i]->id(), stop.value("id").toInt());
        EXPECT_EQ(*qiroStops[i], *tramStops[i]);
        EXPECT_EQ(qiroStops[i]->name(), tramStops[i]->name());
        EXPECT_EQ(qiroStops[i]->coords(), tramStops[i]->coords());
        // On a metre-densified path the stop snaps within a metre of its
        // distance along the route.
        const int index = CoordOps::snap(dense, qiroStops[i]->coords(), 0, 0);
        EXPECT_NEAR(CoordOps::distanceInPath(dense, index), stop.value("distance").toDouble(), 1.0) << i;
        EXPECT_LT(qiroStops[i]->coords().distanceTo(dense[index]), 0.8);
    }
    qDeleteAll(qiroStops);
    qDeleteAll(tramStops);
}

} // namespace

TEST(SampleRoute, GeneratedRouteInBothDialects)
{
    lotvartest::SettingsFile settings;
    auto route = generateRoute("--length 1500 --stops 4 --spacing 60 --bend 40 --id G1");
    expectStopsAtDistances(route->qiro, route->tram, route->description);
}

TEST(SampleRoute, CommittedSampleRoute)
{
    lotvartest::SettingsFile settings;
    const std::string dir = sourceDir() + "/lotvar/samples/sample-5k/";
    const QJsonObject description = readJson(dir + "route.json").object();
    EXPECT_EQ(description.value("stops").toArray().size(), 10);
    EXPECT_NEAR(description.value("length").toDouble(), 5000, 1);
    expectStopsAtDistances(readJson(dir + "qiro.json"), readJson(dir + "tram.json"), description);
}
