// Simulation paths and files: RMC sentences checked by Python, KML paths
// from our own, GDAL's and broken files, the simulation file a route takes
// or writes (played back by the GPS half's simulator) and the route's KML
// export read by libkml, GDAL's ogrinfo and Python's xml.etree.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <kml/dom.h>

#include "Configuration.h"
#include "LotvarTest.h"
#include "Mosquitto.h"
#include "Route.h"
#include "RouteFixture.h"
#include "SimulationPath.h"
#include "gps/GPSSimulator.h"

using lotvartest::LogRecorder;
using namespace routetest;

namespace {


// Runs the script as check.py from dir and returns what it printed. An assert that fails in Python
// ends the script with a non-zero status, which fails the calling test here and shows the
// traceback if the output holds it.
std::string python(const testsupport::TempDir& dir, const std::string& script)
{
    dir.write("check.py", script);
    int status = -1;
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + dir.file("check.py"), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Empty parts are dropped, so a final newline would not count as a line. A file that cannot be
// opened fails the test and gives an empty list.
QStringList readLines(const QString& file)
{
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// KML writes longitude before latitude, with an optional altitude third. The Point comes first and
// must be passed over, and the line sits one Folder deeper. Only its first vertex has an altitude.
const char* const PointThenLine = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Placemark><name>p</name><Point><coordinates>13.1,52.1</coordinates></Point></Placemark>
<Folder><Placemark><name>l</name><LineString><coordinates>13.40,52.50,7 13.41,52.51 13.42,52.52</coordinates></LineString></Placemark></Folder>
</Document></kml>)";

// The only line lies inside a MultiGeometry, where the loader does not look, so this well-formed
// file stands for one without a usable path.
const char* const MultiOnly = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Placemark><MultiGeometry>
<LineString><coordinates>13.40,52.50 13.41,52.51</coordinates></LineString></MultiGeometry></Placemark></kml>)";

} // namespace

TEST(NmeaSentences, Fields)
{
    EXPECT_TRUE(CoordOps::pathToNmea(RoutePath()).isEmpty());
    struct Case {
        QGeoCoordinate coord;
        const char* text;
    };
    // The fraction of a degree becomes minutes with three decimals: 1.0875 is 1 degree and 0.0875
    // * 60 = 5.250 minutes. In 48.99999999 the minutes are 59.9999994, which round to 60.000 and
    // must carry into the degrees as 4900.000, not appear as 4860.000. The last case carries the
    // same way, up to 180 degrees.
    const Case cases[] = {
        {QGeoCoordinate(-5.5, 13.25), "0530.000,S,01315.000,E"},
        {QGeoCoordinate(0, 0), "0000.000,N,00000.000,E"},
        {QGeoCoordinate(1.0875, -0.5), "0105.250,N,00030.000,W"},
        {QGeoCoordinate(48.99999999, 170.999999), "4900.000,N,17100.000,E"},
        {QGeoCoordinate(-89.5, -179.9999999), "8930.000,S,18000.000,W"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CoordOps::coordToNmea(c.coord), c.text);
    // The checksum is the XOR of the characters after the dollar sign: 'A' is 0x41, and 0x41 ^
    // 0x42 is 0x03, written with its leading zero. With no characters it stays 00.
    EXPECT_EQ(CoordOps::nmeaChecksum("$A"), "41");
    EXPECT_EQ(CoordOps::nmeaChecksum("$AB"), "03");
    EXPECT_EQ(CoordOps::nmeaChecksum("$"), "00");

    // A single point has no next point to take speed and course from, so both are zero.
    const QStringList one = CoordOps::pathToNmea(RoutePath{Origin});
    ASSERT_EQ(one.size(), 1);
    EXPECT_TRUE(one[0].contains(",A,5230.000,N,01324.000,E,0.00,0.00,")) << one[0].toStdString();

    // Across midnight UTC: consecutive seconds, the date turning.
    const QDateTime start(QDate(2026, 12, 31), QTime(23, 59, 59), QTimeZone::utc());
    // Three points 4 m apart, one second each: 4 m/s * 3.6 / 1.852 = 7.78 knots, on course 45. The
    // last sentence has no successor and falls back to zero speed and course.
    const QStringList lines = CoordOps::pathToNmea(straightPath(Origin, 45, 4, 3), start);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("$GPRMC,235959.000,A,"));
    EXPECT_TRUE(lines[0].contains(",7.78,45.00,311226,,,A*"));
    EXPECT_TRUE(lines[1].startsWith("$GPRMC,000000.000,A,"));
    EXPECT_TRUE(lines[1].contains(",010127,,,A*"));
    EXPECT_TRUE(lines[2].contains(",0.00,0.00,010127,,,A*"));

    // Python's own XOR over every sentence written.
    testsupport::TempDir dir;
    // The script's newline="" keeps Python from translating line ends, so a stray carriage return
    // would spoil the comparison of digits. A count of exactly 60 also shows that no newline
    // follows the last sentence. The number printed after "ok" says how many checksums were below
    // 16 and so needed the leading zero; it is not checked.
    const QStringList many = CoordOps::pathToNmea(straightPath(QGeoCoordinate(-33.9, -70.6), 200, 37, 60));
    ASSERT_TRUE(CoordOps::saveNmea(QString::fromStdString(dir.file("t.nmea")), many));
    const std::string out = python(dir, R"(
from functools import reduce
lines = open(")" + dir.file("t.nmea") + R"(", newline="").read().split("\n")
assert len(lines) == 60, len(lines)
low = 0
for line in lines:
    body, digits = line[1:].split("*")
    value = reduce(lambda a, c: a ^ ord(c), body, 0)
    assert digits == "%02X" % value, line
    low += value < 16
print("ok", low)
)");
    EXPECT_EQ(out.rfind("ok", 0), 0u) << out;
}

TEST(NmeaSentences, SaveNmea)
{
    testsupport::TempDir dir;
    // A missing directory is not created; the call only returns false.
    EXPECT_FALSE(CoordOps::saveNmea(QString::fromStdString(dir.file("missing/x.nmea")), {"a"}));
    // The old content is longer than the new, so a file opened without truncation would keep a
    // tail of it.
    dir.write("x.nmea", "old content that is longer\n");
    ASSERT_TRUE(CoordOps::saveNmea(QString::fromStdString(dir.file("x.nmea")), {"a", "b"}));
    EXPECT_EQ(dir.read("x.nmea"), "a\nb");
}

TEST(KmlPath, Sources)
{
    lotvartest::SettingsFile settings;
    testsupport::TempDir dir;
    const auto load = [&](const std::string& name) { return CoordOps::loadPathFromKML(QString::fromStdString(dir.file(name))); };
    dir.write("two.kml", PointThenLine);
    const RoutePath path = load("two.kml");
    ASSERT_EQ(path.size(), 3);
    // The altitude is part of the comparison. A vertex without one must load as altitude 0: a
    // QGeoCoordinate made from latitude and longitude alone has a NaN altitude and would not
    // compare equal.
    EXPECT_EQ(path[0], QGeoCoordinate(52.50, 13.40, 7));
    EXPECT_EQ(path[2], QGeoCoordinate(52.52, 13.42, 0));

    LogRecorder log;
    dir.write("multi.kml", MultiOnly);
    EXPECT_TRUE(load("multi.kml").isEmpty());
    EXPECT_TRUE(log.contains("critical [CoordOps] ERROR: Linestring not found in KML."));

    // A LineString without coordinates is reported like a missing one.
    dir.write("empty.kml", R"(<kml xmlns="http://www.opengis.net/kml/2.2"><Placemark><LineString/></Placemark></kml>)");
    log.clear();
    EXPECT_TRUE(load("empty.kml").isEmpty());
    EXPECT_TRUE(log.contains("critical [CoordOps] ERROR: Linestring not found in KML."));

    dir.write("text.kml", "this is not xml");
    log.clear();
    EXPECT_TRUE(load("text.kml").isEmpty());
    const auto lines = log.lines();
    // Exactly two lines: our own with the file name, then one more under the same category. The
    // wording of the second is left open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "critical [CoordOps] ERROR: Could not parse KML file : " + dir.file("text.kml"));
    EXPECT_EQ(lines[1].rfind("critical [CoordOps] ", 0), 0u);

    log.clear();
    EXPECT_TRUE(load("none.kml").isEmpty());
    EXPECT_TRUE(log.contains("critical [CoordOps] ERROR: Could not open KML file: cannot open '" + dir.file("none.kml")
                             + "': No such file or directory"));

    // A KML file written by GDAL.
    dir.write("line.geojson", R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"name": "g"},
      "geometry": {"type": "LineString", "coordinates": [[13.4, 52.5], [13.5, 52.6], [13.6, 52.55]]}}]})");
    int status = -1;
    // Needs GDAL's ogr2ogr on the search path. The coordinates go through another program's number
    // formatting, hence the tolerance below instead of exact equality.
    testsupport::runCommand("ogr2ogr -f KML " + dir.file("gdal.kml") + " " + dir.file("line.geojson"), &status);
    ASSERT_EQ(status, 0);
    const RoutePath gdal = load("gdal.kml");
    ASSERT_EQ(gdal.size(), 3);
    EXPECT_NEAR(gdal[1].latitude(), 52.6, 1e-9);
    EXPECT_NEAR(gdal[1].longitude(), 13.5, 1e-9);
}

// Gives each test an empty directory of its own as the place where routes look for simulation
// files. The member order matters: settings is initialised from the path of routes, and config is
// built once the settings are in place.
class SimulationFiles : public ::testing::Test {
protected:
    explicit SimulationFiles(const std::string& extra = "")
        : settings("[simulation]\ndirectory=" + routes.path() + "\n" + extra)
    {
    }

    // Makes a tram route with mode 1 and the given id, on which the file lookup depends.
    // QJsonObject::value returns a copy, so the changed route object has to be inserted back. The
    // caller owns the route and can end its life to see what becomes of its file.
    std::unique_ptr<Route> simulated(const std::vector<StopSpec>& stops, const QString& id = "T1")
    {
        QJsonObject doc = tramRoute(geometry, stops, QJsonObject{{"mode", 1}}).object();
        QJsonObject route = doc.value("route").toObject();
        route.insert("id", id);
        doc.insert("route", route);
        return std::make_unique<Route>(QJsonDocument(doc), config);
    }

    testsupport::TempDir routes;
    lotvartest::SettingsFile settings;
    Configuration config;
    // Six points 100 m apart, so 500 m in all.
    RoutePath geometry = straightPath(Origin, 80, 100, 6);
};

TEST_F(SimulationFiles, NmeaFileIsTakenBeforeKml)
{
    routes.write("T1.a.nmea", "$GPRMC\n");
    routes.write("T1.b.kml", PointThenLine);
    routes.write("T1.nmea", "not matching");
    QString file;
    {
        auto route = simulated({{100}, {300}});
        ASSERT_TRUE(route->init());
        file = route->simulationFile();
        EXPECT_EQ(file, QString::fromStdString(routes.file("T1.a.nmea")));
    }
    // The route is gone by now. A file it merely found must outlive it, unlike one it wrote
    // itself.
    EXPECT_TRUE(QFile::exists(file));
}

TEST_F(SimulationFiles, KmlFileBecomesATemporaryFile)
{
    routes.write("T1.path.kml", PointThenLine);
    LogRecorder log;
    QString file;
    {
        auto route = simulated({{100}});
        ASSERT_TRUE(route->init());
        file = route->simulationFile();
        EXPECT_TRUE(file.startsWith("/dev/shm/simulation_"));
        EXPECT_TRUE(file.endsWith(".nmea"));
        const QStringList lines = readLines(file);
        // One sentence for each KML vertex: a path from KML is written as it is, without the
        // interpolation that the route's own geometry gets.
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines[0].contains(",5230.000,N,01324.000,E,"));
        // The NMEA search comes first and finds nothing, and then the KML search follows.
        EXPECT_TRUE(log.contains("info [Route] Found 0 NMEA simulation file(s) for route : (T1) Test line"));
        EXPECT_TRUE(log.contains("info [Route] Found 1 KML simulation file(s) for route : (T1) Test line"));
    }
    // The temporary file goes away with the route that wrote it.
    EXPECT_FALSE(QFile::exists(file));
}

// The KML file is found but yields no path, so the geometry is used as if there were no file. The
// expected count comes from the same interpolation, which pins the 4 m spacing that applies
// without a resolution setting.
TEST_F(SimulationFiles, UnusableKmlFallsBackToTheGeometry)
{
    routes.write("T1.x.kml", MultiOnly);
    QString file;
    {
        auto route = simulated({{100}});
        ASSERT_TRUE(route->init());
        file = route->simulationFile();
        // 500 m of geometry at 4 m a sentence.
        EXPECT_EQ(readLines(file).size(), CoordOps::linearInterpolation(route->geometry(), 4).size());
    }
    EXPECT_FALSE(QFile::exists(file));
}

// Used as a wildcard, the id 1* would match both files. It has to be taken literally, match
// neither and lead to a generated file. In turn, id 1 must not pick up the file of route 12.
TEST_F(SimulationFiles, IdIsNoPattern)
{
    routes.write("12.a.nmea", "x");
    routes.write("1.b.nmea", "x");
    auto star = simulated({{100}}, "1*");
    ASSERT_TRUE(star->init());
    EXPECT_TRUE(star->simulationFile().startsWith("/dev/shm/"));
    auto one = simulated({{100}}, "1");
    ASSERT_TRUE(one->init());
    EXPECT_EQ(one->simulationFile(), QString::fromStdString(routes.file("1.b.nmea")));
}

TEST_F(SimulationFiles, WrittenFilePlaysAlongTheRoute)
{
    auto route = simulated({{0}, {250}, {480}});
    ASSERT_TRUE(route->init());
    EXPECT_EQ(route->poiSnap().size(), 3);
    EXPECT_EQ(route->poiSnap()[0].toInt(), 0);
    EXPECT_EQ(route->poiSnap()[2].toInt(), route->findPoi(2)->snapIndex());
    const RoutePath points = CoordOps::linearInterpolation(route->geometry(), 4);
    // The player reads the route's temporary file, so the route must still be alive here.
    GPSSimulator player(route->simulationFile());
    ASSERT_EQ(player.count(), points.size());
    const QStringList lines = readLines(route->simulationFile());
    // A thousandth of a minute of latitude is 1852 m / 1000, about 1.85 m, just under the bound of
    // 1.9 m. Longitude steps are shorter away from the equator.
    for (int i = 0; i < lines.size(); ++i) {
        QGeoPositionInfo fix;
        ASSERT_TRUE(GPSSimulator::parseRMC(lines[i].toUtf8(), fix)) << lines[i].toStdString();
        // Within the rounding of a thousandth of a minute.
        EXPECT_LT(sphereDistance(fix.coordinate(), points[i]), 1.9) << i;
    }
    std::vector<QGeoPositionInfo> played;
    QObject::connect(&player, &GPSSimulator::positionUpdated, [&](const QGeoPositionInfo& p) { played.push_back(p); });
    player.setSpeed(20);
    player.play();
    ASSERT_TRUE(lotvartest::waitUntil([&] { return played.size() >= 3; }, 10000));
    player.stop();
    EXPECT_LT(sphereDistance(played[1].coordinate(), points[1]), 1.9);
    // Sentences 4 m and one second apart give 4 m/s, and setSpeed does not change the speed stated
    // in the fix. The tolerance covers knots written with two decimals: 7.78 knots is 4.002 m/s.
    EXPECT_NEAR(played[1].attribute(QGeoPositionInfo::GroundSpeed), 4, 0.01);
}

// The drive has to be copied first, since the lookup goes by the configured directory and not by
// where the route document lies. The test also holds the id in tram.json and the name of the drive
// file together.
TEST_F(SimulationFiles, SampleRouteTakesItsDrive)
{
    const std::string sample = sourceDir() + "/lotvar/samples/sample-5k/";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(sample + "sample-5k.drive.nmea"),
                            QString::fromStdString(routes.file("sample-5k.drive.nmea"))));
    Route route(readJson(sample + "tram.json"), config);
    ASSERT_TRUE(route.init());
    EXPECT_EQ(route.simulationFile(), QString::fromStdString(routes.file("sample-5k.drive.nmea")));
    EXPECT_GT(GPSSimulator(route.simulationFile()).count(), 500);
}

// A configured resolution and the spacing that must result from it.
struct ResolutionCase {
    int setting;
    int metres;
};

// Adds a location section to the settings that the base fixture writes. GetParam is static and its
// value is set before the fixture is built, so it can be used in the base class initialiser.
class SimulationResolution : public SimulationFiles, public ::testing::WithParamInterface<ResolutionCase> {
protected:
    SimulationResolution()
        : SimulationFiles("[location]\nsimulationResolution=" + std::to_string(GetParam().setting) + "\n")
    {
    }
};

TEST_P(SimulationResolution, Densified)
{
    auto route = simulated({{100}});
    ASSERT_TRUE(route->init());
    EXPECT_EQ(readLines(route->simulationFile()).size(),
              CoordOps::linearInterpolation(route->geometry(), GetParam().metres).size());
}

// 4 and 16 are taken as given, while 0 and 20 are out of range and give 1 m. That differs from
// leaving the setting out, which gives 4 m.
INSTANTIATE_TEST_SUITE_P(Settings, SimulationResolution,
                         ::testing::Values(ResolutionCase{0, 1}, ResolutionCase{20, 1}, ResolutionCase{4, 4},
                                           ResolutionCase{16, 16}));

// Mixes the kinds of stop: the junction must go into a folder of its own, while plain stops and
// the station share the other one.
TEST_F(SimulationFiles, ExportToKml)
{
    QJsonObject doc = tramRoute(geometry, {{0}, {150, 0, "junction"}, {250, 0, "station"}, {400}}).object();
    Route route{QJsonDocument(doc), config};
    ASSERT_TRUE(route.init());
    testsupport::TempDir out;
    const QString file = QString::fromStdString(out.file("route.kml"));
    route.exportToKml(file);

    // libkml reads it back.
    const kmldom::ElementPtr root = kmldom::Parse(out.read("route.kml"), nullptr);
    // Parse returns null for broken KML, and AsFolder returns null if the top feature is no
    // Folder, so both are asserted before use.
    ASSERT_TRUE(root);
    const kmldom::FolderPtr top = kmldom::AsFolder(kmldom::AsKml(root)->get_feature());
    ASSERT_TRUE(top);
    EXPECT_EQ(top->get_name(), "(T1) Test line");
    // The path placemark and the two folders.
    ASSERT_EQ(top->get_feature_array_size(), 3u);
    // The export also has to suit our own loader, point for point and within a millimetre.
    const RoutePath path = CoordOps::loadPathFromKML(file);
    ASSERT_EQ(path.size(), route.path().size());
    EXPECT_NEAR(path[10].distanceTo(route.path()[10]), 0, 1e-3);

    // GDAL's reader: one layer per folder, with its placemark count.
    int status = -1;
    const std::string info = testsupport::runCommand("ogrinfo -al -so " + out.file("route.kml"), &status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_NE(info.find("Layer name: Stops"), std::string::npos) << info;
    EXPECT_NE(info.find("Layer name: Traffic Lights & Junctions"), std::string::npos) << info;
    EXPECT_NE(info.find("Feature Count: 3"), std::string::npos) << info;
    // grep prints the count and a newline, so only the first character is compared. The path must
    // be the only line among the features.
    const std::string lines = testsupport::runCommand("ogrinfo -al " + out.file("route.kml") + " | grep -c LINESTRING");
    EXPECT_EQ(lines.substr(0, 1), "1");

    // Python: names, order and coordinates.
    const std::string py = python(out, R"(
import xml.etree.ElementTree as ET
ns = {"k": "http://www.opengis.net/kml/2.2"}
top = ET.parse(")" + out.file("route.kml") + R"(").getroot().find("k:Folder", ns)
children = [c.find("k:name", ns).text for c in top if c.tag.endswith(("Placemark", "Folder"))]
stops = [p.find("k:name", ns).text for p in top.findall("k:Folder", ns)[0].findall("k:Placemark", ns)]
others = [p.find("k:name", ns).text for p in top.findall("k:Folder", ns)[1].findall("k:Placemark", ns)]
first = top.find("k:Placemark/k:LineString/k:coordinates", ns).text.split()[0].split(",")
print(children, stops, others, round(float(first[0]), 6), round(float(first[1]), 6))
)");
    // Stops are numbered along the route and not per folder, so the junction keeps number 2 and
    // the Stops folder goes from 1 to 3. The first coordinate is longitude, then latitude.
    EXPECT_EQ(py, "['Path', 'Stops', 'Traffic Lights & Junctions'] ['(1) Stop 1 [stop]', '(3) Stop 3 [station]', "
                  "'(4) Stop 4 [stop]'] ['(2) Stop 2 [junction]'] 13.4 52.5\n");

    LogRecorder log;
    // An export into a missing directory logs an error and creates nothing.
    route.exportToKml(QString::fromStdString(out.file("missing/route.kml")));
    EXPECT_TRUE(log.contains("critical [Route] ERROR: could not open for writing : " + out.file("missing/route.kml")));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(out.file("missing/route.kml"))));
}
