// The reader facade against the simulated reader with a Calypso SAM: opening
// (again, at another speed, without reader or SAM) and the special commands.
#include "app/SmartCardReader.h"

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
#include <tuple>

namespace {

class HalvikFacade : public ::testing::Test {
protected:
    // Both ends of a test reset the coupler: its route is a global (g_DedadRoute) that outlives
    // any one facade, so an open line would otherwise carry over to the next test.
    HalvikFacade() { halviktest::resetCoupler(); }

    // Each test calls this itself, because the reader's speed and version have to be chosen before
    // it exists. The spies are attached before InitReader is called, so the first ReaderStatus is
    // counted too.
    void start(sim::DedadReader::Options options = {})
    {
        reader = std::make_unique<sim::DedadReader>(pty, options);
        facade = std::make_unique<SmartCardReader>();
        status = std::make_unique<QSignalSpy>(facade.get(), &SmartCardReader::ReaderStatus);
        results = std::make_unique<QSignalSpy>(facade.get(), &SmartCardReader::SpecCommandResult);
    }
    ~HalvikFacade() override
    {
        // Members are destroyed only after this body, so the facade is dropped by hand to have the
        // coupler reset come after it.
        facade.reset();
        halviktest::resetCoupler();
    }

    // (SAM serial, SAM status, reader status) of the last ReaderStatus.
    std::tuple<unsigned, int, int> lastStatus() const
    {
        // last() needs at least one recorded signal, so a test must have had an InitReader
        // answered before it asks.
        const QList<QVariant> args = status->last();
        return {args[0].toUInt(), args[1].toInt(), args[2].toInt()};
    }
    // The arguments of SpecCommandResult are command, result and output pointer; like lastStatus,
    // this needs a signal to have arrived.
    int lastResult() const { return results->last()[1].toInt(); }

    testsupport::TempDir dir;
    testsupport::PtyPair pty;
    std::unique_ptr<sim::DedadReader> reader;
    std::unique_ptr<SmartCardReader> facade;
    std::unique_ptr<QSignalSpy> status;
    std::unique_ptr<QSignalSpy> results;
};

TEST_F(HalvikFacade, OpensTheReaderAndItsSamOnceForAPort)
{
    start();
    reader->insert(1, std::make_shared<sim::CalypsoSam>());
    const QString port = QString::fromStdString(pty.slavePath());
    facade->InitReader(port);
    ASSERT_EQ(status->count(), 1);
    EXPECT_EQ(lastStatus(), std::make_tuple(0x12345678u, 0, 0));
    EXPECT_EQ(reader->registerSetups().size(), 2u);

    // With the log emptied here, the frames() check below covers the second InitReader alone: the
    // status is reported again with the same values, yet nothing is sent to the reader.
    reader->clearLog();
    facade->InitReader(port);
    ASSERT_EQ(status->count(), 2);
    EXPECT_EQ(lastStatus(), std::make_tuple(0x12345678u, 0, 0));
    EXPECT_TRUE(reader->frames().empty());
    EXPECT_EQ(facade->GetReaderSpeed(), 115200);
}

TEST_F(HalvikFacade, ReaderAtFourHundredSixtyKilobaud)
{
    sim::DedadReader::Options options;
    // InitReader is given only a port, so the facade has to find this speed itself. The test looks
    // at both sides: the baud rate set on the line and the one the facade reports.
    options.baud = 460800;
    start(options);
    reader->insert(2, std::make_shared<sim::CalypsoSam>());
    facade->InitReader(QString::fromStdString(pty.slavePath()));
    ASSERT_EQ(status->count(), 1);
    EXPECT_EQ(std::get<1>(lastStatus()), 0);
    EXPECT_EQ(std::get<2>(lastStatus()), 0);
    EXPECT_EQ(pty.slaveBaud(), 460800u);
    EXPECT_EQ(facade->GetReaderSpeed(), 460800);
}

TEST_F(HalvikFacade, NoReaderAndNoSam)
{
    sim::DedadReader::Options silent;
    // A reader without a version leaves the port present but the opening unsuccessful; reader and
    // SAM are then both reported as -1.
    silent.version.reset();
    start(silent);
    facade->InitReader(QString::fromStdString(pty.slavePath()));
    ASSERT_EQ(status->count(), 1);
    EXPECT_EQ(std::get<1>(lastStatus()), -1);
    EXPECT_EQ(std::get<2>(lastStatus()), -1);

    // Here the port itself is missing, and the outcome is the same pair of -1 as for the silent
    // reader.
    facade->InitReader(QString::fromStdString(dir.file("no-such-port")));
    ASSERT_EQ(status->count(), 2);
    EXPECT_EQ(std::get<1>(lastStatus()), -1);
    EXPECT_EQ(std::get<2>(lastStatus()), -1);

    // A reader without a SAM opens; the SAM does not.
    reader->setVersion("\"2.10-7\"");
    // The same port failed at first, so this also shows that a failed opening is not remembered.
    // Reader and SAM status are independent: 0 and -1.
    facade->InitReader(QString::fromStdString(pty.slavePath()));
    ASSERT_EQ(status->count(), 3);
    EXPECT_EQ(std::get<1>(lastStatus()), -1);
    EXPECT_EQ(std::get<2>(lastStatus()), 0);
}

TEST_F(HalvikFacade, SpecialCommands)
{
    start();
    reader->insert(1, std::make_shared<sim::CalypsoSam>());
    facade->InitReader(QString::fromStdString(pty.slavePath()));
    ASSERT_EQ(std::get<2>(lastStatus()), 0);

    facade->SpecCommand(SmartCardReader::SpecReadVersion, nullptr);
    ASSERT_EQ(results->count(), 1);
    EXPECT_EQ(results->last()[0].value<SmartCardReader::eSpecCommandId>(), SmartCardReader::SpecReadVersion);
    EXPECT_EQ(lastResult(), 0);
    // The output pointer leads to a zero-terminated string, and the quotation marks are part of
    // the version text.
    EXPECT_STREQ(static_cast<const char*>(results->last()[2].value<void*>()), "\"2.10-7\"");

    // A folder is not a package; nothing goes to the reader.
    reader->clearLog();
    // The command takes a mutable void*, hence a named QByteArray whose buffer lives through the
    // call.
    QByteArray folder = QByteArray::fromStdString(dir.path());
    facade->SpecCommand(SmartCardReader::SpecDownloadFirmware, folder.data());
    EXPECT_EQ(lastResult(), -1);
    facade->SpecCommand(SmartCardReader::SpecDownloadFirmware, nullptr);
    EXPECT_EQ(lastResult(), -1);
    EXPECT_TRUE(reader->frames().empty());

    // Unlike the two refusals above, this path names a real file. The simulated reader's answer is
    // set before the command because the result is reported by the time SpecCommand returns.
    dir.write("reader.mfh", std::string(3000, 'p'));
    QByteArray path = QByteArray::fromStdString(dir.file("reader.mfh"));
    reader->setDownloadResult(0);
    facade->SpecCommand(SmartCardReader::SpecDownloadFirmware, path.data());
    EXPECT_EQ(lastResult(), 0);
    ASSERT_EQ(reader->firmware().size(), 1u);
    EXPECT_EQ(reader->firmware()[0].content, sim::Bytes(3000, 'p'));
    EXPECT_EQ(results->last()[2].value<void*>(), nullptr);

    // A result of 1 from the reader is handed on as it is, not turned into 0 or -1.
    reader->setUpgradeResult(1);
    // The upgrade takes the bare file name, where the download took a path. The frame search at
    // the end expects exactly these ten bytes, without a terminating zero.
    QByteArray name("reader.mfh");
    facade->SpecCommand(SmartCardReader::SpecUpgradeFirmware, name.data());
    EXPECT_EQ(lastResult(), 1);
    facade->SpecCommand(SmartCardReader::SpecUpgradeFirmware, nullptr);
    EXPECT_EQ(lastResult(), -1);

    int leds = 0x20;
    facade->SpecCommand(SmartCardReader::SpecSetLeds, &leds);
    EXPECT_EQ(lastResult(), 0);
    facade->SpecCommand(SmartCardReader::SpecReboot, nullptr);
    EXPECT_EQ(lastResult(), 0);
    // An unknown command gives no signal at all, not even a failure, so the counts before and
    // after are compared.
    const int before = results->count();
    facade->SpecCommand(7, nullptr);
    EXPECT_EQ(results->count(), before);

    // The reader may log the reboot (10) after its result was reported, so the test waits for it;
    // back() is reached only when the list is not empty.
    EXPECT_TRUE(testsupport::waitFor([&] { return !reader->commands().empty() && reader->commands().back() == 10; },
                                    std::chrono::seconds(5)));
    // One copy serves both iterators, which must belong to the same vector. The tail 6, 10 is the
    // LED command followed by the reboot.
    const auto commands = reader->commands();
    EXPECT_EQ(std::vector<uint8_t>(commands.end() - 2, commands.end()), (std::vector<uint8_t>{6, 10}));
    EXPECT_EQ(reader->ledCalls(), std::vector<uint8_t>{0x20});
    auto frames = reader->frames();
    bool upgrade = false;
    for (const auto& f : frames)
        upgrade |= f.command == 9 && f.data == sim::Bytes(name.begin(), name.end());
    EXPECT_TRUE(upgrade);
}

} // namespace
