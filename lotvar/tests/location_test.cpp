// The location half on mosquitto: dispatch of plain commands and calls, the
// replies, the inputs of the GPS half, the IO board and the modem, settings
// over MQTT and the route set and end with the GPS simulator's commands.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ProcessCost.h"
#include "FtpServer.h"
#include "LocationFixture.h"
#include "RouteFixture.h"
#include "route/Route.h"

using lotvartest::LogRecorder;
using lotvartest::spin;
using lotvartest::waitUntil;
using loctest::LocationBed;
using namespace routetest;

namespace {


// A Tram route 2 km east with stops at 300 m and 1200 m.
QJsonDocument eastRoute(const QJsonObject& top = {})
{
    return tramRoute(straightPath(Origin, 90, 100, 21), {{300}, {1200}}, top);
}

QByteArray bytes(const QJsonDocument& doc)
{
    return doc.toJson(QJsonDocument::Compact);
}

QJsonObject fixObject(double metresEast, const QString& when, const QJsonValue& speed = "10.000000")
{
    const QGeoCoordinate c = Origin.atDistanceAndAzimuth(metresEast, 90);
    return QJsonObject{
        {"gps", true},
        {"timestamp", when},
        {"latitude", QString::number(c.latitude(), 'f', 6)},
        {"longitude", QString::number(c.longitude(), 'f', 6)},
        {"altitude", QJsonValue()},
        {"direction", "90.000000"},
        {"groundSpeed", speed},
        {"verticalSpeed", QJsonValue()},
        {"magneticVariation", QJsonValue()},
        {"verticalAccuracy", QJsonValue()},
        {"horizontalAccuracy", "3.000000"},
    };
}

QByteArray fixAt(double metresEast, const QString& when, const QJsonValue& speed = "10.000000")
{
    return bytes(QJsonDocument(fixObject(metresEast, when, speed)));
}

// A file on a disk that does not answer: a FIFO, whose writer waits in
// open() until a reader comes. The reader comes when let or after a
// deadline, and drains the FIFO until the writer gives it up (a record
// that cannot be synced is removed).
class StalledFile {
public:
    static constexpr auto Deadline = std::chrono::seconds(15);

    explicit StalledFile(const QString& path)
        : m_path(path), m_made(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0), m_reader([this] { drain(); })
    {
    }
    ~StalledFile()
    {
        release();
        m_reader.join();
    }
    bool made() const { return m_made; }
    // Whether the reader has come.
    bool released() const { return m_released; }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_let = true;
        m_wake.notify_all();
    }

private:
    void drain()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait_for(lock, Deadline, [this] { return m_let; });
        }
        m_released = true;
        // Read and write: never waits for a writer, and lets a waiting one in.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            return;
        const auto end = std::chrono::steady_clock::now() + Deadline;
        char buffer[4096];
        while (QFile::exists(m_path) && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                (void)!::read(fd, buffer, sizeof buffer);
        }
        ::close(fd);
    }

    const QString m_path;
    const bool m_made;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_let = false;
    std::atomic<bool> m_released{false};
    std::thread m_reader;
};

} // namespace

TEST(LocationDispatch, PlainCommandsAndCallsByTopic)
{
    LocationBed bed;
    LogRecorder log;
    struct Case {
        const char* topic;
        QByteArray payload;
        const char* answer;  // nullptr: no reply at all
    } cases[] = {
        {"ulvo/location/info/get", "", nullptr},
        {"ulvo/location/info/get", "{}", "ulvo/location/info"},
        {"ulvo/location/info/get/request", "{}", "ulvo/location/info/get/response/request"},
        {"ulvo/location/data/get/request/a/b", "{}", "ulvo/location/data/get/response/b"},
        {"ulvo/location/status/get/request/7", "", "ulvo/location/status/get/response/7"},
    };
    for (const auto& c : cases) {
        bed.peer.clear();
        log.clear();
        bed.peer.publish(c.topic, c.payload);
        if (c.answer) {
            EXPECT_TRUE(bed.peer.waitFor(c.answer)) << c.topic;
        } else {
            // A marker call after it: answered, with nothing before it.
            bed.call("status/get", "marker");
            for (const auto& t : bed.peer.topics())
                EXPECT_TRUE(t == c.topic || t.find("marker") != std::string::npos) << c.topic << " -> " << t;
        }
        if (c.payload.isEmpty()) {
            EXPECT_TRUE(log.contains(std::string("warning [LocationManager] Received malformed data on topic: ") + c.topic));
            EXPECT_EQ(log.count("warning [LocationManager] "), 3u) << c.topic;
        }
    }
    // An input topic has no call form (only a wildcard subscription could
    // bring one): unknown, no reply.
    bed.peer.clear();
    bed.d().onReceived("{}", "ulvo/gps/status/request/9");
    EXPECT_TRUE(log.contains("info [LocationManager] Unknown topic ulvo/gps/status/request/9"));
    bed.call("status/get", "marker");
    EXPECT_EQ(bed.peer.count("ulvo/gps/status/response/9"), 0u);
}

// Payloads Qt's parser must not see (a key named twice makes it leak what
// the key held; a deep one is refused by the bound) and payloads that are no
// JSON: a request is answered with a refusal, a payload within the bounds
// is taken.
TEST(LocationDispatch, RepeatedKeysDeepNestingAndNonJsonAreRefusedWithAnAnswer)
{
    LocationBed bed;
    LogRecorder log;
    const auto nested = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
    struct Case {
        QByteArray payload;
        bool taken;
    };
    const Case cases[] = {
        {R"({"a":[1],"a":2})", false},
        {R"({"a":{"b":1},"a":{"b":1}})", false},
        {R"({"a":1,"\u0061":2})", false},
        {R"({"x":[{"k":1,"k":[2]}]})", false},
        {R"({"a":1,"a":)", false},
        {"", false},
        {"not json", false},
        {nested(65), false},
        {nested(64), true},
        {R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})", true},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.left(80).toStdString());
        const QJsonObject reply = bed.call("status/get", std::to_string(++id), c.payload);
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_EQ(reply["completed"].toBool(), c.taken);
        if (!c.taken) {
            EXPECT_TRUE(reply["error"].toString().startsWith("Invalid JSON: ")) << reply["error"].toString().toStdString();
        }
    }
}

// A set takes an object of members: a list, an empty payload, null, a text
// or a number is refused, never answered as a set of nothing done.
TEST(LocationDispatch, ASetThatIsNotAnObjectIsRefused)
{
    LocationBed bed;
    int id = 0;
    for (const char* set : {"config/set", "offset/set"}) {
        for (const QByteArray& payload : {QByteArray(R"(["A"])"), QByteArray(""), QByteArray("null"),
                                         QByteArray(R"("A")"), QByteArray("5"), QByteArray("[]")}) {
            SCOPED_TRACE(std::string(set) + " " + payload.toStdString());
            const QJsonObject reply = bed.call(set, std::to_string(++id), payload);
            ASSERT_FALSE(reply.isEmpty());
            EXPECT_FALSE(reply["completed"].toBool());
            EXPECT_FALSE(reply["error"].toString().isEmpty());
        }
    }
}

// A client repeating a payload with a key named twice does not grow the
// service: 100 000 of them cost less than a megabyte.
TEST(LocationDispatch, RepeatedKeysCostNoMemory)
{
    LocationBed bed;
    const auto residentKb = [] {
        QFile status("/proc/self/status");
        status.open(QIODevice::ReadOnly);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').front().toLong();
        return -1L;
    };
    const QByteArray payload = R"({"a":[1,2,3,{"b":[4,5]}],"a":{"c":[6]},"a":7})";
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    for (int i = 0; i < 1000; ++i)
        bed.d().onReceived(payload, "ulvo/location/status/get");
    const long before = residentKb();
    for (int i = 0; i < 100000; ++i)
        bed.d().onReceived(payload, "ulvo/location/status/get");
    const long after = residentKb();
    qInstallMessageHandler(previous);
    ASSERT_GT(before, 0);
    if (testsupport::kPeaksAreMeaningful) {
        EXPECT_LT(after - before, 1024) << before << " kB before, " << after << " kB after";
    }
}

TEST(LocationDispatch, TopicsAreReadAtEachUse)
{
    LocationBed bed;
    LogRecorder log;
    // A command topic holding "request" goes to the call dispatch, where it
    // is unknown; a changed publication topic is used at once.
    ASSERT_EQ(bed.call("config/set", "1", R"({"locsub": {"dataGet": "ulvo/location/request/data"},
                                              "locpub": {"data": "ulvo/location/data2"}})")
                  .value("completed"),
              true);
    // (Subscribed only at the next start: delivered by hand here.)
    bed.d().onReceived("{}", "ulvo/location/request/data");
    EXPECT_TRUE(log.contains("info [LocationManager] Unknown topic ulvo/location/request/data"));
    bed.peer.publish("ulvo/location/data/get", "{}");  // no longer the command
    bed.peer.publish("ulvo/tenvik-lpc/event", R"({"name": "IgnitionChanged", "data": "0"})");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/data2"));
    EXPECT_EQ(bed.peer.count("ulvo/location/data"), 0u);
    EXPECT_TRUE(log.contains("warning [LocationManager] Unknown topic ulvo/location/data/get"));
}

TEST(LocationReplies, CommandsWithAndWithoutARoute)
{
    LocationBed bed;
    const QJsonObject route = eastRoute().object();
    struct Case {
        const char* name;
        const char* command;
        QByteArray payload;
        bool withRoute;
        QJsonObject expected;
        bool routeAfter;
    } cases[] = {
        {"reschedule, no route", "route/reschedule", "{}", false,
         {{"completed", false}, {"data", QJsonValue()}, {"error", "Route not loaded"}}, false},
        {"offset, no route", "offset/set", R"({"GpsPositionOffset": 25})", false,
         {{"completed", false}, {"data", QJsonObject{{"GpsPositionOffset", 25}}}, {"error", "Route not loaded"}}, false},
        {"stop, no route", "route/stop", "{}", false, {{"completed", true}, {"data", QJsonValue()}, {"error", QJsonValue()}},
         false},
        {"set, empty object", "route/set", "{}", false,
         {{"completed", false}, {"data", QJsonValue()}, {"error", "Invalid route received"}}, false},
        {"set, route", "route/set", bytes(QJsonDocument(route)), false,
         {{"completed", true}, {"data", QJsonValue()}, {"error", QJsonValue()}}, true},
        {"offset with route", "offset/set", R"({"GpsPositionOffset": -5})", true,
         {{"completed", true}, {"data", QJsonObject{{"GpsPositionOffset", -5}}}, {"error", QJsonValue()}}, true},
        {"set, empty object stops the route", "route/set", "{}", true,
         {{"completed", false}, {"data", QJsonValue()}, {"error", "Invalid route received"}}, false},
    };
    for (const auto& c : cases) {
        if (c.withRoute && !bed.d().route()) {
            ASSERT_EQ(bed.call("route/set", "pre", bytes(QJsonDocument(route))).value("completed"), true);
        }
        EXPECT_EQ(bed.call(c.command, "1", c.payload), c.expected) << c.name;
        EXPECT_EQ(bed.d().route() != nullptr, c.routeAfter) << c.name;
    }
    EXPECT_EQ(bed.call("route/get", "2").value("data"), QJsonObject());
}

TEST(LocationRoute, AnInvalidRouteLeavesTheRunningTripAlone)
{
    LocationBed bed;
    const QJsonObject route = eastRoute(QJsonObject{{"recording", true}}).object();
    ASSERT_EQ(bed.call("route/set", "1", bytes(QJsonDocument(route))).value("completed"), true);
    Route* running = bed.d().route();
    QJsonObject invalid = route;
    invalid.remove("route");
    const QJsonObject answer = bed.call("route/set", "2", bytes(QJsonDocument(invalid)));
    EXPECT_EQ(answer.value("completed"), false);
    EXPECT_EQ(answer.value("error"), "Invalid route received");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/error"));
    EXPECT_EQ(bed.peer.last("ulvo/location/error").object(), (QJsonObject{{"error", "Invalid route received"}}));
    // Same route, its record and distances go on, no end.
    EXPECT_EQ(bed.d().route(), running);
    EXPECT_TRUE(bed.d().routeRecorder().isRecording());
    EXPECT_EQ(bed.call("route/get", "3").value("data"), route);
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route"));
    bed.call("status/get", "marker");
    EXPECT_EQ(bed.peer.count("ulvo/location/route"), 1u);  // the request, no empty object
    bed.peer.clear();
    bed.peer.publish("ulvo/location/route/reschedule", "{}");
    EXPECT_TRUE(bed.peer.waitFor("ulvo/location/distances"));
    EXPECT_EQ(bed.peer.last("ulvo/location/distances").payload.count("\"id\""), 2);

    // The plain form says the same on the error topic and keeps the route.
    bed.peer.clear();
    bed.peer.publish("ulvo/location/route/set", bytes(QJsonDocument(invalid)));
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/error"));
    EXPECT_EQ(bed.d().route(), running);

    // Stop: an empty object on the route topic.
    bed.peer.publish("ulvo/location/route/stop", "{}");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route"));
    EXPECT_EQ(bed.peer.last("ulvo/location/route").object(), QJsonObject());
    EXPECT_EQ(bed.d().route(), nullptr);
}

// Route documents of shapes no real line has: each is refused as an invalid
// route, on the reply and on the error topic, and the running trip goes on.
TEST(LocationRoute, RouteShapesThatCannotBeFollowedLeaveTheTripAlone)
{
    LocationBed bed;
    LogRecorder log;
    const QJsonObject route = eastRoute(QJsonObject{{"recording", true}}).object();
    ASSERT_EQ(bed.call("route/set", "start", bytes(QJsonDocument(route))).value("completed"), true);
    Route* running = bed.d().route();
    // The running route's own publication may come after the reply: it must
    // be in before the cases count the route topic.
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route"));

    // The east route with its geometry text replaced.
    const auto withGeometry = [&](const QString& geometry) {
        QJsonObject changed = route;
        QJsonObject inner = changed.value("route").toObject();
        inner["geometry"] = geometry;
        changed["route"] = inner;
        return bytes(QJsonDocument(changed));
    };
    const QString line = route.value("route").toObject().value("geometry").toString();
    const auto withEnd = [&](const QString& point) { return withGeometry(line.chopped(1) + ", " + point + ")"); };
    QJsonObject nanStop = route;
    QJsonArray pois = nanStop.value("pois").toArray();
    QJsonObject first = pois.at(0).toObject();
    first["geometry"] = "POINT (nan nan)";
    pois[0] = first;
    nanStop["pois"] = pois;
    std::vector<StopSpec> crowded;
    for (int i = 0; i <= Route::MaxPois; ++i)
        crowded.push_back({double(i) * 3});

    struct Case {
        const char* name;
        QByteArray payload;
        const char* logged;
    } cases[] = {
        {"an array", "[1, 2]", "warning [LocationManager] Route request is not a JSON object"},
        {"a text", "\"route\"", "warning [LocationManager] Route request is not a JSON object"},
        {"a number", "5", "warning [LocationManager] Route request is not a JSON object"},
        {"no JSON", "{\"route\": ", "warning [LocationManager] Route request is not a JSON object"},
        {"one segment of 1100 km", bytes(tramRoute(straightPath(Origin, 90, 1100000, 2), {{300}, {1200}})),
         "info [Route] Can not initialize route longer than 200 km : 1100.0 km"},
        {"201 km in 1 km steps", bytes(tramRoute(straightPath(Origin, 90, 1000, 202), {{300}, {1200}})),
         "info [Route] Can not initialize route longer than 200 km : 201.0 km"},
        {"a point at latitude 95", withEnd("95 13.45"),
         "info [Route] Can not initialize route with an invalid coordinate at point 21 of its path"},
        {"a point at nan", withEnd("nan nan"),
         "info [Route] Can not initialize route with an invalid coordinate at point 21 of its path"},
        {"a point at 1e308", withEnd("1e308 13.45"),
         "info [Route] Can not initialize route with an invalid coordinate at point 21 of its path"},
        {"a stop at nan", bytes(QJsonDocument(nanStop)), "FAILED: No snap."},
        {"more stops than the bound", bytes(tramRoute(straightPath(Origin, 90, 100, 21), crowded)),
         "info [Route] Can not initialize route with more than 500 POIs : 501"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        bed.peer.clear();
        const QJsonObject answer = bed.call("route/set", std::to_string(++id), c.payload);
        EXPECT_EQ(answer,
                  (QJsonObject{{"completed", false}, {"data", QJsonValue()}, {"error", "Invalid route received"}}));
        ASSERT_TRUE(bed.peer.waitFor("ulvo/location/error"));
        EXPECT_EQ(bed.peer.last("ulvo/location/error").object(), (QJsonObject{{"error", "Invalid route received"}}));
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(bed.d().route(), running);
        EXPECT_TRUE(bed.d().routeRecorder().isRecording());
        EXPECT_EQ(bed.peer.count("ulvo/location/route"), 0u);
    }
    // The plain form of the first four: the error topic, the same trip.
    for (const QByteArray payload : {"[1, 2]", "\"route\"", "5", "{\"route\": "}) {
        SCOPED_TRACE(payload.constData());
        bed.peer.clear();
        bed.peer.publish("ulvo/location/route/set", payload);
        ASSERT_TRUE(bed.peer.waitFor("ulvo/location/error"));
        bed.call("status/get", "marker");
        EXPECT_EQ(bed.d().route(), running);
        EXPECT_EQ(bed.peer.count("ulvo/location/route"), 0u);
    }
    EXPECT_EQ(bed.call("route/get", "last").value("data"), route);

    // A long line within the bound is followed.
    ASSERT_EQ(bed.call("route/set", "long", bytes(tramRoute(straightPath(Origin, 90, 1000, 190), {{300}, {1200}})))
                  .value("completed"),
              true);
    EXPECT_NE(bed.d().route(), running);
}

TEST(LocationRoute, SimulatedRoutesDriveTheGpsSimulator)
{
    LocationBed bed;
    const QJsonDocument first = eastRoute(QJsonObject{{"mode", 1}});
    ASSERT_EQ(bed.call("route/set", "1", bytes(first)).value("completed"), true);
    ASSERT_TRUE(bed.peer.waitFor("ulvo/gps/sim/start"));
    const QJsonObject start = bed.peer.last("ulvo/gps/sim/start").object();
    EXPECT_EQ(start.value("id"), bed.d().route()->id());
    EXPECT_EQ(start.value("pois").toArray().size(), 2);
    const std::string file = start.value("file").toString().toStdString();
    EXPECT_EQ(testsupport::runCommand("grep -c RMC " + file + " | grep -qv '^0$' && echo ok"), "ok\n");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/status"));
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route"));
    EXPECT_EQ(bed.peer.last("ulvo/location/status").object().value("simulation"), true);

    // Another route: the old one's stop and disable come before the new
    // one's enable and start.
    bed.peer.clear();
    ASSERT_EQ(bed.call("route/set", "2", bytes(first)).value("completed"), true);
    ASSERT_TRUE(bed.peer.waitFor("ulvo/gps/sim/start"));
    std::vector<std::string> sim;
    for (const auto& t : bed.peer.topics())
        if (t.rfind("ulvo/gps/sim/", 0) == 0)
            sim.push_back(t);
    EXPECT_EQ(sim, (std::vector<std::string>{"ulvo/gps/sim/stop", "ulvo/gps/sim/disable", "ulvo/gps/sim/enable",
                                             "ulvo/gps/sim/start"}));
    // (The route topic is QoS 2: its two messages, the end and the new
    // request, may come after the QoS 0 commands.)
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route", 2));
    EXPECT_EQ(bed.peer.on("ulvo/location/route")[0].object(), QJsonObject());
    bed.peer.clear();
    bed.peer.publish("ulvo/location/route/stop", "{}");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/gps/sim/disable"));
    EXPECT_EQ(bed.peer.count("ulvo/gps/sim/stop"), 1u);
    // (Status is QoS 2: the second route's may still be on its way.)
    EXPECT_TRUE(waitUntil([&] { return bed.peer.last("ulvo/location/status").object().value("simulation") == false; }));
}

TEST(LocationInputs, IgnitionSpeedAndSignalLoss)
{
    LocationBed bed;
    LogRecorder log;
    const auto& vehicle = bed.d().vehicleMonitor();
    struct Case {
        QByteArray event;
        const char* status;
    } ignition[] = {
        {R"({"name": "IgnitionChanged", "data": "0"})", "PARKED"},
        {R"({"name": "IgnitionChanged", "data": "1"})", "IDLING"},
        {R"({"name": "IgnitionChanged", "data": 1})", "PARKED"},
        {R"({"name": "IgnitionChanged", "data": "7"})", "IDLING"},
        {R"({"name": "OtherEvent", "data": "0"})", "IDLING"},
    };
    for (const auto& c : ignition) {
        bed.peer.publish("ulvo/tenvik-lpc/event", c.event);
        bed.call("status/get", "m");
        EXPECT_EQ(vehicle.status().toStdString(), c.status) << c.event.constData();
    }
    // Without a ground speed the speed is measured from the fixes: 0 on the
    // spot after the priming fix.
    bed.peer.publish("ulvo/gps/data", fixAt(0, "2026-01-05T08:00:00.000Z", QJsonValue()));
    bed.peer.publish("ulvo/gps/data", fixAt(0, "2026-01-05T08:00:01.000Z", QJsonValue()));
    bed.call("status/get", "m");
    EXPECT_EQ(vehicle.speed(), 0);
    EXPECT_EQ(bed.peer.last("ulvo/location/data").object().value("telemetry").toObject().value("distanceCovered"), 0);

    bed.peer.clear();
    bed.peer.publish("ulvo/gps/status", R"({"device": {"fix": 0, "state": 2}, "service": true, "simulation": null})");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/data"));
    EXPECT_EQ(bed.peer.last("ulvo/location/data").object().value("ast").toString(), "UNKNOWN")
        << bed.peer.last("ulvo/location/data").payload.constData();
    EXPECT_TRUE(log.contains("info [LocationManager] GPS Status : Fix: 0 | State: 2 | Simulation: false | Service: true"));
}

// Numbers no receiver gives: the fix is dropped with one warning naming the
// field; the route, the vehicle monitor and the publications stay as they were.
TEST(LocationInputs, HostileFixValuesAreDroppedAndChangeNothing)
{
    LocationBed bed;
    LogRecorder log;
    ASSERT_EQ(bed.call("route/set", "1", bytes(eastRoute())).value("completed"), true);
    bed.peer.publish("ulvo/gps/data", fixAt(100, "2026-01-05T08:00:00.000Z"));
    bed.peer.publish("ulvo/gps/data", fixAt(110, "2026-01-05T08:00:01.000Z"));
    bed.call("status/get", "m");
    const Route* route = bed.d().route();
    const double along = route->getDistanceOnRoute();
    const int snap = route->lastSnapIndex();
    const QString status = route->routeStatus();
    const double covered = bed.d().vehicleMonitor().distance();
    ASSERT_NEAR(along, 110, 1.5);

    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"latitude", "nan"},    {"latitude", "95"},       {"latitude", "1e308"},   {"latitude", "-inf"},
        {"longitude", "181"},   {"longitude", "nan"},     {"altitude", "inf"},     {"groundSpeed", "nan"},
        {"groundSpeed", "-1"},  {"groundSpeed", "1e308"}, {"horizontalAccuracy", "nan"},
        {"direction", "361"},   {"direction", "nan"},     {"direction", "inf"},    {"direction", "-1e9"},
        {"direction", "1e20"},      {"horizontalAccuracy", "abc"}, {"altitude", "12 m"},
    };
    for (const auto& c : cases) {
        const std::string row = std::string(c.key) + " " + c.value;
        SCOPED_TRACE(row);
        log.clear();
        bed.peer.clear();
        QJsonObject fix = fixObject(120, "2026-01-05T08:00:02.000Z");
        fix[c.key] = c.value;
        bed.peer.publish("ulvo/gps/data", bytes(QJsonDocument(fix)));
        bed.call("status/get", "m");
        EXPECT_EQ(log.count("warning [LocationManager] Dropped a fix: " + row + " is not a number from"), 1u);
        EXPECT_EQ(log.count("[LocationManager] Dropped a fix"), 1u);
        EXPECT_EQ(route->getDistanceOnRoute(), along);
        EXPECT_EQ(route->lastSnapIndex(), snap);
        EXPECT_EQ(route->routeStatus(), status);
        EXPECT_EQ(bed.d().vehicleMonitor().distance(), covered);
        EXPECT_EQ(bed.peer.count("ulvo/location/data"), 0u);
    }
    // The next good fix is followed.
    bed.peer.publish("ulvo/gps/data", fixAt(130, "2026-01-05T08:00:03.000Z"));
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/data"));
    EXPECT_NEAR(route->getDistanceOnRoute(), 130, 1.5);
}

// An odometer reading that is no whole number of metres of a 32-bit counter
// is dropped, naming the key.
TEST(LocationInputs, OdometerReadingsOutsideTheCounterAreDropped)
{
    LocationBed bed;
    LogRecorder log;
    std::vector<quint32> readings;
    QObject::connect(&bed.d(), &LocationManagerPrivate::odometer, [&](quint32 m) { readings.push_back(m); });
    for (const QByteArray payload : {R"({"totalDistance": -5})", R"({"totalDistance": 4294967296})",
                                     R"({"totalDistance": 12.5})", R"({"totalDistance": "1200"})",
                                     R"({"totalDistance": 1e20})", R"({"totalDistance": 4294967295})", "{}"}) {
        bed.peer.publish("ulvo/location/odometer", payload);
        bed.call("status/get", "m");
    }
    EXPECT_EQ(readings, (std::vector<quint32>{4294967295u, 0u}));
    EXPECT_EQ(log.count("warning [LocationManager] Dropped an odometer reading: totalDistance "), 5u);
    EXPECT_TRUE(log.contains("totalDistance -5 is not a whole number of metres from 0 to 4294967295"));
}

TEST(LocationInputs, SettingsOverMqttAreCheckedMaskedAndUsedAtTheNextFix)
{
    LocationBed bed("[mqtt]\npassword=s3cret\n[assistedData]\nurl=http://agps:a9/ps?#@127.0.0.1:9/x.bin\n");
    LogRecorder log;
    // The idle speed: 2.0 m/s makes 1.5 m/s slow.
    // A refused entry refuses the whole set, by name.
    const QJsonObject refused = bed.call("config/set", "0", R"({"ast": {"idleSpeed": 9.0},
        "RouteRecorder": {"path": "/etc/rec"}})");
    EXPECT_EQ(refused.value("completed"), false);
    EXPECT_TRUE(refused.value("error").toString().startsWith("RouteRecorder/path"));
    QJsonObject reply = bed.call("config/set", "1", R"({"ast": {"idleSpeed": 2.0},
        "mqtt": {"password": "********"}})");
    EXPECT_EQ(reply.value("completed"), true);
    const QJsonObject data = reply.value("data").toObject();
    EXPECT_EQ(data.value("ast").toObject().value("idleSpeed").toVariant().toDouble(), 2.0);
    EXPECT_NE(data.value("mqtt").toObject().value("password"), "s3cret");
    EXPECT_NE(data.value("RouteRecorder").toObject().value("path"), "/etc/rec");
    EXPECT_NE(bed.settings.read().find("password=s3cret"), std::string::npos);
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/config"));
    for (const char* secret : {"s3cret", "a9/ps?#"}) {
        EXPECT_EQ(bed.peer.last("ulvo/location/config").payload.indexOf(secret), -1) << secret;
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
    EXPECT_NE(bed.peer.last("ulvo/location/config").payload.indexOf("http://agps:********@127.0.0.1:9/x.bin"), -1);

    bed.peer.publish("ulvo/gps/data", fixAt(0, "2026-01-05T08:00:00.000Z", "5.000000"));
    bed.peer.publish("ulvo/gps/data", fixAt(5, "2026-01-05T08:00:01.000Z", "5.000000"));
    ASSERT_TRUE(waitUntil([&] { return bed.d().vehicleMonitor().status() == "DRIVING"; }));
    bed.peer.publish("ulvo/gps/data", fixAt(0, "2026-01-05T08:00:02.000Z", "1.500000"));
    bed.peer.publish("ulvo/gps/data", fixAt(0, "2026-01-05T08:00:03.000Z", "1.900000"));
    // Slow at 2.0: the idle wait runs (IDLING after it).
    EXPECT_TRUE(waitUntil([&] { return bed.d().vehicleMonitor().status() == "IDLING"; }, 10000));
}

TEST(LocationInputs, ModemStateWithoutGsmLeavesItsLinesEmptyInTheRecord)
{
    LocationBed bed;
    ASSERT_EQ(bed.call("route/set", "1", bytes(eastRoute(QJsonObject{{"recording", true}}))).value("completed"), true);
    ASSERT_TRUE(bed.d().routeRecorder().isRecording());
    bed.peer.publish("ulvo/network/modem/state",
                     R"({"stateStr": "registered", "reasonStr": "none", "device": {"model": "EG25", "revision": "R1"},
                         "sim": {"imsi": "262011234567890"}})");
    bed.peer.publish("ulvo/network/modem/signal", R"({"quality": 71, "accessTechnologies": ["lte"]})");
    bed.call("status/get", "m");
    bed.d().routeRecorder().flushKmlToDisk();
    ASSERT_TRUE(bed.d().routeRecorder().waitIdle(8000));
    const std::string record = testsupport::runCommand("cat '" + bed.d().routeRecorder().recordFile().toStdString() + "'");
    EXPECT_NE(record.find("Reason: none\nDevice: EG25\nRevision: R1\nOperator Code: \nOperator Name: \nIMEI: \nIMSI: 262011234567890"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("lte"), std::string::npos);
}

// The telemetry of ulvo/location/data holds the last fix's own values: one
// the fix lacks (null or absent in ulvo/gps/data) is null there, neither 0
// nor an earlier fix's. A fix without a position is dropped.
TEST(LocationPublications, TheTelemetryHoldsOnlyWhatTheFixHas)
{
    LocationBed bed;
    LogRecorder log;
    // A fix may bring more than one publication (a changed vehicle state
    // publishes the telemetry it holds): each fix is known by its time.
    const auto telemetryStamped = [&](const QString& second) {
        for (const auto& message : bed.peer.on("ulvo/location/data")) {
            const QJsonObject telemetry = message.object().value("telemetry").toObject();
            if (telemetry.value("timestamp") == "2026-01-05T08:00:" + second + "Z")
                return telemetry;
        }
        return QJsonObject();
    };
    const auto telemetryOf = [&](const QJsonObject& fix, const QString& second) {
        bed.peer.publish("ulvo/gps/data", bytes(QJsonDocument(fix)));
        EXPECT_TRUE(waitUntil([&] { return !telemetryStamped(second).isEmpty(); }, 8000)) << second.toStdString();
        return telemetryStamped(second);
    };
    QJsonObject full = fixObject(0, "2026-01-05T08:00:00.000Z");
    full["altitude"] = "120.5";
    full["verticalAccuracy"] = "4.000000";
    const QJsonObject first = telemetryOf(full, "00");
    EXPECT_EQ(first.value("horizontalAccuracy"), "3.000000");
    EXPECT_EQ(first.value("verticalAccuracy"), "4.000000");
    EXPECT_EQ(first.value("direction"), "90.000000");
    EXPECT_EQ(first.value("altitude"), 120.5);

    QJsonObject bare = fixObject(10, "2026-01-05T08:00:01.000Z", QJsonValue());
    bare["horizontalAccuracy"] = QJsonValue();
    bare["verticalAccuracy"] = QJsonValue();
    bare.remove("direction");
    const QJsonObject second = telemetryOf(bare, "01");
    for (const char* key : {"horizontalAccuracy", "verticalAccuracy", "direction", "speed", "altitude"})
        EXPECT_EQ(second.value(key), QJsonValue()) << key << " " << bed.peer.last("ulvo/location/data").payload.constData();
    EXPECT_EQ(second.value("lat"), bare.value("latitude"));

    for (const char* key : {"latitude", "longitude"}) {
        QJsonObject fix = fixObject(20, "2026-01-05T08:00:02.000Z");
        fix[key] = QJsonValue();
        bed.peer.publish("ulvo/gps/data", bytes(QJsonDocument(fix)));
        bed.call("status/get", "m");
        EXPECT_EQ(telemetryStamped("02"), QJsonObject()) << key;
        EXPECT_TRUE(log.contains(std::string("warning [LocationManager] Dropped a fix: ") + key + " is missing")) << key;
    }
}

TEST(LocationPublications, RetainedStateWithItsQos)
{
    LocationBed bed;
    bed.peer.publish("ulvo/gps/info", R"({"device": {"model": "L76"}})");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/info"));
    ASSERT_EQ(bed.call("route/set", "1", bytes(eastRoute())).value("completed"), true);
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route"));
    const std::string retained = qtmqtt::test::retainedOn(bed.broker, "ulvo/location/#", 4);
    EXPECT_NE(retained.find("1 0 ulvo/location/info {"), std::string::npos) << retained;
    EXPECT_NE(retained.find("1 2 ulvo/location/status {"), std::string::npos) << retained;
    EXPECT_NE(retained.find("1 0 ulvo/location/config {"), std::string::npos) << retained;
    EXPECT_NE(retained.find("1 2 ulvo/location/route {"), std::string::npos) << retained;
    EXPECT_EQ(retained.find("ulvo/location/data"), std::string::npos);
    const QJsonObject info = bed.peer.last("ulvo/location/info").object();
    EXPECT_EQ(info.value("device").toObject().value("gps"), (QJsonObject{{"model", "L76"}}));
    EXPECT_EQ(info.value("service").toObject().value("type"), "location");
}

TEST(LocationRecord, RequestsAreAnsweredWhileARecordWaitsForTheDisk)
{
    LocationBed bed;
    ASSERT_EQ(bed.call("route/set", "1", bytes(eastRoute(QJsonObject{{"recording", true}}))).value("completed"), true);
    const QString record = bed.d().routeRecorder().recordFile();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(record); }));
    StalledFile disk(record + ".tmp");
    ASSERT_TRUE(disk.made());
    // The trip's last record goes to the stalled file; the status request
    // behind the stop is answered meanwhile.
    bed.peer.publish("ulvo/location/route/stop", "{}");
    const QJsonObject status = bed.call("status/get", "during-write");
    EXPECT_FALSE(bed.d().routeRecorder().isRecording());
    EXPECT_FALSE(status.isEmpty());
    EXPECT_FALSE(disk.released());
}

TEST(LocationRecord, TheTripsRecordIsUploadedFiveSecondsAfterTheTrip)
{
    ASSERT_TRUE(lotvartest::privateShm()) << "needs root for a private /dev/shm";
    testsupport::FtpServer ftp;
    LocationBed bed("", "enabled=true\nftp=" + ftp.url() + "\n");
    bed.work.write("serial", "SN-42\n");
    bed.d().routeRecorder().setSerialNumberFile(QString::fromStdString(bed.work.file("serial")));
    ASSERT_EQ(bed.call("route/set", "1", bytes(eastRoute())).value("completed"), true);
    for (int i = 0; i < 3; ++i)
        bed.peer.publish("ulvo/gps/data", fixAt(10.0 * i, QString("2026-01-05T08:00:0%1.000Z").arg(i)));
    bed.call("status/get", "m");
    const QString record = QFileInfo(bed.d().routeRecorder().recordFile()).completeBaseName();
    ASSERT_FALSE(record.isEmpty());
    bed.peer.publish("ulvo/location/route/stop", "{}");
    const std::string archive = ftp.root() + "/up/SN-42/" + record.toStdString() + ".zip";
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QString::fromStdString(archive)); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return QDir(QString::fromStdString(bed.recordDir())).entryList(QDir::Files).isEmpty(); }));
    EXPECT_EQ(testsupport::runCommand("unzip -Z1 '" + archive + "'"), record.toStdString() + ".kml\n");
}
