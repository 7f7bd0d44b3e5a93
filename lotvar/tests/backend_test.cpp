// Route documents: dialect detection with its log lines, and what the two
// backends read from their documents.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "BackendFactory.h"
#include "LotvarTest.h"
#include "Poi.h"
#include "RouteFixture.h"

using lotvartest::LogRecorder;
using routetest::json;

namespace {

const char* const QiroDoc = R"J({"routeId": 7, "tripData": {"t": 1},
  "route": {"destination": "D", "id": 3, "route": "Line 4", "length": 10, "variant": "A",
            "geometry": "LINESTRING (13.40 52.52, 13.41 52.53)",
            "stops": [{"id": 1, "stopId": "a", "stopName": "One", "stopCode": "c",
                       "sequenceNumber": 1, "geometry": "POINT (13.40 52.52)"}]}})J";

const char* const TramDoc = R"J({"mode": 0,
  "route": {"id": "T9", "name": "Tram 9", "geometry": "LINESTRING (13.40 52.52, 13.41 52.53)"},
  "pois": [{"id": 1, "name": "One", "type": "stop", "ordinal": 1, "geometry": "POINT (13.40 52.52)"}]})J";

// Lines the factory logged, without the recorder's level word for info.
std::vector<std::string> factoryLines(const LogRecorder& log)
{
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.find("[BackendFactory] ") != std::string::npos)
            out.push_back(line.rfind("info ", 0) == 0 ? line.substr(5) : line);
    return out;
}

QJsonDocument withRoute(const char* base, const std::function<void(QJsonObject& top, QJsonObject& route)>& edit)
{
    QJsonObject top = json(base).object();
    QJsonObject route = top.value("route").toObject();
    edit(top, route);
    top.insert("route", route);
    return QJsonDocument(top);
}

QJsonDocument withStop(const char* base, const QJsonArray& stops)
{
    return withRoute(base, [&](QJsonObject& top, QJsonObject& route) {
        if (top.contains("pois"))
            top.insert("pois", stops);
        else
            route.insert("stops", stops);
    });
}

QJsonObject qiroStop(const std::vector<const char*>& drop, const char* geometry = "POINT (13.40 52.52)")
{
    QJsonObject stop = json(R"J({"id": 1, "stopId": "a", "stopName": "One", "stopCode": "c", "sequenceNumber": 1})J").object();
    stop.insert("geometry", geometry);
    for (const char* key : drop)
        stop.remove(key);
    return stop;
}

struct FactoryCase {
    std::string title;
    QJsonDocument document;
    std::vector<std::string> lines;
    int type;  // -1 no backend
};

const std::string QiroNoId = "[BackendFactory] Qiro: Field 'routeId' is missing";
const std::string TramNoMode = "[BackendFactory] Tram: Field 'mode' is missing";
const std::string Unknown = "[BackendFactory] Unknown backend type detected";

} // namespace

class BackendTest : public ::testing::Test {
protected:
    lotvartest::SettingsFile settings;
};

TEST_F(BackendTest, FactoryChecksAndLogLines)
{
    const std::vector<FactoryCase> cases = {
        {"empty object", json("{}"), {QiroNoId, TramNoMode, Unknown}, -1},
        {"top-level array", json("[1, 2]"), {QiroNoId, TramNoMode, Unknown}, -1},
        {"Qiro", json(QiroDoc), {"[BackendFactory] Qiro backend detected"}, Backend::Qiro},
        {"Tram after the Qiro failure", json(TramDoc), {QiroNoId, "[BackendFactory] Tram backend detected"},
         Backend::Tram},
        {"tripData as text", withRoute(QiroDoc, [](QJsonObject& top, QJsonObject&) { top.insert("tripData", "x"); }),
         {"[BackendFactory] Qiro: Field 'tripData' is missing", TramNoMode, Unknown}, -1},
        {"odd pieces",
         withRoute(QiroDoc, [](QJsonObject&, QJsonObject& r) { r.insert("geometry", "LINESTRING (13.40 52.52, 13.41)"); }),
         {"[BackendFactory] Qiro: Field 'route/geometry' has odd number of coordinates", TramNoMode, Unknown}, -1},
        {"Tram odd pieces",
         withRoute(TramDoc, [](QJsonObject&, QJsonObject& r) { r.insert("geometry", "LINESTRING (13.40 52.52, 13.41)"); }),
         {QiroNoId, "[BackendFactory] Tram: Field 'route/geometry' has odd number of coordinates", Unknown}, -1},
        {"point with three pieces", withStop(QiroDoc, {qiroStop({}, "POINT (13.40 52.52 35.0)")}),
         {"[BackendFactory] Qiro: Stop entry has wrong number of coordinates", TramNoMode, Unknown}, -1},
        {"point with a comma", withStop(QiroDoc, {qiroStop({}, "POINT(13.40,52.52)")}),
         {"[BackendFactory] Qiro: Stop entry has wrong number of coordinates", TramNoMode, Unknown}, -1},
        {"point without blank", withStop(QiroDoc, {qiroStop({}, "POINT(13.40 52.52)")}),
         {"[BackendFactory] Qiro backend detected"}, Backend::Qiro},
        {"stop geometry not text", withStop(QiroDoc, {[] { auto s = qiroStop({}); s.insert("geometry", 5); return s; }()}),
         {"[BackendFactory] Qiro: Stop entry has wrong number of coordinates", TramNoMode, Unknown}, -1},
        {"stopName and stopCode missing", withStop(QiroDoc, {qiroStop({"stopName", "stopCode"})}),
         {"[BackendFactory] Qiro: Stop entry is missing field 'stopName'", TramNoMode, Unknown}, -1},
        {"first failing stop ends the check",
         withStop(QiroDoc, {qiroStop({}), qiroStop({"sequenceNumber"}), qiroStop({"id"}), 5}),
         {"[BackendFactory] Qiro: Stop entry is missing field 'sequenceNumber'", TramNoMode, Unknown}, -1},
        {"stop not an object", withStop(QiroDoc, {qiroStop({}), "x"}),
         {"[BackendFactory] Qiro: Field 'route/stops' should contain objects", TramNoMode, Unknown}, -1},
        {"Qiro empty stops", withStop(QiroDoc, {}), {"[BackendFactory] Qiro backend detected"}, Backend::Qiro},
        {"Tram empty pois", withStop(TramDoc, {}), {QiroNoId, "[BackendFactory] Tram backend detected"}, Backend::Tram},
        {"Tram poi not an object", withStop(TramDoc, {7}),
         {QiroNoId, "[BackendFactory] Tram: Field 'pois' should contain objects", Unknown}, -1},
        {"Tram poi without type",
         withStop(TramDoc, {json(R"J({"id": 1, "name": "n", "ordinal": 1, "geometry": "POINT (1 2)"})J").object()}),
         {QiroNoId, "[BackendFactory] Tram: Poi entry is missing field 'type'", Unknown}, -1},
        {"Tram poi without geometry",
         withStop(TramDoc, {json(R"J({"id": 1, "name": "n", "type": "stop", "ordinal": 1})J").object()}),
         {QiroNoId, "[BackendFactory] Tram: Stop entry is missing field 'geometry'", Unknown}, -1},
        {"route/variant missing",
         withRoute(QiroDoc, [](QJsonObject&, QJsonObject& r) { r.remove("variant"); }),
         {"debug [BackendFactory] Qiro: Field 'route/variant' is missing", "[BackendFactory] Qiro backend detected"},
         Backend::Qiro},
        {"route/length missing", withRoute(QiroDoc, [](QJsonObject&, QJsonObject& r) { r.remove("length"); }),
         {"[BackendFactory] Qiro: Field 'route/length' is missing", TramNoMode, Unknown}, -1},
        {"geometry not text passes",
         withRoute(QiroDoc, [](QJsonObject&, QJsonObject& r) { r.insert("geometry", 12); }),
         {"[BackendFactory] Qiro backend detected"}, Backend::Qiro},
    };
    BackendFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogRecorder log;
        std::unique_ptr<Backend> backend(factory.create(c.document));
        EXPECT_EQ(factoryLines(log), c.lines);
        EXPECT_EQ(backend ? int(backend->type()) : -1, c.type);
    }
}

TEST_F(BackendTest, PathInEachDialectsAxisOrder)
{
    QiroBackend qiro(json(QiroDoc));
    TramBackend tram(json(TramDoc));
    const RoutePath q = qiro.getPath();
    const RoutePath t = tram.getPath();
    ASSERT_EQ(q.size(), 2);
    ASSERT_EQ(t.size(), 2);
    EXPECT_DOUBLE_EQ(q[0].latitude(), 52.52);
    EXPECT_DOUBLE_EQ(q[0].longitude(), 13.40);
    EXPECT_DOUBLE_EQ(t[0].latitude(), 13.40);
    EXPECT_DOUBLE_EQ(t[0].longitude(), 52.52);
    EXPECT_DOUBLE_EQ(q[1].longitude(), 13.41);

    for (const QJsonValue& geometry : {QJsonValue(""), QJsonValue(5), QJsonValue(QJsonArray{1, 2})}) {
        QiroBackend empty(withRoute(QiroDoc, [&](QJsonObject&, QJsonObject& r) { r.insert("geometry", geometry); }));
        EXPECT_TRUE(empty.getPath().isEmpty());
    }
    // Pieces that are no number read as 0; a trailing unpaired piece is dropped.
    QiroBackend odd(withRoute(QiroDoc, [](QJsonObject&, QJsonObject& r) {
        r.insert("geometry", "LINESTRING (x 52.5, 13.4 52.6, 13.5)");
    }));
    const RoutePath o = odd.getPath();
    ASSERT_EQ(o.size(), 2);
    EXPECT_EQ(o[0].longitude(), 0.0);
    EXPECT_EQ(o[1].latitude(), 52.6);
}

TEST_F(BackendTest, IdentityTripAndOffset)
{
    QiroBackend qiro(json(QiroDoc));
    TramBackend tram(withRoute(TramDoc, [](QJsonObject& top, QJsonObject&) { top.insert("tripData", QJsonObject()); }));
    EXPECT_EQ(qiro.id(), QJsonValue(7));
    EXPECT_EQ(qiro.name(), QJsonValue("Line 4"));
    EXPECT_EQ(qiro.trip(), QJsonValue(json(R"J({"t": 1})J").object()));
    EXPECT_EQ(tram.id(), QJsonValue("T9"));
    EXPECT_EQ(tram.name(), QJsonValue("Tram 9"));
    EXPECT_TRUE(tram.trip().isNull());

    QiroBackend withMeta(withRoute(QiroDoc, [](QJsonObject&, QJsonObject& r) {
        r.insert("metadata", json(R"J({"GpsPositionOffset": 4, "other": 1})J").object());
    }));
    for (Backend* b : {static_cast<Backend*>(&qiro), static_cast<Backend*>(&tram), static_cast<Backend*>(&withMeta)}) {
        EXPECT_EQ(b->gpsOffset(), b == &withMeta ? 4 : 0);
        b->setGpsOffset(12);
        EXPECT_EQ(b->gpsOffset(), 12);
        const QJsonObject metadata = b->document().object().value("route").toObject().value("metadata").toObject();
        EXPECT_EQ(metadata.keys(), QStringList{"GpsPositionOffset"});
    }
    EXPECT_EQ(qiro.document().object().value("route").toObject().value("stops").toArray().size(), 1);
    QiroBackend fractional(withRoute(QiroDoc, [](QJsonObject&, QJsonObject& r) {
        r.insert("metadata", json(R"J({"GpsPositionOffset": 4.5})J").object());
    }));
    EXPECT_EQ(fractional.gpsOffset(), 0);
}

TEST_F(BackendTest, SimulationAndRecordingSwitches)
{
    struct Case {
        const char* members;
        bool simulation;
        bool recording;
    };
    const Case cases[] = {
        {"", false, false},
        {R"("simulation": false, "mode": 1)", false, false},
        {R"("mode": 1)", true, false},
        {R"("mode": "1")", false, false},
        {R"("mode": 2)", false, false},
        {R"("simulation": true, "mode": 0)", true, false},
        {R"("simulation": "yes")", false, false},
        {R"("recording": false, "record": true)", false, false},
        {R"("record": true)", false, true},
        {R"("recording": true, "record": false)", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        QJsonObject extra = json(std::string("{") + c.members + "}").object();
        QJsonObject top = json(QiroDoc).object();
        for (auto it = extra.begin(); it != extra.end(); ++it)
            top.insert(it.key(), it.value());
        QiroBackend qiro{QJsonDocument(top)};
        EXPECT_EQ(qiro.isSimulation(), c.simulation);
        EXPECT_EQ(qiro.isRecEnabled(), c.recording);
    }
}

TEST_F(BackendTest, GetPoiAppendsWithoutClearing)
{
    QJsonObject top = json(TramDoc).object();
    QJsonArray pois = top.value("pois").toArray();
    pois.append(json(R"J({"id": 2, "name": "Two", "type": "junction", "ordinal": 2, "geometry": "POINT (1 2)"})J").object());
    pois.append(3);
    top.insert("pois", pois);
    TramBackend tram{QJsonDocument(top)};
    QVector<Poi*> stops;
    tram.getPoi(stops);
    tram.getPoi(stops);
    ASSERT_EQ(stops.size(), 6);
    EXPECT_EQ(stops[1]->type(), "junction");
    EXPECT_TRUE(stops[2]->toJsonValue().isNull());
    EXPECT_EQ(stops[4]->name(), "Two");
    qDeleteAll(stops);

    QiroBackend qiro(json(QiroDoc));
    QVector<Poi*> qiroStops;
    qiro.getPoi(qiroStops);
    ASSERT_EQ(qiroStops.size(), 1);
    EXPECT_EQ(qiroStops[0]->name(), "One");
    EXPECT_EQ(qiroStops[0]->coords(), QGeoCoordinate(52.52, 13.40));
    qDeleteAll(qiroStops);
}
