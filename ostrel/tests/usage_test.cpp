// Ostrel's modem data usage on counter files the test writes itself: the
// monthly store, its snapshot, pruning and the published megabytes.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "OstrelFixture.h"

using namespace ostreltest;

namespace {

const std::string Stats = "ulvo/network/modem/stats";
constexpr uint64_t GiB = uint64_t(1) << 30;

QString month(int back)
{
    return QDate::currentDate().addMonths(-back).toString("yyyy-MM");
}

// One month of the store as INI text.
std::string group(const QString& name, uint64_t rx, uint64_t tx)
{
    return QString("[%1]\nrxbytes=%2\ntxbytes=%3\n").arg(name).arg(rx).arg(tx).toStdString();
}

class UsageTest : public testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(QString::fromStdString(counters.file("wwan0/statistics")));
        setenv("OSTREL_COUNTER_DIR", counters.path().c_str(), 1);
        setenv("OSTREL_SNAPSHOT", snapshotPath().c_str(), 1);
    }

    std::string snapshotPath() const { return counters.file("snapshot.ini"); }

    // Each file is replaced whole, so a sample never reads half a number.
    void setCounters(uint64_t rx, uint64_t tx)
    {
        counters.write("wwan0/statistics/rx_bytes.new", std::to_string(rx) + "\n");
        counters.write("wwan0/statistics/tx_bytes.new", std::to_string(tx) + "\n");
        ASSERT_EQ(std::rename(counters.file("wwan0/statistics/rx_bytes.new").c_str(),
                              counters.file("wwan0/statistics/rx_bytes").c_str()), 0);
        ASSERT_EQ(std::rename(counters.file("wwan0/statistics/tx_bytes.new").c_str(),
                              counters.file("wwan0/statistics/tx_bytes").c_str()), 0);
    }

    // Counters of 1000 and 400 bytes sampled every second from the start:
    // the month holds them once a sample went by.
    void startSampling(const std::vector<std::string>& wrapper = {})
    {
        setCounters(1000, 400);
        scene.start("[Modem]\nusageSec=1\n", wrapper);
        ASSERT_FALSE(scene.watcher.waitFor(Stats).topic.empty()) << scene.ostrel.errors();
        settle();
        ASSERT_EQ(stored(month(0) + "/rxbytes"), 1000u);
    }

    // Waits for two more samples: the second began after the counters were set.
    void settle()
    {
        const size_t seen = scene.watcher.on(Stats).size();
        ASSERT_FALSE(scene.watcher.waitFor(Stats, seen + 2).topic.empty()) << scene.ostrel.errors();
    }

    uint64_t stored(const QString& key) const
    {
        return QSettings(QString::fromStdString(scene.ostrel.dir().file("stats/modem.ini")), QSettings::IniFormat)
            .value(key)
            .toULongLong();
    }

    const QJsonObject lastStats() const
    {
        const auto all = scene.watcher.on(Stats);
        return all.empty() ? QJsonObject()
                           : QJsonDocument::fromJson(QByteArray::fromStdString(all.back().payload)).object();
    }

    testsupport::TempDir counters;
    Scene scene;
};

TEST_F(UsageTest, MonthlyTotalsFromTheCounters)
{
    QDir().mkpath(QString::fromStdString(scene.ostrel.dir().file("stats")));
    scene.ostrel.dir().write("stats/modem.ini", group(month(6), 1, 1) + group(month(5), 2, 2) +
                                                    group(month(1), 1500000, 1234567) +
                                                    group(month(2), 3000000000u, 0) + group("archive", 5, 5));
    setCounters(1500, 700);
    scene.start("[Modem]\nusageSec=1\n");

    // Sampling starts when the modem connects, with the stored totals.
    ASSERT_FALSE(scene.watcher.waitFor(Stats).topic.empty()) << scene.ostrel.errors();
    EXPECT_TRUE(scene.ostrel.waitForLog("[Modem] Started monitoring Data usage"));
    const QJsonObject first = QJsonDocument::fromJson(QByteArray::fromStdString(scene.watcher.on(Stats)[0].payload)).object();
    EXPECT_FALSE(first.contains(month(6)));
    EXPECT_TRUE(first.contains(month(5)));
    EXPECT_TRUE(first.contains("archive"));
    EXPECT_EQ(first[month(1)].toObject(), (QJsonObject{{"upload", 1.23}, {"download", 1.5}}));
    EXPECT_EQ(first[month(2)]["download"].toDouble(), 3000.0);
    EXPECT_EQ(scene.watcher.on(Stats)[0].qos, 0);
    EXPECT_TRUE(scene.watcher.on(Stats)[0].retained);

    const QString now = month(0);
    const struct {
        const char* what;
        uint64_t rx, tx;      // counters
        uint64_t rxTotal, txTotal; // the month afterwards
    } steps[] = {
        {"first sample, no snapshot", 1500, 700, 1500, 700},
        {"just below 2^32", (uint64_t(1) << 32) - 100, 700, (uint64_t(1) << 32) - 100, 700},
        {"across 2^32", (uint64_t(1) << 32) + 50, 700, (uint64_t(1) << 32) + 50, 700},
        {"interface created anew", 1000, 300, (uint64_t(1) << 32) + 1050, 1000},
        {"a month past 4 GiB", 1000 + 5 * GiB, 300, (uint64_t(1) << 32) + 1050 + 5 * GiB, 1000},
    };
    for (const auto& step : steps) {
        setCounters(step.rx, step.tx);
        settle();
        EXPECT_EQ(stored(now + "/rxbytes"), step.rxTotal) << step.what;
        EXPECT_EQ(stored(now + "/txbytes"), step.txTotal) << step.what;
        const QSettings snapshot(QString::fromStdString(snapshotPath()), QSettings::IniFormat);
        EXPECT_EQ(snapshot.value("rxbytes").toULongLong(), step.rx) << step.what;
        EXPECT_EQ(snapshot.value("txbytes").toULongLong(), step.tx) << step.what;
    }
    EXPECT_DOUBLE_EQ(lastStats().value(now)["download"].toDouble(), 9663.68);
    EXPECT_TRUE(lastStats().contains("archive"));

    // Leaving Activated stops the sampling.
    ASSERT_EQ(scene.bus.command("state modem0 30 100 0"), "ok");
    EXPECT_TRUE(scene.ostrel.waitForLog("[Modem] Stopped monitoring Data usage"));
}

TEST_F(UsageTest, ACounterThatCannotBeReadSkipsTheSample)
{
    ASSERT_NO_FATAL_FAILURE(startSampling());
    const QString now = month(0);

    const std::string rx = counters.file("wwan0/statistics/rx_bytes");
    const std::string skipped = "sample skipped";
    const auto skips = [&] {
        size_t count = 0;
        const std::string log = scene.ostrel.errors();
        for (size_t at = log.find(skipped); at != std::string::npos; at = log.find(skipped, at + 1))
            ++count;
        return count;
    };
    const struct {
        const char* what;
        std::function<void()> breakIt;
    } cases[] = {
        {"the counter file is gone", [&] { ASSERT_EQ(std::remove(rx.c_str()), 0); }},
        {"the counter is no number", [&] { counters.write("wwan0/statistics/rx_bytes", "n/a\n"); }},
        {"the counter file is empty", [&] { counters.write("wwan0/statistics/rx_bytes", ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = skips();
        c.breakIt();
        // A sample after the break is skipped. Publications are no sign of
        // one: those of samples taken before the break may still be on their
        // way, more of them the slower the machine.
        ASSERT_TRUE(waitUntil([&] { return skips() > before; }, 30s)) << scene.ostrel.errors();
        // No traffic meanwhile: the next good samples add nothing.
        setCounters(1000, 400);
        settle();
        EXPECT_GT(skips(), before);
        EXPECT_EQ(stored(now + "/rxbytes"), 1000u);
        EXPECT_EQ(stored(now + "/txbytes"), 400u);
        const QSettings snapshot(QString::fromStdString(snapshotPath()), QSettings::IniFormat);
        EXPECT_EQ(snapshot.value("rxbytes").toULongLong(), 1000u);
    }
}

TEST_F(UsageTest, NoAccountingWithoutPeriodButTheTotalsAreServed)
{
    QDir().mkpath(QString::fromStdString(scene.ostrel.dir().file("stats")));
    scene.ostrel.dir().write("stats/modem.ini", group(month(0), 2500000, 0));
    setCounters(1500, 700);
    scene.start("[Modem]\nusageSec=0\n");
    ASSERT_TRUE(scene.ostrel.waitForLog("[Modem] Connection 'Broadband' activated."));
    ASSERT_FALSE(scene.watcher.waitFor("ulvo/network/modem/state", 2).topic.empty());

    scene.broker.publish("ulvo/network/modem/stats/get", "");
    ASSERT_FALSE(scene.watcher.waitFor(Stats).topic.empty());
    EXPECT_EQ(lastStats().value(month(0))["download"].toDouble(), 2.5);
    EXPECT_EQ(scene.watcher.on(Stats).size(), 1u);
    EXPECT_EQ(scene.ostrel.errors().find("monitoring Data usage"), std::string::npos);
    EXPECT_EQ(stored(month(0) + "/rxbytes"), 2500000u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(snapshotPath())));
}

// A FIFO or a link put at a working file (the snapshot, the monthly store)
// while Ostrel runs: opening it neither waits nor follows the link. It is
// moved aside and named, Ostrel answers on, the link's target is untouched,
// and the values held go on: nothing is counted twice or lost.
TEST_F(UsageTest, AFifoOrALinkAtAWorkingFileIsSetAsideAndOstrelAnswers)
{
    ASSERT_NO_FATAL_FAILURE(startSampling());
    const QString now = month(0);
    const std::string target = counters.file("target.ini");
    const std::string kept = "[other]\nkept=1\n";
    counters.write("target.ini", kept);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    for (const std::string& file : {snapshotPath(), scene.ostrel.dir().file("stats/modem.ini")}) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(file + (fifo ? ": a FIFO" : ": a link"));
            ASSERT_EQ(std::remove(file.c_str()), 0);
            ASSERT_EQ(fifo ? ::mkfifo(file.c_str(), 0600) : ::symlink(target.c_str(), file.c_str()), 0);
            const std::string what = fifo ? "is not a regular file" : "is a symbolic link, not a regular file";
            EXPECT_TRUE(scene.ostrel.waitForLog("'" + file + "' " + what + ": moved aside as '" + file + ".bak'"))
                << scene.ostrel.errors();
            const size_t statuses = scene.watcher.on("ulvo/network/status").size();
            scene.broker.publish("ulvo/network/status/get", "");
            EXPECT_FALSE(scene.watcher.waitFor("ulvo/network/status", statuses + 1).topic.empty())
                << scene.ostrel.errors();
            settle();
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(stored(now + "/rxbytes"), 1000u);
            EXPECT_EQ(stored(now + "/txbytes"), 400u);
            EXPECT_EQ(counters.read("target.ini"), kept);
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
    }
}

// Where the snapshot is kept when no place is set: systemd's runtime folder
// for the service, else /run/ostrel made owner-only (Ostrel runs as root);
// both are emptied at boot. A folder that others may write, that another
// user owns or that is a link is refused and named, and Ostrel counts on
// with the snapshot in memory.
struct SnapshotPlace {
    const char* name;
    bool systemd;  // a folder given as RUNTIME_DIRECTORY, else none (a folder of the test as /run)
    // Makes the given folder what the case is about; whether that worked.
    std::function<bool(const std::string& folder)> prepare;
    const char* refusal;  // nullptr when the snapshot is kept there
};

void PrintTo(const SnapshotPlace& place, std::ostream* out)
{
    *out << place.name;
}

class SnapshotFolder : public UsageTest, public testing::WithParamInterface<SnapshotPlace> {
protected:
    void SetUp() override
    {
        UsageTest::SetUp();
        unsetenv("OSTREL_SNAPSHOT");
    }
};

TEST_P(SnapshotFolder, IsOnlyOstrelsToWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: /run, a mount namespace and a folder of another user";
    const SnapshotPlace& place = GetParam();
    testsupport::TempDir base;
    std::string folder = scene.ostrel.runtimeFolder();
    std::vector<std::string> wrapper;
    ASSERT_TRUE(place.prepare(folder));
    if (!place.systemd) {
        scene.ostrel.setRuntimeFolder("");
        wrapper = {"unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /run && exec \"$@\"", base.path()};
        folder = base.file("ostrel");
    }
    ASSERT_NO_FATAL_FAILURE(startSampling(wrapper));
    settle();
    // Counted once, whether the snapshot is on disk or in memory.
    EXPECT_EQ(stored(month(0) + "/rxbytes"), 1000u);

    const std::string snapshot = folder + "/modem-snapshot.ini";
    struct stat st {};
    if (place.refusal) {
        EXPECT_TRUE(scene.ostrel.waitForLog(std::string("No folder for the modem's counter snapshot: '") + folder
                                            + "' " + place.refusal))
            << scene.ostrel.errors();
        EXPECT_NE(::lstat(snapshot.c_str(), &st), 0);
        return;
    }
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(::lstat(snapshot.c_str(), &st), 0) << scene.ostrel.errors();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
    EXPECT_EQ(QSettings(QString::fromStdString(snapshot), QSettings::IniFormat).value("rxbytes").toULongLong(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    , SnapshotFolder,
    testing::Values(
        SnapshotPlace{"SystemdsFolder", true, [](const std::string&) { return true; }, nullptr},
        SnapshotPlace{"RunForRoot", false, [](const std::string&) { return true; }, nullptr},
        SnapshotPlace{"WritableByOthers", true, [](const std::string& f) { return ::chmod(f.c_str(), 0777) == 0; },
                      "may be written by others (mode 0777)"},
        SnapshotPlace{"AnotherUsers", true,
                      [](const std::string& f) { return ::chown(f.c_str(), 65534, 65534) == 0; },
                      "belongs to another user (uid 65534)"},
        SnapshotPlace{"ALink", true,
                      [](const std::string& f) {
                          return std::rename(f.c_str(), (f + ".real").c_str()) == 0
                                 && ::symlink((f + ".real").c_str(), f.c_str()) == 0;
                      },
                      "is not a folder"}),
    [](const testing::TestParamInfo<SnapshotPlace>& info) { return std::string(info.param.name); });

} // namespace
