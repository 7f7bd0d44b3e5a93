// The update worker and the progress display with short timings: package
// checks, same version, the update chain by upgrade result, unanswered
// scans, tick times and the watchdog's time-out.
#include "app/UpdateWorker.h"

#include "calypso/CalypsoSam.h"
#include "coupler/DedadCore.h"
#include "coupler/tests/coupler_fixture.h"
#include "dedad-reader/DedadReader.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Collects the debug messages while alive.
class DebugCapture {
public:
    DebugCapture() { s_lines.clear(), m_previous = qInstallMessageHandler(handler); }
    ~DebugCapture() { qInstallMessageHandler(m_previous); }
    bool contains(const QString& text) const
    {
        for (const QString& line : s_lines)
            if (line.contains(text))
                return true;
        return false;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text) { s_lines.append(text); }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

UpdateTiming shortTiming()
{
    UpdateTiming t;
    t.scanIntervalMs = 10;
    t.openLimitMs = 3000;
    t.openRetryMs = 50;
    t.resultWaitMs = 5000;
    t.endWaitMs = 10;
    t.probeWaitMs = 1000; // a loaded machine may answer late
    return t;
}

class HalvikWorker : public ::testing::Test {
protected:
    HalvikWorker() { halviktest::resetCoupler(); }
    ~HalvikWorker() override
    {
        worker.reset();
        halviktest::resetCoupler();
    }

    // A worker for this package, with the reader's port as argument 2 (or
    // none) and no other port on the system.
    void makeWorker(const QString& package, bool withPort = true)
    {
        QStringList args{"halvik", package};
        if (withPort)
            args << QString::fromStdString(pty.slavePath());
        worker = std::make_unique<UpdateWorker>(new SmartCardReader, args, QString::fromStdString(dir.path()),
                                                shortTiming(), [] { return QList<QPair<QString, QString>>(); });
        quit = std::make_unique<QSignalSpy>(worker.get(), &UpdateWorker::quitApp);
        started = std::make_unique<QSignalSpy>(worker.get(), &UpdateWorker::s_StartShow);
        ended = std::make_unique<QSignalSpy>(worker.get(), &UpdateWorker::s_EndShow);
    }

    testsupport::TempDir dir;
    testsupport::PtyPair pty;
    sim::DedadReader reader{pty};
    std::unique_ptr<UpdateWorker> worker;
    std::unique_ptr<QSignalSpy> quit, started, ended;
};

TEST_F(HalvikWorker, PackageChecks)
{
    makeWorker("reader.bin");
    EXPECT_FALSE(worker->detectReader());
    EXPECT_EQ(quit->count(), 1);

    makeWorker("missing.mfh");
    EXPECT_FALSE(worker->detectReader());
    EXPECT_EQ(quit->count(), 1);
    EXPECT_TRUE(reader.frames().empty());

    // ".mfh" anywhere in the name will do.
    dir.write("reader.mfh.old", "x");
    makeWorker("reader.mfh.old");
    EXPECT_TRUE(worker->setFileName());
    EXPECT_EQ(quit->count(), 0);
}

TEST_F(HalvikWorker, SameVersionEndsWithoutOpeningTheReader)
{
    dir.write("DEDAD_FIRMWARE__2.10-7.P.mfh", std::string(1000, 'f'));
    makeWorker("DEDAD_FIRMWARE__2.10-7.P.mfh");
    EXPECT_TRUE(worker->detectReader());
    ASSERT_EQ(started->count(), 1);
    EXPECT_EQ(started->last()[0].toLongLong(), 1000);
    EXPECT_EQ(ended->count(), 1);
    EXPECT_TRUE(worker->comPath().isEmpty());
    EXPECT_EQ(reader.commands(), std::vector<uint8_t>{7}); // the probe only

    // A short name is never compared: the update goes on.
    dir.write("short.mfh", "x");
    makeWorker("short.mfh");
    reader.setVersion("\"short\"");
    EXPECT_TRUE(worker->testReaderPort(QString::fromStdString(pty.slavePath())));
    EXPECT_EQ(ended->count(), 0);
    EXPECT_EQ(worker->comPath(), QString::fromStdString(pty.slavePath()));
}

TEST_F(HalvikWorker, UpdateChainByUpgradeResult)
{
    reader.insert(1, std::make_shared<sim::CalypsoSam>());
    dir.write("DEDAD_FIRMWARE__2.11-0.P.mfh", std::string(5000, 'n'));
    struct Case {
        uint8_t upgrade;
        std::vector<uint8_t> after; // commands after the upgrade request
    } cases[] = {{1, {6, 10}}, {0, {6}}, {2, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.upgrade));
        halviktest::resetCoupler();
        reader.clearLog();
        reader.setUpgradeResult(c.upgrade);
        makeWorker("DEDAD_FIRMWARE__2.11-0.P.mfh");
        EXPECT_TRUE(worker->detectReader());
        EXPECT_EQ(ended->count(), 1);
        EXPECT_EQ(quit->count(), 0);
        // The worker's commands are all written by now; an antenna switch of
        // our own goes behind them, and the reader takes them in order: once
        // it took ours, it took all of theirs.
        DedadCoreAntenna(0);
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const auto commands = reader.commands();
                return !commands.empty() && commands.back() == 5;
            },
            std::chrono::seconds(5)));
        const auto commands = reader.commands();
        const auto upgrade = std::find(commands.begin(), commands.end(), 9);
        ASSERT_NE(upgrade, commands.end());
        EXPECT_EQ(std::vector<uint8_t>(upgrade + 1, commands.end() - 1), c.after);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 8), 1);
        ASSERT_FALSE(reader.firmware().empty());
        EXPECT_EQ(reader.firmware().back().content, sim::Bytes(5000, 'n'));
    }
}

TEST_F(HalvikWorker, ThirteenSilentScansEndTheProgram)
{
    reader.setVersion(std::nullopt);
    dir.write("reader.mfh", "x");
    makeWorker("reader.mfh", false);
    DebugCapture debug;
    EXPECT_FALSE(worker->detectReader());
    ASSERT_TRUE(quit->wait(10000) || quit->count() == 1);
    EXPECT_EQ(quit->count(), 1);
    EXPECT_EQ(started->count(), 0);
    EXPECT_TRUE(debug.contains("ERROR : DEDAD reader not detected."));
}

TEST(HalvikProgress, TickTimesAndBars)
{
    EXPECT_EQ(ShowProgress::tickTime(1200000), 10000);
    EXPECT_EQ(ShowProgress::tickTime(12000120), 10000);
    EXPECT_EQ(ShowProgress::tickTime(119), 0);
    EXPECT_EQ(ShowProgress::bar(0), QString(20, QChar(0x2591)));
    EXPECT_EQ(ShowProgress::bar(3), QString(3, QChar(0x2593)) + QString(17, QChar(0x2591)));
    EXPECT_EQ(ShowProgress::bar(21), QString(21, QChar(0x2593)));
}

TEST(HalvikProgress, TwentyFirstTickEndsTheProgram)
{
    UpdateTiming timing = shortTiming();
    ShowProgress progress(timing);
    QSignalSpy bars(&progress, &ShowProgress::s_ShowProgress);
    QSignalSpy quit(&progress, &ShowProgress::s_quitApp);
    DebugCapture debug;
    progress.initShowProgress(100); // under 120 bytes: tick time 0, the time-out at once
    ASSERT_TRUE(quit.count() == 1 || quit.wait(10000));
    EXPECT_TRUE(debug.contains("ERROR : exit from timeout."));
    ASSERT_EQ(bars.count(), 22);
    EXPECT_EQ(bars[0][0].toString(), ShowProgress::bar(1));
    EXPECT_EQ(bars[19][0].toString(), QString(20, QChar(0x2593)));
    EXPECT_EQ(bars[20][0].toString(), QString(21, QChar(0x2593)));
    EXPECT_EQ(bars[21][0].toString(), QString(20, QChar(0x2593)));
}

TEST(HalvikProgress, EndFillsTheBarAndQuits)
{
    UpdateTiming timing = shortTiming();
    timing.tickDivisor = 1;
    ShowProgress progress(timing);
    QSignalSpy bars(&progress, &ShowProgress::s_ShowProgress);
    QSignalSpy quit(&progress, &ShowProgress::s_quitApp);
    progress.initShowProgress(100000);
    progress.endShowProgress();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(bars.last()[0].toString(), QString(20, QChar(0x2593)));
    EXPECT_EQ(bars.count(), 2);
}

TEST(HalvikTiming, EnvironmentOverride)
{
    qputenv("HALVIK_TEST_TIMING", "scan=5,scans=2,open=700,probe=30,tick=1000,bogus=1");
    const UpdateTiming t = UpdateTiming::fromEnvironment();
    qunsetenv("HALVIK_TEST_TIMING");
    EXPECT_EQ(t.scanIntervalMs, 5);
    EXPECT_EQ(t.maxScans, 2);
    EXPECT_EQ(t.openLimitMs, 700);
    EXPECT_EQ(t.probeWaitMs, 30);
    EXPECT_EQ(t.tickDivisor, 1000);
    EXPECT_EQ(t.endWaitMs, 2000);
    const UpdateTiming defaults = UpdateTiming::fromEnvironment();
    EXPECT_EQ(defaults.scanIntervalMs, 10000);
    EXPECT_EQ(defaults.openLimitMs, 300000);

    qputenv("HALVIK_TEST_PORTS", "/dev/pts/7:/dev/pts/9");
    const auto ports = UpdateWorker::portsFromEnvironment()();
    qputenv("HALVIK_TEST_PORTS", "");
    const auto none = UpdateWorker::portsFromEnvironment()();
    qunsetenv("HALVIK_TEST_PORTS");
    ASSERT_EQ(ports.size(), 2);
    EXPECT_EQ(ports[1].second, "/dev/pts/9");
    EXPECT_TRUE(none.isEmpty());
}

} // namespace
