// GPS start-up end to end: the assistance file from the loopback server,
// then the modem watch, then the EC25 initialised on a thread of its own
// against the simulated modem behind the table's AT port. The watch's reports
// are fed here (the watch itself is tested in the umockdev test bed).
#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "GpsInit.h"
#include "LotvarTest.h"
#include "ModemFixture.h"

using lotvartest::AssistServer;
using lotvartest::LogRecorder;
using lotvartest::SettingsFile;
using lotvartest::waitUntil;

namespace {

// Settings pointing at the server, the simulated EC25 behind "/dev/ec25.at",
// the working folder of the test's own.
class StartBed {
public:
    explicit StartBed(int secondMillis = 20)
        : m_settings("[assistedData]\nurl=http://127.0.0.1/xtra.bin\nport=" + std::to_string(m_server.port())
                     + "\ndays=0\nretry=600000\n"),
          m_previous(QDir::currentPath())
    {
        QDir::setCurrent(QString::fromStdString(m_settings.dir().path()));
        m_modem = std::make_unique<sim::CellularModem>(sim::CellularModem::Options());
        const QString path = QString::fromStdString(m_modem->atPath());
        modem::setDevicePathResolver([path](const QString& table) { return table.endsWith(".at") ? path : table; });
        modem::setSecondMillis(secondMillis);
    }
    ~StartBed()
    {
        modem::setDevicePathResolver(nullptr);
        modem::setSecondMillis(1000);
        QDir::setCurrent(m_previous);
    }
    sim::CellularModem& modem() { return *m_modem; }

private:
    AssistServer m_server;
    SettingsFile m_settings;
    QString m_previous;
    std::unique_ptr<sim::CellularModem> m_modem;
};

} // namespace

TEST(GpsInit, TheModemIsInitialisedWithTheDownloadedAssistanceFile)
{
    StartBed bed;
    LogRecorder log;
    GpsInit init;
    QSignalSpy connected(&init, &GpsInit::connected);
    init.start();
    ASSERT_TRUE(waitUntil([&] { return init.watch().isStarted(); }, 15000));
    emit init.watch().connected("2c7c/125/318");
    ASSERT_TRUE(waitUntil([&] { return connected.count() == 1; }, 30000));
    EXPECT_EQ(init.current(), modem::QuectelEC25);
    EXPECT_EQ(init.current().imei, "866758040123456");
    EXPECT_EQ(init.current().firmware, "EC25EFAR06A06M4G");
    EXPECT_TRUE(init.current().assisted);
    EXPECT_EQ(bed.modem().files().at("UFS:agps.bin"), AssistServer::Served);
    for (const char* line : {"[GpsInit] Update assisted", "[GpsInit] Assisted data updated",
                             "[GpsInit] Initializing Quectel EC25",
                             "[GpsInit] Initialization success for Quectel EC25"})
        EXPECT_TRUE(log.contains(line)) << line;
}

TEST(GpsInit, UnpluggingDuringInitialisationStopsTheAttempt)
{
    StartBed bed(1000); // the product's waits: 30 s of retries unless stopped
    bed.modem().addFault({sim::ModemFault::Silent, "at"});
    LogRecorder log;
    GpsInit init;
    QSignalSpy connected(&init, &GpsInit::connected);
    QSignalSpy disconnected(&init, &GpsInit::disconnected);
    init.start();
    ASSERT_TRUE(waitUntil([&] { return init.watch().isStarted(); }, 15000));
    emit init.watch().connected("2c7c/125/318");
    ASSERT_TRUE(waitUntil([&] { return !bed.modem().commandLog().empty(); }, 30000));
    emit init.watch().disconnected("2c7c/125/318");
    ASSERT_TRUE(waitUntil([&] { return disconnected.count() == 1; }, 10000));
    // The attempt ends at its next wait, and nothing follows it.
    EXPECT_TRUE(waitUntil([&] { return log.contains("Initialization failure for Quectel EC25"); }, 15000));
    lotvartest::spin(300);
    EXPECT_EQ(connected.count(), 0);
    EXPECT_EQ(log.count("[GpsInit] Initializing"), 1u);
}

TEST(GpsInit, DestroyingItWhileAnAttemptHangsReturnsSoon)
{
    StartBed bed(1000);
    bed.modem().addFault({sim::ModemFault::Silent, "at"});
    auto init = std::make_unique<GpsInit>();
    init->start();
    ASSERT_TRUE(waitUntil([&] { return init->watch().isStarted(); }, 15000));
    emit init->watch().connected("2c7c/125/318");
    ASSERT_TRUE(waitUntil([&] { return !bed.modem().commandLog().empty(); }, 30000));
    const auto begin = std::chrono::steady_clock::now();
    init.reset();
    // Uninterrupted, the attempt would go on for more than 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
}

TEST(GpsInit, AReplugStartsTheNextAttemptOnlyAfterThePreviousHasEnded)
{
    StartBed bed(1000);
    bed.modem().addFault({sim::ModemFault::Silent, "at"});
    LogRecorder log;
    GpsInit init;
    init.start();
    ASSERT_TRUE(waitUntil([&] { return init.watch().isStarted(); }, 15000));
    emit init.watch().connected("2c7c/125/318");
    ASSERT_TRUE(waitUntil([&] { return !bed.modem().commandLog().empty(); }, 30000));
    emit init.watch().disconnected("2c7c/125/318");
    emit init.watch().connected("2c7c/125/318");
    ASSERT_TRUE(waitUntil([&] { return log.count("[GpsInit] Initializing Quectel EC25") == 2; }, 15000));
    // Two drivers never share the port: the first attempt's driver ended
    // (its last line) before the second attempt began.
    const auto lines = log.lines();
    const auto indexOf = [&](const std::string& text, size_t from) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return i;
        return lines.size();
    };
    const size_t failure = indexOf("[EC25] AT commands are not ready", 0);
    const size_t second = indexOf("[GpsInit] Initializing", indexOf("[GpsInit] Initializing", 0) + 1);
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    ASSERT_LT(failure, lines.size()) << all;
    EXPECT_LT(failure, second) << all;
}
