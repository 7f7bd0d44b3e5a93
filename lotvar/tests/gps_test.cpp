// GPS status record, week-rollover correction, the NMEA sentence functions
// and the route simulator over fixtures written by the receiver-side
// generator (sim/gnss/make_track.py).
#include <QDateTime>
#include <QGeoCoordinate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "LotvarTest.h"
#include "Mosquitto.h"
#include "gps/GPSSimulator.h"
#include "gps/GpsStatus.h"
#include "gps/Nmea.h"
#include "gps/Rollover.h"

using lotvartest::LogRecorder;
using lotvartest::spin;
using lotvartest::waitUntil;

namespace {

// make_track.py's sentences and its description of them.
struct Fixture {
    // Holds both generated files, track.nmea and track.json. The simulator tests keep the Fixture
    // in scope while they use these paths.
    testsupport::TempDir dir;
    QString nmea() const { return QString::fromStdString(dir.file("track.nmea")); }
    QJsonObject expected() const
    {
        // The description is read and parsed again on each call, so callers take what they need
        // once, as the play-back test does with the "fixes" array.
        return QJsonDocument::fromJson(QByteArray::fromStdString(dir.read("track.json"))).object();
    }
};

// Runs the generator with the source root taken from ULVO_SOURCE_DIR, or the current directory
// when that is not set. The options go into the command line unquoted, which is why one string
// such as "--count 10 --date 2019-04-06" can carry several arguments.
std::unique_ptr<Fixture> generate(const std::string& options = "")
{
    auto f = std::make_unique<Fixture>();
    const char* root = std::getenv("ULVO_SOURCE_DIR");
    // Starts as a failure, so a command that never reports a status is not taken for a success.
    int status = -1;
    testsupport::runCommand(std::string("/usr/bin/python3 ") + (root ? root : ".") + "/sim/gnss/make_track.py "
                                + f->dir.file("track.nmea") + " " + f->dir.file("track.json") + " " + options,
                            &status);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. After a failed generator run the caller still gets a Fixture, and its own count
    // checks fail next.
    EXPECT_EQ(status, 0);
    return f;
}

// Gives the time a fixed coordinate and ground speed, so that the rollover test can tell whether
// the correction carries the rest of the position through unchanged.
QGeoPositionInfo positionAt(const QDateTime& stamp)
{
    QGeoPositionInfo info(QGeoCoordinate(48.1, 11.5), stamp);
    info.setAttribute(QGeoPositionInfo::GroundSpeed, 3.5);
    return info;
}

} // namespace

// Walks both conversions through every day of the range against Python's calendar: the date must
// give the day number and the day number must give the date back. Day 1 is 1 January 1980, because
// the table subtracts the ordinal of 31 December 1979.
TEST(Rollover, DayNumbersAndDatesMatchPythonsCalendarFrom1980To2089)
{
    const std::string table = testsupport::runCommand(
        "/usr/bin/python3 -c 'import datetime\n"
        "base = datetime.date(1979, 12, 31).toordinal()\n"
        "d = datetime.date(1980, 1, 1)\n"
        "while d.year < 2090:\n"
        "    print(d.year, d.month, d.day, d.toordinal() - base)\n"
        "    d += datetime.timedelta(days=1)'");
    std::istringstream in(table);
    int rows = 0;
    int wrong = 0;
    // Reading ends when the next four numbers cannot be extracted. A Python run that prints
    // nothing would leave wrong at 0, so the row count below is what proves that the comparison
    // took place.
    for (int y, m, d, n; in >> y >> m >> d >> n; ++rows) {
        // The highest number in the table, 40178, fits into 16 bits, so the cast loses nothing.
        const Date1980 back = date_1980(uint16_t(n));
        if (day_number_1980(uint16_t(y), uint16_t(m), uint16_t(d)) != n || back.year != y || back.month != m
            || back.day != d) {
            // Reports the first four mismatches in detail and just counts the rest, so that a
            // systematic error does not flood the output with thousands of lines.
            if (++wrong < 5)
                ADD_FAILURE() << y << "-" << m << "-" << d << " (" << n << ")";
        }
    }
    // 110 years of 365 days are 40150, and the 28 leap days from 1980 to 2088 make 40178.
    EXPECT_EQ(rows, 40178);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(day_number_1980(1980, 1, 1), 1);
    EXPECT_EQ(day_number_1980(1980, 12, 31), 366);
    EXPECT_EQ(day_number_1980(1981, 1, 1), 367);
    // The first day after a leap day: 366 + 3 * 365 = 1461 days for 1980 to 1983, then 31 + 29 + 1
    // in 1984.
    EXPECT_EQ(day_number_1980(1984, 3, 1), 1522);
    EXPECT_EQ(day_number_1980(2019, 4, 6), 14341);
}

// The limit is inclusive: 6 April 2019 moves and 7 April stays. The shift is 1024 * 7 = 7168 days
// and is applied once: 21 August 1999 lands on 6 April 2019, which is itself a date that would
// move, and is left there.
TEST(Rollover, DatesUpTo2019_04_06MoveOn1024WeeksKeepingTimeAndZone)
{
    const QTime time(12, 34, 56, 789);
    // A fixed offset of two hours has no daylight-saving changes, so the wall-clock time must come
    // out the same although the date moves by almost twenty years.
    const QTimeZone zone(7200);
    const struct {
        QDate in;
        QDate out;
    } cases[] = {
        {QDate(2019, 4, 6), QDate(2038, 11, 20)},
        {QDate(2019, 4, 7), QDate(2019, 4, 7)},
        {QDate(1999, 8, 21), QDate(2019, 4, 6)},
        {QDate(2026, 12, 14), QDate(2026, 12, 14)},
    };
    for (const auto& c : cases) {
        const QGeoPositionInfo corrected = correctTimestamp(positionAt(QDateTime(c.in, time, zone)));
        EXPECT_EQ(corrected.timestamp().date(), c.out) << c.in.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(corrected.timestamp().time(), time);
        EXPECT_EQ(corrected.timestamp().offsetFromUtc(), 7200);
        EXPECT_EQ(corrected.coordinate(), QGeoCoordinate(48.1, 11.5));
        EXPECT_EQ(corrected.attribute(QGeoPositionInfo::GroundSpeed), 3.5);
    }
    // A position without a time stays as it is.
    EXPECT_FALSE(correctTimestamp(positionAt(QDateTime())).timestamp().isValid());
}

TEST(GpsStatus, SignalsOnlyChanges)
{
    GpsStatus status;
    QSignalSpy changed(&status, &GpsStatus::changed);
    EXPECT_EQ(status.getState(), GpsStatus::Disabled);
    // These three calls repeat what a new status already holds, so none of them may send a signal.
    status.setFix(GpsStatus::NoFix);
    status.setState(GpsStatus::Disabled);
    status.unsetSimulation();
    EXPECT_EQ(changed.count(), 0);

    // The simulation flag turns on here, yet nothing is sent: the signal depends on the three
    // texts differing from the stored ones, not on the flag.
    status.setSimulation("", "", "");  // the stored texts: recorded silently
    EXPECT_TRUE(status.getHasSimulation());
    EXPECT_EQ(changed.count(), 0);
    status.setSimulation("r1", "routes/r1.nmea", "");
    EXPECT_EQ(changed.count(), 1);
    status.setSimulation("r1", "routes/r1.nmea", "");
    EXPECT_EQ(changed.count(), 1);
    // Ending a simulation that has texts is a change, and it clears the route id as well as the
    // flag.
    status.unsetSimulation();
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(status.getHasSimulation());
    EXPECT_EQ(status.getRouteId(), "");
    // The fix and the state each send their own signal, which takes the count from two to four.
    status.setFix(GpsStatus::Fix3D);
    status.setState(GpsStatus::Ok);
    EXPECT_EQ(changed.count(), 4);
}

// Strict reading demands a checksum; lax reading lets it be absent, but one that is present must
// still match, in either letter case. One "\n" or "\r\n" may follow the sentence, while a lone
// "\r" or a second "\n" makes it invalid. The two letters before the type do not matter, as GP, GN
// and GL show. A well-formed but unlisted type is NMEA_UNKNOWN, whereas a type field of the wrong
// length is NMEA_INVALID.
TEST(Nmea, SentenceChecksAndTypes)
{
    const std::string textbook = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
    const struct {
        std::string sentence;
        bool strict;
        int id;
    } cases[] = {
        {textbook, true, NMEA_RMC},
        {textbook + "\r\n", true, NMEA_RMC},
        {textbook + "\n", true, NMEA_RMC},
        {textbook + "\n\n", false, NMEA_INVALID},
        {textbook + "x", false, NMEA_INVALID},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6a", true, NMEA_RMC},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6B", false, NMEA_INVALID},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6", false, NMEA_INVALID},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", false, NMEA_RMC},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", true, NMEA_INVALID},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W\n", false, NMEA_RMC},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W\r\n", false, NMEA_RMC},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W\n", true, NMEA_INVALID},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W\r", false, NMEA_INVALID},
        {"GPRMC,123519,A*00", false, NMEA_INVALID},
        {"$" + std::string(83, 'A'), false, NMEA_INVALID},
        {"$GPGGA", false, NMEA_GGA},
        {"$GNGSA", false, NMEA_GSA},
        {"$GPGLL", false, NMEA_GLL},
        {"$GPGST", false, NMEA_GST},
        {"$GLGSV", false, NMEA_GSV},
        {"$GPVTG", false, NMEA_VTG},
        {"$GPZDA", false, NMEA_ZDA},
        {"$GPXYZ", false, NMEA_UNKNOWN},
        {"$GPRM", false, NMEA_INVALID},
        {"$GPRMCX,1", false, NMEA_INVALID},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nmea_sentence_id(c.sentence, c.strict), c.id) << c.sentence << (c.strict ? " strict" : " lax");
}

TEST(Nmea, FieldScanner)
{
    // A number is kept as an integer and a power of ten: 4807.038 becomes 4807038 with scale 1000.
    // Scale 0 marks an empty field. For the long fraction, 480703801 still fits 32 bits, but a
    // further digit would give 4807038012, so scanning keeps scale 100000 and ignores the rest.
    NmeaFloat f;
    const struct {
        const char* field;
        bool ok;
        int32_t value;
        int32_t scale;
    } floats[] = {
        {"4807.038", true, 4807038, 1000},
        {"  -12.5", true, -125, 10},
        {"+7", true, 7, 1},
        {"", true, 0, 0},
        {"-", false, 0, 0},
        {".", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {"12a", false, 0, 0},
        {"4807.0380123456789012", true, 480703801, 100000},  // digits after the point dropped
        {"99999999999.5", false, 0, 0},                       // digits before it fail
    };
    for (const auto& c : floats) {
        // Reset for each row, so that values left by the row before cannot satisfy the checks. The
        // empty field must really write 0 and 0.
        f = NmeaFloat{-1, -1};
        // The tag is a field like the others; the "_" in the format below skips it.
        const std::string sentence = std::string("$GPXXX,") + c.field;
        EXPECT_EQ(nmea_scan(sentence, "_f", {&f}), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(f.value, c.value) << c.field;
            EXPECT_EQ(f.scale, c.scale) << c.field;
        }
    }

    std::string tag;
    NmeaTime time;
    NmeaDate date;
    // This and the next two variables start with values that the sentence does not produce, so the
    // checks prove that the scanner wrote them, even for the empty character field.
    char c = 'x';
    int direction = 9;
    int integer = 9;
    std::string text;
    ASSERT_TRUE(nmea_scan("$GPABC,235959.5,,311299,W,-42,hello*00", "tTcDdis", {&tag, &time, &c, &date, &direction,
                                                                                &integer, &text}));
    EXPECT_EQ(tag, "GPABC");
    EXPECT_EQ(time.hours, 23);
    EXPECT_EQ(time.seconds, 59);
    EXPECT_EQ(time.microseconds, 500000);
    EXPECT_EQ(c, '\0');
    EXPECT_EQ(date.day, 31);
    // The scanner passes the two year digits on as they stand; the century is added later, in
    // parseRMC.
    EXPECT_EQ(date.year, 99);
    // W gives -1. The same sign turns latitudes, longitudes and the variation negative in the RMC
    // test.
    EXPECT_EQ(direction, -1);
    EXPECT_EQ(integer, -42);
    EXPECT_EQ(text, "hello");

    EXPECT_TRUE(nmea_scan("$GPABC,,", "_TD", {&time, &date}));
    // An empty time or date scans successfully but is marked with -1, so callers must look at the
    // values as well as the result.
    EXPECT_EQ(time.hours, -1);
    EXPECT_EQ(date.month, -1);
    EXPECT_FALSE(nmea_scan("$GPABC,1", "_ii", {&integer, &integer}));  // the sentence ends too early
    // Fields after the ";" are optional. All three outputs are the same variable: it first
    // receives 1, then the absent optional fields set it to 0.
    EXPECT_TRUE(nmea_scan("$GPABC,1", "_i;ii", {&integer, &integer, &integer}));
    EXPECT_EQ(integer, 0);
    EXPECT_FALSE(nmea_scan("$GPABC,X", "_d", {&direction}));
    EXPECT_FALSE(nmea_scan("$GPABC,1", "_i", {&text}));  // an output of the wrong kind
    EXPECT_FALSE(nmea_scan("$GPABC,1", "_i", {}));
}

TEST(Nmea, RmcSentence)
{
    NmeaRmc frame;
    // S and W negate the scaled values, so 4807.038 S is -4807038. Parsing goes by the fields and
    // leaves the checksum to nmea_sentence_id: *6A belongs to this sentence with N and E.
    ASSERT_TRUE(nmea_parse_rmc(frame, "$GPRMC,123519,A,4807.038,S,01131.000,W,022.4,084.4,230394,003.1,W*6A"));
    EXPECT_TRUE(frame.valid);
    EXPECT_EQ(frame.latitude.value, -4807038);
    EXPECT_EQ(frame.longitude.value, -1131000);
    EXPECT_EQ(frame.speed.value, 224);
    EXPECT_EQ(frame.date.month, 3);
    EXPECT_EQ(frame.variation.value, -31);
    EXPECT_FALSE(nmea_parse_rmc(frame, "$GPGGA,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
    EXPECT_FALSE(nmea_parse_rmc(frame, "$GPRMC,123519,A,4807.038,N"));
    // Status V with empty fields still parses. A true result therefore says that the sentence
    // could be read, and frame.valid says whether it holds a fix.
    ASSERT_TRUE(nmea_parse_rmc(frame, "$GPRMC,123519,V,,,,,,,230394,,"));
    EXPECT_FALSE(frame.valid);

    QGeoPositionInfo position;
    ASSERT_TRUE(GPSSimulator::parseRMC("$GPRMC,123519,A,4807.038,S,01131.000,E,022.4,084.4,230394,003.1,W*6A",
                                       position));
    // The digits are degrees and minutes: 4807.038 is 48 degrees and 7.038 minutes, so 48 + 7.038
    // / 60 = 48.1173.
    EXPECT_NEAR(position.coordinate().latitude(), -48.1173, 1e-5);
    EXPECT_NEAR(position.coordinate().longitude(), 11.5166667, 1e-5);
    EXPECT_EQ(position.coordinate().type(), QGeoCoordinate::Coordinate2D);
    // Knots become metres per second: 22.4 knots are about 11.52 m/s.
    EXPECT_NEAR(position.attribute(QGeoPositionInfo::GroundSpeed), 22.4 * 1852 / 3600, 1e-9);
    EXPECT_NEAR(position.attribute(QGeoPositionInfo::Direction), 84.4, 1e-9);
    // The year digits 94 are read as 2094, not 1994.
    EXPECT_EQ(position.timestamp(), QDateTime(QDate(2094, 3, 23), QTime(12, 35, 19), Qt::LocalTime));
}

TEST(GPSSimulator, PlaysTheFixesOfAGeneratedTrack)
{
    // This date is the last one that correctTimestamp moves. The dates played are compared with
    // the generator's own description at the end.
    const auto fixture = generate("--count 10 --date 2019-04-06");
    const QJsonArray expected = fixture->expected().value("fixes").toArray();
    GPSSimulator sim(fixture->nmea());
    ASSERT_EQ(sim.count(), 10);
    std::vector<QGeoPositionInfo> played;
    // The receiver and the spies are connected before setSpeed, because that call starts the
    // timer.
    QObject::connect(&sim, &GPSSimulator::positionUpdated, [&](const QGeoPositionInfo& p) { played.push_back(p); });
    QSignalSpy started(&sim, &GPSSimulator::started);
    QSignalSpy finished(&sim, &GPSSimulator::finished);
    QSignalSpy stopped(&sim, &GPSSimulator::stopped);
    sim.setSpeed(20);
    // The interval is 1000 ms divided by the speed, but not below 100 ms: speed 20 would give 50.
    EXPECT_EQ(sim.interval(), 100);
    EXPECT_EQ(started.count(), 0);  // speed changes start the timer silently
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // Reaching the end also stops the simulator and rewinds it to the first fix.
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(sim.index(), 0);
    EXPECT_FALSE(sim.isPlaying());
    // Fatal, because the loop below indexes ten entries.
    ASSERT_EQ(played.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        const QJsonObject fix = expected[i].toObject();
        EXPECT_NEAR(played[i].coordinate().latitude(), fix["lat"].toDouble(), 4e-6) << i;  // single precision
        EXPECT_NEAR(played[i].coordinate().longitude(), fix["lon"].toDouble(), 4e-6) << i;
        EXPECT_NEAR(played[i].attribute(QGeoPositionInfo::GroundSpeed), fix["knots"].toDouble() * 1852 / 3600, 1e-9);
        EXPECT_NEAR(played[i].attribute(QGeoPositionInfo::Direction), fix["course"].toDouble(), 1e-9);
        EXPECT_EQ(played[i].timestamp().toString("yyyy-MM-dd HH:mm:ss").toStdString(),
                  fix["date"].toString().toStdString() + " " + fix["time"].toString().toStdString());
    }
}

TEST(GPSSimulator, PositionSpeedPauseAndPlay)
{
    const auto fixture = generate("--count 10");
    GPSSimulator sim(fixture->nmea());
    QSignalSpy started(&sim, &GPSSimulator::started);
    QSignalSpy status(&sim, &GPSSimulator::statusUpdated);
    QSignalSpy finished(&sim, &GPSSimulator::finished);

    // The index is the percentage of the ten fixes, rounded down: 55 gives 5.5 and so 5, and 99.9
    // gives 9. Values outside 0 to 100 are clamped, and 100 percent is index 10, one past the last
    // fix.
    const struct {
        double percent;
        int index;
    } positions[] = {{55, 5}, {150, 10}, {-5, 0}, {99.9, 9}};
    for (const auto& p : positions) {
        sim.setPosition(p.percent);
        EXPECT_EQ(sim.index(), p.index) << p.percent;
    }
    EXPECT_EQ(status.count(), 0);

    const struct {
        double speed;
        int interval;
    } speeds[] = {{2, 500}, {20, 100}, {3, 333}, {1000, 100}, {0.5, 2000}};
    for (const auto& s : speeds) {
        sim.setSpeed(s.speed);
        EXPECT_EQ(sim.interval(), s.interval) << s.speed;
    }
    // Created after the accepted speeds, so that it records just the two refusals that follow.
    LogRecorder log;
    sim.setSpeed(0);
    sim.setSpeed(-3);
    EXPECT_EQ(sim.interval(), 2000);  // kept
    EXPECT_EQ(log.count("Simulation speed"), 2u);
    EXPECT_EQ(log.count("warning [GPSSimulator]"), 2u);

    sim.pause();
    EXPECT_FALSE(sim.isPlaying());
    // The count of one also shows that none of the speed changes above sent a status.
    ASSERT_EQ(status.count(), 1);
    EXPECT_TRUE(status.last().at(1).toBool());
    sim.play();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(started.last().at(0).toString(), fixture->nmea());
    sim.play();  // already playing
    EXPECT_EQ(started.count(), 1);
    sim.pause();
    sim.setSpeed(20);  // resumes without a start notice
    EXPECT_TRUE(sim.isPlaying());
    EXPECT_EQ(started.count(), 1);

    // The next tick after the end finishes.
    sim.setPosition(150);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // As after a full play-back, the index is back at 0.
    EXPECT_EQ(sim.index(), 0);
}

TEST(GPSSimulator, SkipsSentencesThatAreNoValidFixes)
{
    const auto fixture = generate("--awkward");
    GPSSimulator sim(fixture->nmea());
    // Of the odd lines these still are fixes: lower-case checksum digits, no
    // "*" (read leniently), empty fields, and digits after the point that
    // overflow (dropped).
    EXPECT_EQ(sim.count(), 4);

    testsupport::TempDir dir;
    // A sentence of another type, an empty line and plain text: the file opens but yields no fix.
    dir.write("none.nmea", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\n\nrubbish\n");
    GPSSimulator empty(QString::fromStdString(dir.file("none.nmea")));
    QSignalSpy finished(&empty, &GPSSimulator::finished);
    QSignalSpy positions(&empty, &GPSSimulator::positionUpdated);
    EXPECT_EQ(empty.count(), 0);
    // With no fixes there is no total to divide by, and the progress must still be 0.
    EXPECT_EQ(empty.progress(), 0);
    // An empty simulator starts all the same; it finishes without sending a position.
    empty.setSpeed(10);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(positions.count(), 0);
    EXPECT_FALSE(empty.isPlaying());

    // Another file: the simulator stops and loads it; a missing one keeps the fixes.
    empty.setFile(fixture->nmea());
    EXPECT_EQ(empty.count(), 4);
    empty.setFile("/nonexistent.nmea");
    EXPECT_EQ(empty.count(), 4);
}
