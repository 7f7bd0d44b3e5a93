// The modem table and factory, the GNSS control and the three drivers against
// the simulated modem in each personality, with the drivers' waits shrunk.
#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "LotvarTest.h"
#include "ModemFixture.h"
#include "modem/Factory.h"
#include "modem/Info.h"
#include "modem/quectel/Checksum.h"
#include "modem/quectel/Gps.h"
#include "modem/quectel/ec25/EC25.h"
#include "modem/quectel/uc20/UC20.h"
#include "modem/simcom/sim7100/SIM7100.h"

using lotvartest::LogRecorder;
using lotvartest::ModemLine;
using sim::ModemFault;
using sim::ModemModel;

namespace {

// One wait "second" of the drivers in the tests.
constexpr int Second = 20;

std::string utc(const QDateTime& time)
{
    return time.toUTC().toString("yyyy/MM/dd,HH:mm:ss").toStdString();
}

size_t countOf(const std::vector<std::string>& log, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& line : log)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

// The lines of the log that begin with the tag, the tag cut off.
std::vector<std::string> tagged(const LogRecorder& log, const std::string& tag)
{
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        const size_t at = line.find(tag);
        if (at != std::string::npos)
            lines.push_back(line.substr(at + tag.size()));
    }
    return lines;
}

// The simulated modem behind the table's device paths, in a working folder
// of the test's own ("atlog", "agps.bin").
class DriverBed {
public:
    explicit DriverBed(ModemModel model) : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(QString::fromStdString(m_dir.path()));
        sim::CellularModem::Options options;
        options.model = model;
        m_modem = std::make_unique<sim::CellularModem>(options);
        const QString path = QString::fromStdString(m_modem->atPath());
        modem::setDevicePathResolver([path](const QString& table) {
            return table.endsWith(".at") ? path : table;
        });
        modem::setSecondMillis(Second);
    }
    ~DriverBed()
    {
        modem::setDevicePathResolver(nullptr);
        modem::setSecondMillis(1000);
        QDir::setCurrent(m_previous);
    }

    sim::CellularModem& modem() { return *m_modem; }
    const testsupport::TempDir& dir() const { return m_dir; }

    // Starts and initialises the driver; true on initSuccess.
    bool run(modem::Modem& driver)
    {
        QSignalSpy success(&driver, &modem::Modem::initSuccess);
        QSignalSpy failure(&driver, &modem::Modem::initFailure);
        driver.start();
        driver.initialize();
        EXPECT_EQ(success.count() + failure.count(), 1);
        return success.count() == 1;
    }

private:
    testsupport::TempDir m_dir;
    QString m_previous;
    std::unique_ptr<sim::CellularModem> m_modem;
};

std::string assistance(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(i * 13 + 7);
    return bytes;
}

} // namespace

TEST(ModemTable, IdsGiveTheirRecordAndDriver)
{
    struct Case {
        const char* id;
        const modem::Info* info;
        const char* driver;
    };
    const std::vector<Case> cases = {
        {"2c7c/125", &modem::QuectelEC25, "modem::quectel::ec25::EC25"},
        {"2c7c/125/318", &modem::QuectelEC25, "modem::quectel::ec25::EC25"},
        {"5c6/9003", &modem::QuectelUC20, "modem::quectel::uc20::UC20"},
        {"5c6/9003/0", &modem::QuectelUC20, "modem::quectel::uc20::UC20"},
        {"1e0e/9001", &modem::SimcomSIM7100, "modem::simcom::sim7100::SIM7100"},
        {"2c7c/0125", &modem::EmptyModemInfo, nullptr},
        {"2C7C/125", &modem::EmptyModemInfo, nullptr},
        {"2c7c", &modem::EmptyModemInfo, nullptr},
        {"", &modem::EmptyModemInfo, nullptr},
        {"/", &modem::EmptyModemInfo, nullptr},
        {"05c6/9003", &modem::EmptyModemInfo, nullptr},
    };
    modem::Factory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const modem::Info& info = modem::modemIdToInfo(c.id);
        EXPECT_EQ(&info, c.info);
        EXPECT_EQ(modem::isSupportedModem(c.id), c.driver != nullptr);
        std::unique_ptr<modem::Modem> driver(factory.create(c.id));
        EXPECT_EQ(driver != nullptr, c.driver != nullptr);
        if (driver) {
            EXPECT_STREQ(driver->metaObject()->className(), c.driver);
        }
    }
    EXPECT_EQ(modem::QuectelEC25.toString(), "Quectel EC25 (id=125:2c7c)");
    // The pattern with its four places empty: the two blanks stay.
    EXPECT_EQ(modem::EmptyModemInfo.toString(), "  (id=:)");
    modem::Info other = modem::QuectelEC25;
    other.controlPort = "/dev/other";
    other.model = "x";
    EXPECT_EQ(other, modem::QuectelEC25);
    EXPECT_NE(modem::QuectelUC20, modem::QuectelEC25);
    EXPECT_NE(modem::SimulationModemInfo, modem::QuectelEC25);
}

TEST(ModemDrivers, EachReachesGpsStartedOnItsPersonality)
{
    struct Case {
        ModemModel model;
        std::function<modem::Modem*()> make;
        std::string tag;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> tail = {"Gps stopped", "Gps configuration applied"};
    const std::vector<Case> cases = {
        {ModemModel::EC25, [] { return new modem::quectel::ec25::EC25; }, "[EC25] ",
         {"AT commands ready", "Echo enabled", "CMEE verbose mode enabled", "Manufacturer Quectel verified",
          "Model EC25 verified", "IMEI = 866758040123456", "Firmware = EC25EFAR06A06M4G", "Gps stopped",
          "Gps configuration applied", "Injecting assisted data from filesystem", "Upload file success",
          "Assisted data setup success", "Gps started"}},
        {ModemModel::UC20, [] { return new modem::quectel::uc20::UC20; }, "[UC20] ",
         {"AT commands ready", "Echo enabled", "CMEE verbose mode enabled", "Manufacturer Quectel verified",
          "Model UC20 verified", "IMEI = 861075020654321", "Firmware = UC20GQBR03A12E1G", "Gps stopped",
          "Gps configuration applied", "Injecting assisted data from filesystem", "Size = 4000, expected 4000",
          "Checksum = " + std::to_string(sim::fileChecksum(assistance(4000))) + ", expected "
              + std::to_string(sim::fileChecksum(assistance(4000))),
          "Upload file success", "Assisted data setup success", "Gps started"}},
        {ModemModel::SIM7100, [] { return new modem::simcom::sim7100::SIM7100; }, "[SIM7100] ",
         {"AT commands ready", "Echo enabled", "CMEE verbose mode enabled",
          "Manufacturer SIMCOM INCORPORATED verified", "Model SIMCOM_SIM7100E verified", "IMEI = 862107030987654",
          "Firmware = 4534B03SIM7100E", "Gps stopped", "Gps started"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        DriverBed bed(c.model);
        bed.dir().write("agps.bin", assistance(4000));
        LogRecorder log;
        std::unique_ptr<modem::Modem> driver(c.make());
        QSignalSpy imei(driver.get(), &modem::Modem::imei);
        QSignalSpy assisted(driver.get(), &modem::Modem::hasAssisted);
        QSignalSpy started(driver.get(), &modem::Modem::started);
        EXPECT_TRUE(bed.run(*driver));
        auto lines = tagged(log, c.tag);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("Device ", 0), 0u);
        EXPECT_NE(lines.front().find(" opened"), std::string::npos);
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(started.count(), 1);
        EXPECT_EQ(imei.count(), 1);
        EXPECT_EQ(assisted.count(), c.model == ModemModel::SIM7100 ? 0 : 1);
        EXPECT_TRUE(bed.modem().receiverOn());
        const auto commands = bed.modem().commandLog();
        if (c.model == ModemModel::SIM7100) {
            EXPECT_EQ(countOf(commands, "at+qf") + countOf(commands, "at+qgpsxtra"), 0u);
            EXPECT_EQ(countOf(commands, "at+cgpshor=100"), 1u);
        }
    }
}

TEST(ModemDrivers, TheAttentionTestAnsweredAtTheThirdTryWaitsTwoAndFourSeconds)
{
    DriverBed bed(ModemModel::SIM7100);
    bed.modem().addFault({ModemFault::SucceedAt, "at", 3});
    modem::simcom::sim7100::SIM7100 driver;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(bed.run(driver));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(6 * Second));
    size_t attention = 0;
    for (const auto& command : bed.modem().commandLog())
        attention += command == "at";
    EXPECT_EQ(attention, 3u);
}

// An attempt runs on a thread of its own; asked to stop, it ends within its
// current wait instead of going through its 30 s of retries.
TEST(ModemDrivers, AnAttemptAskedToStopEndsAtItsNextWait)
{
    DriverBed bed(ModemModel::EC25);
    modem::setSecondMillis(1000);
    bed.modem().addFault({ModemFault::Silent, "at"});
    QThread thread;
    auto* driver = new modem::quectel::ec25::EC25;
    driver->moveToThread(&thread);
    // Counted on the attempt's thread; read here once the thread is done.
    std::atomic<int> failures{0};
    QObject::connect(driver, &modem::Modem::initFailure, driver, [&failures] { ++failures; }, Qt::DirectConnection);
    QObject::connect(&thread, &QThread::started, driver, [driver] {
        driver->start();
        driver->initialize();
    });
    QObject::connect(&thread, &QThread::finished, driver, &QObject::deleteLater);
    thread.start();
    ASSERT_TRUE(bed.modem().waitForCommands(1, 10000));
    thread.requestInterruption();
    thread.quit();
    EXPECT_TRUE(thread.wait(15000)); // uninterrupted: five attention tests and 30 s of waits
    EXPECT_TRUE(lotvartest::waitUntil([&] { return failures.load() == 1; }, 20000));
    EXPECT_LE(bed.modem().commandLog().size(), 2u);
}

TEST(ModemDrivers, AWrongModelFails)
{
    DriverBed bed(ModemModel::EC25);
    bed.modem().setWrongModel("EC21");
    LogRecorder log;
    modem::quectel::ec25::EC25 driver;
    EXPECT_FALSE(bed.run(driver));
    EXPECT_TRUE(log.contains("[EC25] Model expected EC25 got EC21 instead"));
    EXPECT_FALSE(log.contains("IMEI"));
}

TEST(ModemDrivers, AReceiverAlreadyOffIsNotStoppedAndOneAlreadyOnNotStarted)
{
    DriverBed bed(ModemModel::EC25);
    bed.modem().setXtraData(10080, utc(QDateTime::currentDateTimeUtc()));
    modem::quectel::ec25::EC25 driver;
    EXPECT_TRUE(bed.run(driver));
    const auto commands = bed.modem().commandLog();
    EXPECT_EQ(countOf(commands, "at+qgpsend"), 0u);
    EXPECT_EQ(countOf(commands, "at+qgps="), 1u);
    bed.modem().clearLog();
    EXPECT_TRUE(driver.startGps());
    EXPECT_EQ(bed.modem().commandLog(), std::vector<std::string>{"at+qgps?"});
}

TEST(ModemDrivers, ValidAssistedDataInTheModemIsKept)
{
    for (const auto model : {ModemModel::EC25, ModemModel::UC20}) {
        DriverBed bed(model);
        bed.modem().setXtraData(10080, utc(QDateTime::currentDateTimeUtc().addSecs(-3600)));
        const char* id = model == ModemModel::EC25 ? "2c7c/125" : "5c6/9003";
        std::unique_ptr<modem::Modem> driver(modem::Factory().create(id));
        QSignalSpy assisted(driver.get(), &modem::Modem::hasAssisted);
        EXPECT_TRUE(bed.run(*driver));
        EXPECT_EQ(assisted.count(), 1);
        const auto commands = bed.modem().commandLog();
        EXPECT_EQ(countOf(commands, "at+qflst") + countOf(commands, "at+qfupl"), 0u);
    }
}

TEST(ModemDrivers, AStoredFileThatDoesNotInjectIsReplaced)
{
    DriverBed bed(ModemModel::EC25);
    bed.modem().putFile("agps.bin", ""); // listed, not well formed
    bed.dir().write("agps.bin", assistance(3000));
    LogRecorder log;
    modem::quectel::ec25::EC25 driver;
    QSignalSpy assisted(&driver, &modem::Modem::hasAssisted);
    EXPECT_TRUE(bed.run(driver));
    EXPECT_TRUE(log.contains("[EC25] Injecting assisted data from UFS failed"));
    const auto commands = bed.modem().commandLog();
    EXPECT_EQ(countOf(commands, "at+qfdel=\"agps.bin\""), 1u);
    EXPECT_EQ(countOf(commands, "at+qfupl=\"agps.bin\",3000"), 1u);
    EXPECT_EQ(bed.modem().files().at("UFS:agps.bin"), assistance(3000));
    EXPECT_EQ(assisted.count(), 1);
}

TEST(ModemDrivers, ACorruptedUploadDeletesBothCopiesOnAnEC25AndTheModemsOnAUC20)
{
    for (const auto model : {ModemModel::EC25, ModemModel::UC20}) {
        const bool ec25 = model == ModemModel::EC25;
        SCOPED_TRACE(ec25 ? "EC25" : "UC20");
        DriverBed bed(model);
        bed.dir().write("agps.bin", assistance(2000));
        bed.modem().setBadChecksum(true);
        LogRecorder log;
        std::unique_ptr<modem::Modem> driver(modem::Factory().create(ec25 ? "2c7c/125" : "5c6/9003"));
        QSignalSpy assisted(driver.get(), &modem::Modem::hasAssisted);
        EXPECT_TRUE(bed.run(*driver)); // assisted data is not needed to start
        EXPECT_TRUE(log.contains(ec25 ? "[EC25] Upload file failed" : "[UC20] Upload file failed"));
        EXPECT_TRUE(log.contains("Assisted data setup failed"));
        EXPECT_EQ(assisted.count(), 0);
        EXPECT_EQ(bed.modem().files().count("UFS:agps.bin"), 0u);
        EXPECT_EQ(QFile::exists("agps.bin"), !ec25);
    }
}

TEST(ModemDrivers, AFailedUploadIsNoSuccessEvenForAnEmptyLocalFile)
{
    DriverBed bed(ModemModel::EC25);
    bed.dir().write("agps.bin", "");
    LogRecorder log;
    modem::quectel::ec25::EC25 driver;
    EXPECT_TRUE(bed.run(driver));
    EXPECT_TRUE(log.contains("[EC25] Upload file failed"));
    EXPECT_FALSE(log.contains("Upload file success"));
    EXPECT_EQ(countOf(bed.modem().commandLog(), "at+qgpsxtradata=\""), 0u);
}

TEST(QuectelGps, AssistedDataValidityIsJudgedInUtcWhateverTheZone)
{
    ModemLine line;
    modem::quectel::Gps gps(&line.comm());
    QDateTime start = QDateTime::fromString("2026/12/14,08:00:00", modem::TimeFormat);
    start.setTimeSpec(Qt::UTC);
    const QDateTime expiry = start.addSecs(600 * 60);

    LogRecorder log;
    line.modem().setXtraData(0, "2026/12/14,08:00:00");
    EXPECT_FALSE(gps.assistedValidAt(start));
    EXPECT_TRUE(log.contains("[QuectelGps] AT+QGPSXTRADATA: duration reached zero"));

    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    struct Row {
        const char* zone;
        const char* injected;
        QDateTime expiry;
    } rows[] = {
        {"UTC0", "2026/12/14,08:00:00", expiry},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", "2026/12/14,08:00:00", expiry},
        {"PST8PDT,M3.2.0,M11.1.0", "2026/12/14,08:00:00", expiry},
        // An hour the zone's clocks skip that morning: still a UTC time.
        {"PST8PDT,M3.2.0,M11.1.0", "2026/03/08,02:30:00", QDateTime(QDate(2026, 3, 8), QTime(12, 30), Qt::UTC)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.zone) + " " + row.injected);
        line.modem().setXtraData(600, row.injected);
        setenv("TZ", row.zone, 1);
        tzset();
        log.clear();
        EXPECT_TRUE(gps.assistedValidAt(row.expiry)); // equal to now: still valid
        EXPECT_TRUE(gps.assistedValidAt(row.expiry.addSecs(-3600)));
        EXPECT_FALSE(gps.assistedValidAt(row.expiry.addSecs(1)));
        EXPECT_TRUE(log.contains("[QuectelGps] AT+QGPSXTRADATA: Expired since "
                                 + row.expiry.toString(Qt::ISODate).toStdString()));
    }
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    line.modem().setXtraData(600, "garbage");
    EXPECT_FALSE(gps.assistedValidAt(start));
}

TEST(QuectelGps, ASetAssistedWhoseTimeFailsSendsNoDataCommand)
{
    ModemLine line;
    line.modem().addFault({ModemFault::Error, "at+qgpsxtratime"});
    modem::quectel::Gps gps(&line.comm());
    gps.setAssisted("agps.bin");
    EXPECT_EQ(line.log(), std::vector<std::string>{line.log().front()});
    EXPECT_EQ(countOf(line.log(), "at+qgpsxtradata"), 0u);
}
