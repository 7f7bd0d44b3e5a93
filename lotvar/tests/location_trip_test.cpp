// Whole trips on mosquitto: a generated route loaded over MQTT and its drive
// replayed at five times real speed as the GPS half's messages
// (sim/route/replay_fixes.py), in the plain and in the legacy form.
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "DocumentSamples.h"
#include "LocationFixture.h"
#include "RouteFixture.h"

using lotvartest::waitUntil;
using loctest::LocationBed;
using loctest::Message;

namespace {

struct Mode {
    bool legacy;
    const char* approaching;
    const char* arrived;
    const char* leaving;
    const char* stopField;
    const char* prevField;
};

void PrintTo(const Mode& mode, std::ostream* os)
{
    *os << (mode.legacy ? "legacy" : "plain");
}

class TripTest : public ::testing::TestWithParam<Mode> {};

// Plays the drive; true when the replay ran to its end.
bool replay(const LocationBed& bed, const std::string& nmea, bool legacy)
{
    QProcess process;
    QStringList args{REPLAY_FIXES, QString::fromStdString(nmea), "--port", QString::number(bed.broker.port()),
                     "--speed", "5"};
    if (legacy)
        args << "--legacy";
    process.start("/usr/bin/python3", args);
    if (!process.waitForStarted())
        return false;
    const bool ended = waitUntil([&] { return process.state() == QProcess::NotRunning; }, 90000);
    return ended && process.exitCode() == 0 && process.readAllStandardOutput() == "done\n";
}

} // namespace

TEST_P(TripTest, RouteEventsDataAndDistancesAlongTheDrive)
{
    const Mode mode = GetParam();
    auto generated = routetest::generateRoute("--length 900 --stops 2 --margin 300 --drive --knots 20 --dwell 20");
    // The idle wait shorter than a stop's dwell at five times real speed.
    LocationBed bed(std::string("[ast]\nidleDuration=1000\n[location]\ndistancesInterval=1000\n[gps]\nlegacyMode=")
                    + (mode.legacy ? "true" : "false") + "\n");
    const QJsonObject request = generated->tram.object();
    bed.peer.publish("ulvo/location/route/set", generated->tram.toJson(QJsonDocument::Compact));
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route"));
    ASSERT_TRUE(replay(bed, generated->dir.file("drive.nmea"), mode.legacy));
    bed.peer.publish("ulvo/location/route/stop", "{}");
    ASSERT_TRUE(bed.peer.waitFor("ulvo/location/route", 2));

    // Data: one per fix, status and rpo equal, the trip's statuses in order.
    std::vector<std::string> statuses;
    for (const Message& m : bed.peer.on("ulvo/location/data")) {
        const QJsonObject data = m.object();
        ASSERT_EQ(data.value("status"), data.value("rpo"));
        // (Without a route the stop fields keep their plain names.)
        if (!data.value("route").isNull()) {
            EXPECT_TRUE(data.contains(mode.prevField)) << m.payload.constData();
        }
        const std::string status = data.value("status").toString().toStdString();
        if (statuses.empty() || statuses.back() != status)
            statuses.push_back(status);
    }
    const std::string joined = ::testing::PrintToString(statuses);
    ASSERT_GE(statuses.size(), 6u) << joined;
    EXPECT_EQ(statuses.front(), "CALIBRATING") << joined;
    EXPECT_EQ(statuses.back(), "TRIP_END") << joined;
    auto at = [&](const std::string& s) { return std::find(statuses.begin(), statuses.end(), s) - statuses.begin(); };
    EXPECT_LT(at("TRIP_BEGIN"), at("ARRIVAL")) << joined;
    EXPECT_LT(at("ARRIVAL"), at("DEPARTURE")) << joined;
    EXPECT_LT(at("DEPARTURE"), long(statuses.size())) << joined;
    EXPECT_LT(at("ONSTOP"), long(statuses.size())) << joined;
    EXPECT_LT(at("IN_BETWEEN"), long(statuses.size())) << joined;

    // Events: approach, arrival and departure of both stops, in order.
    std::vector<std::string> events;
    for (const Message& m : bed.peer.on("ulvo/location/event")) {
        const QJsonObject event = m.object();
        events.push_back(event.value("type").toString().toStdString() + " "
                         + event.value(mode.stopField).toObject().value("name").toString().toStdString());
        EXPECT_EQ(event.value("route").toObject().value("id"), request.value("route").toObject().value("id"));
    }
    const std::vector<std::string> expected{
        std::string(mode.approaching) + " Stop 1", std::string(mode.arrived) + " Stop 1",
        std::string(mode.leaving) + " Stop 1",     std::string(mode.approaching) + " Stop 2",
        std::string(mode.arrived) + " Stop 2",     std::string(mode.leaving) + " Stop 2"};
    EXPECT_EQ(events, expected);

    // Distances every second while the route ran; the route topic holds the
    // request, then an empty object.
    EXPECT_GE(bed.peer.count("ulvo/location/distances"), 10u);
    const auto routes = bed.peer.on("ulvo/location/route");
    EXPECT_EQ(routes.front().object(), request);
    EXPECT_EQ(routes.back().object(), QJsonObject());
    EXPECT_EQ(bed.d().vehicleMonitor().status().toStdString(), "IDLING");
    EXPECT_GT(bed.d().vehicleMonitor().distance(), 400);

    // The plain form's documents, for the README's tables of them.
    if (!mode.legacy) {
        for (const char* topic : {"ulvo/location/data", "ulvo/location/event", "ulvo/location/distances"}) {
            QJsonArray documents;
            for (const Message& m : bed.peer.on(topic)) {
                const QJsonDocument document = QJsonDocument::fromJson(m.payload);
                documents.append(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()));
            }
            lotvartest::keepDocumentSamples(topic, documents);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, TripTest,
                         ::testing::Values(Mode{false, "approaching", "arrived", "leaving", "poi", "prev"},
                                           Mode{true, "approachingStop", "onStop", "leavingStop", "stop", "prevStop"}),
                         [](const auto& info) { return info.param.legacy ? "Legacy" : "Plain"; });
