// The trip record: when a route is recorded, what reaches the file and when,
// the file name, and the whole KML document as libkml, GDAL's ogrinfo and
// Python's xml.etree read it.
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <kml/dom.h>

#include "Configuration.h"
#include "LotvarTest.h"
#include "Mosquitto.h"
#include "Route.h"
#include "RouteFixture.h"
#include "RouteRecorder.h"

using lotvartest::LogRecorder;
using namespace routetest;

namespace {

// Records are written on the writer's thread: the file is read once it is idle.
constexpr int Written = 10000;

// A disk whose flushes wait until the test lets them through.
class SlowDisk {
public:
    // The returned callable holds a pointer to this object and runs on the writer's thread, so the
    // SlowDisk has to outlive the recorder it is handed to; the tests declare the disk first for
    // that reason.
    RecordWriter::Sync sync()
    {
        return [this](int fd) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Counted before the wait, so the number means flushes begun, not finished. That is
            // what lets waitCalls see a write that is still being held.
            ++m_calls;
            m_changed.notify_all();
            // Waiting gives up the mutex, so calls, waitCalls and release can run while a flush is
            // held. The predicate also covers a flush that begins after release: it passes
            // straight through.
            m_changed.wait(lock, [this] { return m_open; });
            return ::fsync(fd);
        };
    }
    // Opens the disk for good, since m_open is never set back. Held flushes go on and later ones
    // no longer wait.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits until n flushes have begun.
    bool waitCalls(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Gives false if the count is not reached within Written milliseconds, so a writer that
        // never flushes fails the test instead of hanging it.
        return m_changed.wait_for(lock, std::chrono::milliseconds(Written), [&] { return m_calls >= n; });
    }
    int calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
    bool m_open = false;
};

} // namespace

// Member order matters here: settings takes its path from work, and config is built when the
// settings file already exists. Reordering the declarations would use work before its
// construction.
class RecorderTest : public ::testing::Test {
protected:
    // The text in extra lands in the same ini section as path, after it. The default argument lets
    // the test framework construct the fixture without arguments.
    explicit RecorderTest(const std::string& extra = "")
        : settings("[RouteRecorder]\npath=" + work.file("export/rec") + "\n" + extra)
    {
    }

    // Builds an initialised route with a stop at 0, a junction at 150 and a stop at 300, with top
    // merged in by tramRoute. The caller owns it and the recorder only gets the raw pointer, so a
    // route has to live for as long as it is being recorded.
    std::unique_ptr<Route> route(const QString& name = "Line 4 A", const QJsonObject& top = {}, const QString& id = "T1")
    {
        QJsonObject doc = tramRoute(geometry, {{0}, {150, 0, "junction"}, {300}}, top).object();
        // This is a copy of the nested object, so the changed name and id count only once it is
        // inserted back into doc.
        QJsonObject r = doc.value("route").toObject();
        r.insert("name", name);
        r.insert("id", id);
        doc.insert("route", r);
        auto made = std::make_unique<Route>(QJsonDocument(doc), config);
        // An EXPECT rather than an ASSERT, because a fatal assertion returns void and cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(made->init());
        return made;
    }

    // Lists every kind of visible file, not just .kml, so a leftover temporary file shows up in
    // the counts. A folder that does not exist gives an empty list.
    QStringList records() const
    {
        return QDir(QString::fromStdString(work.file("export/rec"))).entryList(QDir::Files, QDir::Name);
    }

    std::string read(const QString& file) const { return work.read("export/rec/" + file.toStdString()); }

    // Runs body after a prelude that leaves ns and top, the document's outer folder, ready for
    // use. What body prints is returned for comparison; a Python error, such as a missing element,
    // gives a non-zero status and fails with the output shown.
    std::string python(const QString& file, const std::string& body) const
    {
        work.write("check.py", "import xml.etree.ElementTree as ET\nns = {'k': 'http://www.opengis.net/kml/2.2'}\n"
                               "top = ET.parse('" + work.file("export/rec/" + file.toStdString())
                                   + "').getroot().find('k:Folder', ns)\n" + body);
        int status = -1;
        const std::string out = testsupport::runCommand("/usr/bin/python3 " + work.file("check.py"), &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    testsupport::TempDir work;
    lotvartest::SettingsFile settings;
    Configuration config;
    RoutePath geometry = straightPath(Origin, 80, 100, 5);
};

// Recording starts if the setting is on or if the route carries a true "recording" or "record". A
// false "recording" does not overrule the setting, as the fourth case shows.
TEST_F(RecorderTest, RouteFlagAgainstTheSetting)
{
    struct Case {
        QJsonObject top;
        bool enabled;
        bool records;
    };
    const Case cases[] = {
        {{}, false, false},
        {{}, true, true},
        {{{"recording", true}}, false, true},
        {{{"recording", false}}, true, true},
        {{{"record", true}}, false, true},
    };
    for (const Case& c : cases) {
        lotvartest::SettingsFile file("[RouteRecorder]\npath=" + work.file("export/rec")
                                      + "\nenabled=" + (c.enabled ? "true" : "false") + "\n");
        // Built after this case's settings file, so it is this configuration, not the fixture's,
        // that carries the enabled value under test.
        Configuration view;
        RouteRecorder recorder(view);
        auto r = route("L", c.top);
        recorder.onRouteStarted(r.get());
        EXPECT_EQ(recorder.isRecording(), c.records) << c.enabled;
        // Ends the recording before r is destroyed at the end of the round. In the first case this
        // also runs with nothing being recorded.
        recorder.onRouteEnded();
    }
}

TEST_F(RecorderTest, FilesAndFlushMoments)
{
    RouteRecorder recorder(config);
    auto first = route("Line 4 A", {{"recording", true}});
    LogRecorder log;
    recorder.onRouteStarted(first.get());
    ASSERT_TRUE(recorder.waitIdle(Written));
    ASSERT_EQ(records().size(), 1);
    const QString name = records()[0];
    EXPECT_TRUE(QRegExp("\\d{8}_\\d{6}_T1_Line4A_Rec\\.kml").exactMatch(name)) << name.toStdString();
    EXPECT_TRUE(log.contains("info [RouteRecorder] Start recording route : (T1) Line 4 A"));
    EXPECT_TRUE(log.contains("info [RouteRecorder] Creating KML Record directory : " + work.file("export/rec")));
    // No position yet: an empty line, and a loss without a last position records nothing.
    EXPECT_EQ(python(name, "print(repr((top.find('k:Placemark/k:LineString/k:coordinates', ns).text or '').strip()))\n"),
              "''\n");
    const std::string initial = read(name);
    recorder.onLostGpsSignal();
    ASSERT_TRUE(recorder.waitIdle(Written));
    EXPECT_EQ(read(name), initial);

    // Positions, route events and modem messages wait for the next flush.
    QDateTime t = QDateTime::currentDateTimeUtc();
    for (double along : {0.0, 5.0, 10.0}) {
        const QGeoPositionInfo fix = fixAt(alongPath(geometry, along), 80, t = t.addSecs(1));
        first->onPositionUpdated(fix);
        recorder.onPositionUpdated(fix);
    }
    recorder.onModemSignalUpdated(100, "LTE");
    recorder.onModemStateUpdated("connected", "Reason: none\nDevice: m");
    ASSERT_TRUE(recorder.waitIdle(Written));
    EXPECT_EQ(read(name), initial);
    // Two losses in a row give two events, so a repeated signal is not merged with the one before.
    // The loss is also what brings the waiting positions and modem messages into the file.
    recorder.onLostGpsSignal();
    recorder.onLostGpsSignal();
    ASSERT_TRUE(recorder.waitIdle(Written));
    EXPECT_NE(read(name), initial);
    // The slice from 9 cuts off what precedes the event label. Folders 2 and 3 are the route and
    // modem events, and the 3 printed last is one coordinate for each fix sent above.
    EXPECT_EQ(python(name, "events = top.findall('k:Folder', ns)[2].findall('k:Placemark', ns)\n"
                           "print([e.find('k:name', ns).text[9:] for e in events])\n"
                           "modem = top.findall('k:Folder', ns)[3].findall('k:Placemark', ns)\n"
                           "print([(m.find('k:name', ns).text[9:], m.find('k:description', ns).text) for m in modem])\n"
                           "print(len(top.find('k:Placemark/k:LineString/k:coordinates', ns).text.split()))\n"),
              "['GPS_LOST', 'GPS_LOST']\n[('LTE (100%)', 'Access : LTE\\nSignal Level : 100%'), ('connected', "
              "'Reason: none\\nDevice: m')]\n3\n");
    // The top folder carries the flush time, the file name the start time.
    EXPECT_EQ(python(name, "print(top.find('k:name', ns).text[22:])\n"), "(T1) Line 4 A\n");

    // A second route ends the first: its final record, then a new file.
    auto second = route("Other", {{"recording", true}}, "T2");
    // Cleared so that the messages checked below can only come from the change of route.
    log.clear();
    recorder.onRouteStarted(second.get());
    ASSERT_TRUE(recorder.waitIdle(Written));
    EXPECT_TRUE(log.contains("info [RouteRecorder] Stop recording route : (T1) Line 4 A"));
    EXPECT_TRUE(log.contains("info [RouteRecorder] Start recording route : (T2) Other"));
    EXPECT_EQ(records().size(), 2);
    EXPECT_EQ(recorder.cleanupInterval(), 5000); // the end of a trip brings the clean-up near
    recorder.onRouteEnded();
    EXPECT_FALSE(recorder.isRecording());
    ASSERT_TRUE(recorder.waitIdle(Written));
    EXPECT_EQ(records().filter(".tmp").size(), 0);
    EXPECT_EQ(recorder.cleanupInterval(), 5000);
}

TEST_F(RecorderTest, WholeDocumentByThreeReaders)
{
    FakeClock clock;
    RouteRecorder recorder(config);
    auto r = route("Line 4 A", {{"recording", true}});
    recorder.onRouteStarted(r.get());
    // The route's own signals are the oracle for the events in the file.
    std::string emitted;
    // Each entry is written as Python prints a list item with a separator in front, for example ",
    // 'ARRIVED 1'". Dropping the first two characters later turns the whole string into the inside
    // of a printed list.
    const auto note = [&](const char* kind) {
        return [&emitted, kind](const QJsonValue& poi, qint32) {
            emitted += std::string(", '") + kind + " " + std::to_string(poi.toObject().value("id").toInt()) + "'";
        };
    };
    QObject::connect(r.get(), &Route::approaching, note("APPROACHING"));
    QObject::connect(r.get(), &Route::arrived, note("ARRIVED"));
    QObject::connect(r.get(), &Route::leaving, note("LEAVING"));
    QObject::connect(r.get(), &Route::routeStatusChanged,
                     [&] { emitted += ", '" + r->routeStatus().toStdString() + "'"; });
    QDateTime t = QDateTime::currentDateTimeUtc();
    // Eight fixes standing at 0, then 24 from 10 to 240 in steps of 10, make the 32 track points
    // expected at the end. The drive stops short of the last stop at 300.
    std::vector<double> drive(8, 0.0);
    for (double along = 10; along <= 240; along += 10)
        drive.push_back(along);
    for (double along : drive) {
        // The fake clock moves by the same second as the fix's timestamp, so both notions of time
        // stay in step.
        clock.advance(1000);
        const QGeoPositionInfo fix = fixAt(alongPath(geometry, along), 80, t = t.addSecs(1));
        r->onPositionUpdated(fix);
        recorder.onPositionUpdated(fix);
    }
    // Without any event the substr(2) below would throw or compare an empty list, which would
    // prove nothing.
    ASSERT_GT(emitted.size(), 2u);
    // Puts one entry in the modem folder, so the visibility and colour checks on it have something
    // to read.
    recorder.onModemSignalUpdated(62.5, "UMTS");
    recorder.onRouteEnded();
    ASSERT_TRUE(recorder.waitIdle(Written));
    ASSERT_EQ(records().size(), 1);
    const QString name = records()[0];

    const kmldom::ElementPtr root = kmldom::Parse(read(name), nullptr);
    ASSERT_TRUE(root);
    const kmldom::FolderPtr top = kmldom::AsFolder(kmldom::AsKml(root)->get_feature());
    ASSERT_TRUE(top);
    // Fatal on purpose: the loop below indexes eight features and must not run past a shorter
    // array.
    ASSERT_EQ(top->get_feature_array_size(), 8u);
    const char* const names[] = {"Bus", "Route", "LINESTRING Start", "LINESTRING End", "Stops",
                                 "Traffic Lights & Junctions", "Route Events", "Modem Events"};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(top->get_feature_array_at(i)->get_name(), names[i]);

    int status = -1;
    const std::string info = testsupport::runCommand("ogrinfo -al -so " + work.file("export/rec/" + name.toStdString()), &status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_NE(info.find("Layer name: Stops"), std::string::npos) << info;
    EXPECT_NE(info.find("Layer name: Route Events"), std::string::npos) << info;
    EXPECT_NE(info.find("Layer name: Modem Events"), std::string::npos) << info;

    const std::string out = python(name, R"(
marks = top.findall('k:Placemark', ns)
folders = top.findall('k:Folder', ns)
print([m.find('k:Style/k:LineStyle/k:color', ns).text for m in marks[:2]])
print([f.find('k:visibility', ns) is not None and f.find('k:visibility', ns).text for f in folders])
print([p.find('k:name', ns).text for p in folders[0].findall('k:Placemark', ns)])
print([p.find('k:name', ns).text for p in folders[1].findall('k:Placemark', ns)])
events = folders[2].findall('k:Placemark', ns)
print([e.find('k:name', ns).text[9:] for e in events])
print({e.find('k:visibility', ns).text for e in events + folders[3].findall('k:Placemark', ns)})
print({e.find('k:Style/k:LabelStyle/k:color', ns).text for e in events},
      {e.find('k:Style/k:LabelStyle/k:color', ns).text for e in folders[3].findall('k:Placemark', ns)})
coords = [c.text.split() for c in top.iter('{http://www.opengis.net/kml/2.2}coordinates') if c.text]
print({len(p.split(',')) for c in coords for p in c}, len(coords[0]))
)");
    // KML colours are written alpha, blue, green, red, so ff0000ff is opaque red, ff00ffff yellow
    // and ff00ff00 green. False stands for a folder without a visibility element. The sets hold
    // one value each because all entries agree, and {2} means that coordinates are longitude and
    // latitude without altitude.
    EXPECT_EQ(out,
              "['ff0000ff', 'ff00ffff']\n"
              "[False, False, '0', '0']\n"
              "['(1) Stop 1 [stop]', '(3) Stop 3 [stop]']\n"
              "['(2) Stop 2 [junction]']\n"
              "[" + emitted.substr(2) + "]\n"
              "{'0'}\n"
              "{'ff0000ff'} {'ff00ff00'}\n"
              "{2} 32\n")
        << out;
}

TEST_F(RecorderTest, HostileRouteNameStaysInTheRecordFolder)
{
    RouteRecorder recorder(config);
    auto r = route("../../x\ny", {{"recording", true}}, "../id");
    recorder.onRouteStarted(r.get());
    recorder.onRouteEnded();
    ASSERT_TRUE(recorder.waitIdle(Written));
    const QStringList files = records();
    ASSERT_EQ(files.size(), 1);
    // Slashes and the line break each become an underscore while dots stay: "../id" gives ".._id"
    // and the name gives ".._.._x_y".
    EXPECT_TRUE(files[0].endsWith("_.._id_.._.._x_y_Rec.kml")) << files[0].toStdString();
    // Two levels up from export/rec is the work folder itself, which is where a name that kept its
    // slashes could have led.
    EXPECT_EQ(QDir(QString::fromStdString(work.path())).entryList(QDir::Files).filter(".kml").size(), 0);
}

TEST_F(RecorderTest, UnwritableFolder)
{
    // A plain file in place of the parent folder makes creating export/rec fail whatever the
    // user's rights are, even for root.
    work.write("export", "a file where the folder should be");
    auto r = route("L", {{"recording", true}});
    RouteRecorder recorder(config);
    LogRecorder log;
    recorder.onRouteStarted(r.get());
    ASSERT_TRUE(recorder.waitIdle(Written));
    EXPECT_TRUE(log.contains("critical [RouteRecorder] ERROR: Could not create directory"));
    // The failed folder does not end the recording, and the writer still becomes idle. The route
    // is declared before the recorder and so outlives it.
    EXPECT_TRUE(recorder.isRecording());
}

TEST_F(RecorderTest, RecordsWaitingForASlowDiskAreAllWrittenAtStop)
{
    SlowDisk disk;
    auto r = route("Line 4 A", {{"recording", true}});
    // Held by pointer so that the test can choose the moment of destruction, which is the step
    // being tested.
    auto recorder = std::make_unique<RouteRecorder>(config, nullptr, disk.sync());
    LogRecorder log;
    // The start's record waits for the disk; the recorder goes on.
    recorder->onRouteStarted(r.get());
    ASSERT_TRUE(disk.waitCalls(1));
    // A timeout of 0 only asks for the present state: the first write is still held in its flush.
    EXPECT_FALSE(recorder->waitIdle(0));
    QDateTime t = QDateTime::currentDateTimeUtc();
    for (double along : {0.0, 5.0, 10.0}) {
        const QGeoPositionInfo fix = fixAt(alongPath(geometry, along), 80, t = t.addSecs(1));
        r->onPositionUpdated(fix);
        recorder->onPositionUpdated(fix);
    }
    recorder->onLostGpsSignal();
    // The trip's last record replaces the one still waiting.
    recorder->onRouteEnded();
    // The recorder's destructor waits for its writes, so the disk has to be freed from another
    // thread. It waits for the log line to prove that the destructor met unfinished writes, but
    // gives up after 1000 rounds of 10 ms and releases anyway, so a missing message fails the test
    // rather than blocking it.
    std::thread disk_frees([&] {
        for (int i = 0; i < Written / 10 && !log.contains("Finishing 2 record write(s)"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        disk.release();
    });
    recorder.reset();
    disk_frees.join();
    EXPECT_TRUE(log.contains("info [RouteRecorder] Finishing 2 record write(s)"));
    // One flush for the start's record and one for the last. The record made at the GPS loss was
    // replaced before it reached the disk, yet its event and the three positions are in the final
    // file.
    EXPECT_EQ(disk.calls(), 2);
    ASSERT_EQ(records().size(), 1);
    EXPECT_EQ(python(records()[0], "events = top.findall('k:Folder', ns)[2].findall('k:Placemark', ns)\n"
                                   "print([e.find('k:name', ns).text[9:] for e in events])\n"
                                   "print(len(top.find('k:Placemark/k:LineString/k:coordinates', ns).text.split()))\n"),
              "['GPS_LOST']\n3\n");
}

TEST_F(RecorderTest, AtMostFourFilesWaitForASlowDisk)
{
    SlowDisk disk;
    // Declared before the recorder so that the routes outlive it; each start also ends the route
    // before it, which is still needed then.
    std::vector<std::unique_ptr<Route>> routes;
    for (int i = 0; i < 5; ++i)
        routes.push_back(route("L", {{"recording", true}}, "T" + QString::number(i)));
    RouteRecorder recorder(config, nullptr, disk.sync());
    LogRecorder log;
    // T0's first record is on its way; T0's last and T1 to T3 wait; T4 finds no room.
    for (auto& r : routes) {
        recorder.onRouteStarted(r.get());
        // Matters in the first round: T0's first record must already be in its flush before T1
        // starts, or T0's last record could replace it in the queue and the counts below would
        // change. Later rounds return at once.
        ASSERT_TRUE(disk.waitCalls(1));
    }
    EXPECT_EQ(log.count("critical [RouteRecorder] ERROR: record writer busy, not saved : "), 1u);
    EXPECT_TRUE(log.contains("_T4_L_Rec.kml"));
    disk.release();
    ASSERT_TRUE(recorder.waitIdle(Written));
    // T0 is written twice, first and last record, and T1 to T3 once each, as their last records
    // take the place of their waiting first ones. That makes five flushes but four files, since
    // T0's two records share a name.
    EXPECT_EQ(disk.calls(), 5);
    const QStringList files = records();
    ASSERT_EQ(files.size(), 4) << files.join(' ').toStdString();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(files.filter(QString("_T%1_L_Rec.kml").arg(i)).size(), 1) << i;
    // A later record of the trip finds room again.
    recorder.onRouteEnded();
    ASSERT_TRUE(recorder.waitIdle(Written));
    // The refused write lost only that one record: the recording of T4 went on, and its last
    // record creates the file.
    EXPECT_EQ(records().filter("_T4_L_Rec.kml").size(), 1);
}
