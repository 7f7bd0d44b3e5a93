// The record clean-up: its schedule, which records it selects and removes,
// and uploads of zipped records to pyftpdlib, checked with the server's
// command log and Info-ZIP's unzip.
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "Configuration.h"
#include "FtpPeer.h"
#include "FtpServer.h"
#include "LotvarTest.h"
#include "RouteRecorder.h"

using lotvartest::LogRecorder;

namespace {

QString stamp(const QDateTime& t)
{
    return t.toString("yyyyMMdd_hhmmss");
}

QStringList shmFiles()
{
    return QDir("/dev/shm").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

class CleanupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lotvartest::privateShm()) << "needs root for a private /dev/shm"; }

    // A settings file with the record folder and the given extra lines
    // under [RouteRecorder].
    std::unique_ptr<lotvartest::SettingsFile> settings(const std::string& extra)
    {
        return std::make_unique<lotvartest::SettingsFile>("[RouteRecorder]\npath=" + dir() + "\n" + extra);
    }
    std::string dir() const { return work.file("rec"); }
    QString qdir() const { return QString::fromStdString(dir()); }
    void record(const QString& name, const std::string& content = "<kml/>\n")
    {
        QDir().mkpath(qdir());
        work.write("rec/" + name.toStdString(), content);
    }
    QStringList records() const { return QDir(qdir()).entryList(QDir::Files, QDir::Name); }
    // Runs one clean-up as the timer would and waits for its end. One still
    // running at the deadline fails the test, and release (when given) frees
    // what holds it: the recorder waits for its clean-up when it goes.
    void cleanup(RouteRecorder& recorder, const std::function<void()>& release = {})
    {
        bool done = false;
        auto c = QObject::connect(&recorder, &RouteRecorder::cleanupFinished, [&] { done = true; });
        recorder.performCleanup();
        EXPECT_TRUE(lotvartest::waitUntil([&] { return done; }, 30000)) << "the clean-up still runs";
        if (!done && release) {
            EXPECT_TRUE(lotvartest::waitUntil(
                [&] {
                    release();
                    return done;
                },
                30000))
                << "the clean-up still runs, released";
        }
        QObject::disconnect(c);
    }

    template <class Server>
    void uploadTo();

    testsupport::TempDir work;
};

TEST_F(CleanupTest, Schedule)
{
    struct Case {
        std::string mins;
        int interval; // -1: not armed
        const char* line;
    };
    const Case cases[] = {
        {"0", -1, nullptr},
        {"1", 60000, "info [RouteRecorder] Next KML record clean-up in  : 1 min(s)"},
        {"-5", -1, "warning [RouteRecorder] Negative clean-up period -5 min(s): periodic clean-up switched off"},
        {"99999", 35791 * 60000, "info [RouteRecorder] Next KML record clean-up in  : 35791 min(s)"},
    };
    for (const Case& c : cases) {
        auto file = settings("cleanupMins=" + c.mins + "\n");
        Configuration config;
        LogRecorder log;
        RouteRecorder recorder(config);
        EXPECT_EQ(recorder.cleanupInterval(), c.interval) << c.mins;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.mins;
        }
    }

    // Period 0: a clean-up still runs after a trip, and the timer stays
    // stopped after it.
    auto file = settings("cleanupMins=0\n");
    Configuration config;
    RouteRecorder recorder(config);
    LogRecorder log;
    cleanup(recorder);
    EXPECT_EQ(recorder.cleanupInterval(), -1);
    EXPECT_TRUE(log.contains("info [RouteRecorder] Cleaning up KML records in   : " + dir()));
    EXPECT_TRUE(log.contains("info [RouteRecorder] Directory not found : " + dir()));
    EXPECT_TRUE(log.contains("info [RouteRecorder] FTP not specified. Skipping upload to FTP."));

    // The period is read anew and re-armed when a clean-up ends.
    auto hourly = settings("cleanupMins=2\n");
    cleanup(recorder);
    EXPECT_EQ(recorder.cleanupInterval(), 120000);
}

TEST_F(CleanupTest, SelectionAndRemoval)
{
    auto file = settings("cleanupMins=0\n");
    Configuration config;
    RouteRecorder recorder(config);
    const QDateTime limit(QDate(2021, 3, 3), QTime(7, 5, 9));
    record("20210303_070509_17_MainLine_Rec.kml");  // exactly at the limit
    record("20210303_070510_17_MainLine_Rec.kml");  // one second later
    record("20210302_235959_3_X_Rec.KML");          // letter case ignored
    record("notes.kml");                            // no "_"
    record("2021XX03_070509_bad.kml");             // no valid date
    record("20210301_070509_17_MainLine_Rec.txt");  // not a record
    LogRecorder log;
    QStringList selected;
    for (const QFileInfo& f : recorder.getRecordsBefore(qdir(), limit))
        selected << f.fileName();
    EXPECT_EQ(selected, QStringList({"20210302_235959_3_X_Rec.KML", "20210303_070509_17_MainLine_Rec.kml"}));
    EXPECT_TRUE(log.contains("info [RouteRecorder] Skipping invalid filename : notes.kml"));
    EXPECT_TRUE(log.contains("info [RouteRecorder] Skipping invalid filename : 2021XX03_070509_bad.kml"));

    // Removal counts what it selects, 0 included; keepDays 0 or below
    // removes every record, the one started just now included.
    const QString now = stamp(QDateTime::currentDateTime());
    struct Case {
        std::string keepDays;
        QStringList left;
        int count;
    };
    const Case cases[] = {
        {"100000", {}, 0},
        {"2", {now + "_1_Now_Rec.kml"}, 3},
        {"0", {}, 1},
        {"-3", {}, 0},
    };
    record(now + "_1_Now_Rec.kml");
    for (const Case& c : cases) {
        auto keep = settings("cleanupMins=0\nkeepDays=" + c.keepDays + "\n");
        LogRecorder removal;
        recorder.removeOldRecords(qdir());
        const QStringList kml = QDir(qdir()).entryList({"2*.kml", "2*.KML"}, QDir::Files, QDir::Name);
        if (c.keepDays != "100000") {
            EXPECT_EQ(kml.filter("_Rec."), c.left) << c.keepDays;
        }
        EXPECT_EQ(removal.count(" - " + std::to_string(c.count) + " file(s)."), 1u) << c.keepDays;
        EXPECT_EQ(removal.count("info [RouteRecorder] Removing Recordings before   : "), 1u);
    }
    EXPECT_TRUE(records().contains("notes.kml"));
    EXPECT_TRUE(records().contains("20210301_070509_17_MainLine_Rec.txt"));
}

// Two records, one with a hostile route name, go up into the serial
// number's folder and leave nothing behind.
template <class Server>
void CleanupTest::uploadTo()
{
    Server ftp;
    work.write("serial", std::string("  SN 7#1\n\0junk", 15));
    const QString t = stamp(QDateTime::currentDateTime().addSecs(-60));
    const QString plain = t + "_17_MainLine_Rec";
    const QString hostile = t + "_18_a#b?c_Rec";
    const std::string content = "<kml>" + std::string(20000, 'x') + "</kml>\n";
    record(plain + ".kml", content);
    record(hostile + ".kml", "<kml/>\n");
    auto file = settings("cleanupMins=0\nftp=" + ftp.url() + "\n");
    Configuration config;
    RouteRecorder recorder(config);
    recorder.setSerialNumberFile(QString::fromStdString(work.file("serial")));
    EXPECT_EQ(recorder.deviceSerialNo(), "SN 7#1");

    LogRecorder log;
    cleanup(recorder);
    const std::string folder = ftp.root() + "/up/SN 7#1/";
    for (const QString& name : {plain, hostile}) {
        const std::string zip = folder + name.toStdString() + ".zip";
        int status = -1;
        EXPECT_EQ(testsupport::runCommand("/usr/bin/unzip -Z1 '" + zip + "'", &status), name.toStdString() + ".kml\n");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(testsupport::runCommand("/usr/bin/unzip -tq '" + zip + "' >/dev/null; echo $?"), "0\n");
        EXPECT_FALSE(QFile::exists("/dev/shm/" + name + ".zip"));
        EXPECT_TRUE(log.contains("info [RouteRecorder] Removing file : " + dir() + "/" + name.toStdString() + ".kml"));
    }
    EXPECT_EQ(testsupport::runCommand("/usr/bin/unzip -p '" + folder + plain.toStdString() + ".zip'"), content);
    EXPECT_TRUE(records().isEmpty());
    EXPECT_EQ(shmFiles(), QStringList());
    const std::string commands = ftp.commands();
    EXPECT_NE(commands.find("MKD SN 7#1"), std::string::npos) << commands;
    EXPECT_NE(commands.find("STOR " + hostile.toStdString() + ".tmp"), std::string::npos) << commands;
    EXPECT_NE(commands.find("RNFR " + hostile.toStdString() + ".tmp"), std::string::npos) << commands;
    EXPECT_NE(commands.find("RNTO " + hostile.toStdString() + ".zip"), std::string::npos) << commands;
}

TEST_F(CleanupTest, UploadToPyftpdlib)
{
    uploadTo<testsupport::FtpServer>();
}

TEST_F(CleanupTest, UploadToVsftpd)
{
    uploadTo<lotvartest::VsftpdPeer>();
}

// What another user put in /dev/shm at a record's archive name, before the
// clean-up, is neither opened, followed nor removed, and the upload works.
TEST_F(CleanupTest, UploadLeavesWhatOthersPutInMemoryAlone)
{
    testsupport::FtpServer ftp;
    testsupport::TempDir target;
    target.write("victim", "old");
    const QString t = stamp(QDateTime::currentDateTime().addSecs(-60));
    struct Planted {
        QString name;
        std::function<bool(const std::string&)> put;
        std::function<bool(const std::string&)> stillThere;
    };
    const auto owned = [](const std::string& path, mode_t kind) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == 65534;
    };
    const std::string victim = target.file("victim");
    const Planted planted[] = {
        {t + "_1_Link_Rec",
         [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()) == 0 && ::lchown(p.c_str(), 65534, 65534) == 0; },
         [&](const std::string& p) { return owned(p, S_IFLNK) && QFile::symLinkTarget(QString::fromStdString(p)).toStdString() == victim; }},
        {t + "_2_Fifo_Rec",
         [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0 && ::chown(p.c_str(), 65534, 65534) == 0; },
         [&](const std::string& p) { return owned(p, S_IFIFO); }},
        {t + "_3_Folder_Rec",
         [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0 && ::chown(p.c_str(), 65534, 65534) == 0; },
         [&](const std::string& p) { return owned(p, S_IFDIR); }},
    };
    for (const Planted& p : planted) {
        record(p.name + ".kml");
        ASSERT_TRUE(p.put("/dev/shm/" + p.name.toStdString() + ".zip")) << p.name.toStdString();
    }
    auto file = settings("cleanupMins=0\nftp=" + ftp.url() + "\n");
    Configuration config;
    RouteRecorder recorder(config);
    recorder.setSerialNumberFile(QString::fromStdString(work.file("serial")));
    // A clean-up that opened the FIFO waits there for a peer: one comes at
    // the deadline (at every look, as long as it runs), so the test ends
    // failed instead of waiting for good.
    cleanup(recorder, [&] {
        const std::string fifo = "/dev/shm/" + planted[1].name.toStdString() + ".zip";
        const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (peer >= 0)
            ::close(peer);
    });
    for (const Planted& p : planted) {
        const std::string name = p.name.toStdString();
        EXPECT_EQ(testsupport::runCommand("/usr/bin/unzip -Z1 '" + ftp.root() + "/up/unknown/" + name + ".zip'"),
                  name + ".kml\n");
        EXPECT_TRUE(p.stillThere("/dev/shm/" + name + ".zip")) << name;
    }
    EXPECT_TRUE(records().isEmpty());
    EXPECT_EQ(target.read("victim"), "old");
    QStringList left;
    for (const Planted& p : planted)
        left << p.name + ".zip";
    EXPECT_EQ(shmFiles(), left);
    for (const Planted& p : planted)
        std::remove(("/dev/shm/" + p.name.toStdString() + ".zip").c_str());
}

TEST_F(CleanupTest, FailedUploadsKeepTheRecord)
{
    const QString name = stamp(QDateTime::currentDateTime().addSecs(-60)) + "_5_Keep_Rec";
    record(name + ".kml");
    testsupport::TempDir target;
    target.write("victim", "old");
    testsupport::FtpServer ftp;
    const uint16_t closed = testsupport::freeLoopbackPort();
    struct Case {
        std::string url;
        std::string line;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1:" + std::to_string(closed) + "/up", "Couldn't connect to server"},
        {ftp.url("bob:wrong"), "Login denied"},
        // Refused as the file is read (no line of the upload's own): no
        // upload is tried and the record stays.
        {"ftp://bob:secret@[bad/up", ""},
        {"file://" + target.path() + "/victim", ""},
    };
    for (const Case& c : cases) {
        auto file = settings("cleanupMins=0\nkeepDays=2\nftp=" + c.url + "\n");
        Configuration config;
        RouteRecorder recorder(config);
        recorder.setSerialNumberFile(QString::fromStdString(work.file("missing")));
        EXPECT_EQ(recorder.deviceSerialNo(), "unknown");
        LogRecorder log;
        cleanup(recorder);
        bool found = c.line.empty();
        for (const std::string& line : log.lines()) {
            found = found || line.find(c.line) != std::string::npos;
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        }
        EXPECT_TRUE(found) << c.url;
        EXPECT_EQ(records(), QStringList({name + ".kml"})) << c.url;
        EXPECT_EQ(shmFiles(), QStringList()) << c.url;
    }
    EXPECT_EQ(target.read("victim"), "old");
    EXPECT_EQ(testsupport::runCommand("ls -A '" + target.path() + "'"), "victim\n");
}
