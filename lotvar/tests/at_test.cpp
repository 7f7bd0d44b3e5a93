// The AT channel, the command model and the catalogue against the simulated
// modem on a pseudo-terminal: the exact command lines the modem receives and
// what the program makes of its answers.
#include <QDateTime>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "LotvarTest.h"
#include "ModemFixture.h"
#include "at/Basic.h"
#include "at/gpp3/AtCgmi.h"
#include "at/gpp3/AtCgmm.h"
#include "at/gpp3/AtCgmr.h"
#include "at/gpp3/AtCgsn.h"
#include "at/gpp3/AtCmeeWrite.h"
#include "at/quectel/ec25/AtQGpsCfgWrite.h"
#include "at/quectel/ec25/AtQGpsDelWrite.h"
#include "at/quectel/ec25/AtQGpsEnd.h"
#include "at/quectel/ec25/AtQGpsRead.h"
#include "at/quectel/ec25/AtQGpsWrite.h"
#include "at/quectel/ec25/AtQGpsXtraDataRead.h"
#include "at/quectel/ec25/AtQGpsXtraDataWrite.h"
#include "at/quectel/ec25/AtQGpsXtraRead.h"
#include "at/quectel/ec25/AtQGpsXtraTimeWrite.h"
#include "at/quectel/ec25/AtQGpsXtraWrite.h"
#include "at/quectel/uc20/AtQGpsCfgWrite.h"
#include "at/simcom/sim7100/AtCgpsHorWrite.h"
#include "at/simcom/sim7100/AtCgpsRead.h"
#include "at/simcom/sim7100/AtCgpsWrite.h"
#include "at/v25ter/At.h"
#include "at/v25ter/Ate.h"

using lotvartest::LogRecorder;
using lotvartest::ModemLine;
using lotvartest::spin;
using lotvartest::waitUntil;
using sim::ModemFault;
using sim::ModemModel;

namespace {

using Lines = QVector<QByteArray>;

std::string readAll(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QString logFile()
{
    const QFileInfoList files = QDir("atlog").entryInfoList(QDir::Files);
    return files.isEmpty() ? QString() : files.first().absoluteFilePath();
}

} // namespace

TEST(AtChannel, EchoInformationBlankLineAndOkGiveTheInformationLineAndAreLogged)
{
    ModemLine line;
    const at::Response response = line.comm().send("at+cgmi", 300);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.data, "at+cgmi");
    EXPECT_EQ(response.lines, Lines{"Quectel"});
    // Echo (ended by the modem's CR), information, blank line, result.
    EXPECT_EQ(readAll(logFile()), "at+cgmi\r\r\nQuectel\r\n\r\nOK\r\n");
}

TEST(AtChannel, AnErrorResultReplacesTheCollectedLines)
{
    ModemLine line;
    ASSERT_TRUE(line.comm().send("at+cmee=2", 300).ok);
    line.modem().sendUrc("+QIND: \"csq\",20", true);
    const at::Response response = line.comm().send("at+qgpsend", 300);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.lines, Lines{"+CME ERROR: Session not active"});
}

TEST(AtChannel, UnsolicitedLinesAreEmittedWhileIdleAndCollectedWhileACommandRuns)
{
    ModemLine line;
    line.comm().setUrcs({"+QIND", "RDY"});
    QSignalSpy urcs(&line.comm(), &at::Comm::urc);
    line.modem().sendUrc("+QIND: \"csq\",20");
    ASSERT_TRUE(waitUntil([&] { return urcs.count() == 1; }, 20000));
    EXPECT_EQ(urcs.at(0).at(0).toByteArray(), "+QIND: \"csq\",20");

    line.modem().sendUrc("RDY", true);
    const at::Response response = line.comm().send("at+cgmm", 300);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.lines, (Lines{"EC25", "RDY"}));
    EXPECT_EQ(urcs.count(), 1);
}

TEST(AtChannel, AStrayResultWhileIdleIsDropped)
{
    ModemLine line;
    QSignalSpy urcs(&line.comm(), &at::Comm::urc);
    line.modem().sendUrc("OK");
    line.modem().sendUrc("ERROR");
    spin(200);
    const at::Response response = line.comm().send("at+cgsn", 300);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.lines, Lines{"866758040123456"});
    EXPECT_EQ(urcs.count(), 0);
}

TEST(AtChannel, AClosedPortReturnsAtOnceWithoutWriting)
{
    ModemLine line;
    line.port().close();
    const at::Response response = line.comm().send("at", 5000);
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(response.data.isEmpty());
    EXPECT_TRUE(response.lines.isEmpty());
    spin(100);
    EXPECT_TRUE(line.log().empty());
}

TEST(AtChannel, ALineSplitAcrossTwoWritesIsParsedOnce)
{
    ModemLine line;
    line.modem().addFault({ModemFault::Split, "at+cgmr"});
    const at::Response response = line.comm().send("at+cgmr", 2000);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.lines, Lines{"EC25EFAR06A06M4G"});
}

TEST(AtChannel, ASilentCommandReturnsTheEmptyResponseAfterItsTimeOut)
{
    ModemLine line;
    line.modem().addFault({ModemFault::Silent, "at+cgmm"});
    const at::Response response = line.comm().send("at+cgmm", 200);
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(response.data.isEmpty());
    EXPECT_TRUE(response.lines.isEmpty());
    // The next command runs on its own.
    const at::Response next = line.comm().send("at+cgmi", 2000);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.data, "at+cgmi");
    EXPECT_EQ(next.lines, Lines{"Quectel"});
}

// A late answer, arriving before or after the next command was written,
// never completes the next command.
TEST(AtChannel, ALateAnswerNeverCompletesTheNextCommand)
{
    for (const bool afterNext : {false, true}) {
        SCOPED_TRACE(afterNext ? "late answer after the next command" : "late answer before the next command");
        ModemLine line;
        LogRecorder log;
        ASSERT_TRUE(line.comm().send("at", 2000).ok); // the modem's echo has been seen
        line.modem().addFault({ModemFault::Late, "at+cgmm", 800});
        EXPECT_FALSE(line.comm().send("at+cgmm", 200).ok);
        if (!afterNext)
            spin(1500);
        const at::Response next = line.comm().send("at+cgmi", 3000);
        EXPECT_TRUE(next.ok);
        EXPECT_EQ(next.data, "at+cgmi");
        EXPECT_EQ(next.lines, Lines{"Quectel"});
        // And the one after it is not thrown off either.
        const at::Response third = line.comm().send("at+cgsn", 3000);
        EXPECT_EQ(third.lines, Lines{"866758040123456"});
        EXPECT_EQ(log.count("Skipping command"), 0u);
    }
}

TEST(AtChannel, ANewChannelKeepsTheTwentyNewestLogsAndAddsItsOwn)
{
    testsupport::TempDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(dir.path()));
    QDir().mkdir("atlog");
    for (int i = 0; i < 25; ++i)
        dir.write("atlog/old" + std::to_string(i) + ".log", "x");
    dir.write("atlog/.hidden", "x");
    {
        LogRecorder log;
        at::Recorder recorder;
        EXPECT_EQ(log.count("[at::Recorder] Purging log file: old"), 5u);
        EXPECT_TRUE(log.contains("[at::Recorder] AT commands log: " + recorder.fileName().toStdString()));
    }
    EXPECT_EQ(QDir("atlog").entryList({"*.*"}, QDir::Files).size(), 21);
    EXPECT_TRUE(QFile::exists("atlog/.hidden"));
    QDir::setCurrent(previous);
}

TEST(AtCommands, BasicCommandsWriteTheirValueOnceAndThenTheBareWord)
{
    ModemLine line;
    at::v25ter::Ate ate;
    EXPECT_TRUE(ate.with(1).execute(&line.comm()));
    EXPECT_EQ(line.last(), "ate1");
    EXPECT_TRUE(ate.execute(&line.comm()));
    EXPECT_EQ(line.last(), "ate");
    EXPECT_FALSE(line.modem().echo());
    EXPECT_TRUE(ate.getError().isNull());

    at::Basic quoted("at+x", 300);
    EXPECT_EQ(quoted.with(QString("abc")).buildCommand(), "at+x\"abc\"");
    at::v25ter::At attention;
    EXPECT_TRUE(attention.with(5).execute(&line.comm()));
    EXPECT_EQ(line.last(), "at");
}

TEST(AtCommands, RemovePrefixCutsThePrefixLengthFromEveryLine)
{
    struct Probe : at::Command {
        Probe() : at::Command("at+qgps?", "+QGPS: ", 300) {}
        void setLines(Lines lines) { m_response.lines = std::move(lines); }
    } probe;
    probe.setLines({"+QGPS: 1", "ABCDEFGH", "abc"});
    probe.removePrefix();
    EXPECT_EQ(probe.response().lines, (Lines{"1", "H", ""}));
}

TEST(AtCommands, TheBaseExtendedCommandWritesNothingAndFails)
{
    ModemLine line;
    at::Extended command("at+x", "", 300);
    EXPECT_FALSE(command.execute(&line.comm()));
    spin(100);
    EXPECT_TRUE(line.log().empty());
}

TEST(AtCommands, OnlyTheBareConnectIsASuccessResult)
{
    ModemLine line;
    line.modem().sendUrc("CONNECT 115200", true);
    line.modem().addFault({ModemFault::Silent, "at+cgmi"});
    const at::Response response = line.comm().send("at+cgmi", 300);
    EXPECT_FALSE(response.ok); // CONNECT 115200 was collected, no final result came
}

// Each command against the modem: the line it writes and its typed result.
TEST(AtCatalogue, CommandLinesAndResults)
{
    ModemLine line;
    at::Comm* comm = &line.comm();

    at::gpp3::AtCmeeWrite cmee;
    EXPECT_TRUE(cmee.execute(comm));
    EXPECT_EQ(line.last(), "at+cmee=1");
    EXPECT_TRUE(cmee.withN(2).execute(comm));
    EXPECT_EQ(line.last(), "at+cmee=2");

    at::gpp3::AtCgmi cgmi;
    at::gpp3::AtCgmm cgmm;
    at::gpp3::AtCgsn cgsn;
    at::gpp3::AtCgmr cgmr;
    EXPECT_TRUE(cgmi.execute(comm) && cgmm.execute(comm) && cgsn.execute(comm) && cgmr.execute(comm));
    EXPECT_EQ(cgmi.manufacturer(), "Quectel");
    EXPECT_EQ(cgmm.model(), "EC25");
    EXPECT_EQ(cgsn.imei(), "866758040123456");
    EXPECT_EQ(cgmr.firmware(), "EC25EFAR06A06M4G");
    EXPECT_EQ(line.log(),
              (std::vector<std::string>{"at+cmee=1", "at+cmee=2", "at+cgmi", "at+cgmm", "at+cgsn", "at+cgmr"}));

    at::quectel::ec25::AtQGpsWrite start;
    EXPECT_TRUE(start.withFixMaxDist(100).execute(comm));
    EXPECT_EQ(line.last(), "at+qgps=1,30,100,0,1");
    EXPECT_FALSE(start.execute(comm)); // already running
    EXPECT_EQ(line.last(), "at+qgps=1,30,50,0,1");
    EXPECT_EQ(start.getError(), "+CME ERROR: Session is ongoing");

    at::quectel::ec25::AtQGpsRead state;
    EXPECT_TRUE(state.execute(comm));
    EXPECT_EQ(line.last(), "at+qgps?");
    EXPECT_EQ(state.gnssState(), 1);

    at::quectel::ec25::AtQGpsEnd end;
    EXPECT_TRUE(end.execute(comm));
    EXPECT_EQ(line.last(), "at+qgpsend");
    EXPECT_TRUE(end.getError().isNull());
    EXPECT_FALSE(end.execute(comm));
    EXPECT_EQ(end.getError(), "+CME ERROR: Session not active");

    const size_t before = line.log().size();
    at::quectel::ec25::AtQGpsDelWrite del;
    EXPECT_FALSE(del.execute(comm));
    EXPECT_EQ(del.getError(), "Missing delete type");
    EXPECT_EQ(line.log().size(), before);
    EXPECT_TRUE(del.withDeleteType(3).execute(comm));
    EXPECT_EQ(line.last(), "at+qgpsdel=3");

    at::quectel::ec25::AtQGpsXtraWrite xtra;
    EXPECT_TRUE(xtra.execute(comm));
    EXPECT_EQ(line.last(), "at+qgpsxtra=0");
    EXPECT_TRUE(xtra.withXtraEnable(1).execute(comm));
    EXPECT_EQ(line.last(), "at+qgpsxtra=1");
    at::quectel::ec25::AtQGpsXtraRead xtraRead;
    EXPECT_TRUE(xtraRead.execute(comm));
    EXPECT_EQ(line.last(), "at+qgpsxtra?");
    EXPECT_EQ(xtraRead.xtraEnable(), 1);

    at::quectel::ec25::AtQGpsXtraTimeWrite time;
    const QDateTime sent = QDateTime::currentDateTimeUtc();
    EXPECT_TRUE(time.execute(comm)) << time.getError().toStdString();
    std::smatch match;
    const std::string timeLine = line.last();
    ASSERT_TRUE(std::regex_match(timeLine, match, std::regex("at\\+qgpsxtratime=0,\"([0-9/]+,[0-9:]+)\",1,0,3500")))
        << timeLine;
    QDateTime written = QDateTime::fromString(QString::fromStdString(match[1]), "yyyy/MM/dd,HH:mm:ss");
    written.setTimeSpec(Qt::UTC);
    EXPECT_LE(std::abs(written.secsTo(sent)), 5);

    at::quectel::ec25::AtQGpsXtraDataWrite inject;
    EXPECT_FALSE(inject.execute(comm));
    EXPECT_EQ(inject.getError(), "Filename is missing");
    line.modem().putFile("agps.bin", std::string(4000, 'x'));
    EXPECT_TRUE(inject.withFile("agps.bin").execute(comm));
    EXPECT_EQ(line.last(), "at+qgpsxtradata=\"agps.bin\"");

    line.modem().setXtraData(10080, "2026/12/14,08:00:00");
    at::quectel::ec25::AtQGpsXtraDataRead data;
    EXPECT_TRUE(data.execute(comm));
    EXPECT_EQ(line.last(), "at+qgpsxtradata?");
    EXPECT_EQ(data.duration(), 10080);
    EXPECT_EQ(data.injectionDate(), "2026/12/14,08:00:00");
}

TEST(AtCatalogue, ConfigurationLinesStopAtTheFirstFailure)
{
    {
        ModemLine ec25;
        at::quectel::ec25::AtQGpsCfgWrite none;
        EXPECT_FALSE(none.execute(&ec25.comm()));
        spin(100);
        EXPECT_TRUE(ec25.log().empty());

        at::quectel::ec25::AtQGpsCfgWrite config;
        EXPECT_TRUE(config.withAutoGps(1).withGpsNmeaType(31).withGnssConfig(1).execute(&ec25.comm()));
        EXPECT_EQ(ec25.log(), (std::vector<std::string>{"at+qgpscfg=\"gpsnmeatype\",31", "at+qgpscfg=\"gnssconfig\",1",
                                                         "at+qgpscfg=\"autogps\",1"}));
    }
    {
        ModemLine uc20(ModemModel::UC20);
        at::quectel::uc20::AtQGpsCfgWrite config;
        EXPECT_TRUE(config.withGpsNmeaType(31).withGlonassNmeaType(0).withGlonassEnable(0).withAutoGps(0).execute(
            &uc20.comm()));
        EXPECT_EQ(uc20.log().size(), 4u);
        EXPECT_EQ(uc20.last(), "at+qgpscfg=\"autogps\",0");
        // The UC20 knows no "galileonmeatype": the line fails and ends the sequence.
        uc20.modem().clearLog();
        at::quectel::ec25::AtQGpsCfgWrite ec25Words;
        EXPECT_FALSE(ec25Words.withGpsNmeaType(31).withGalileoNmeaType(1).withAutoGps(1).execute(&uc20.comm()));
        EXPECT_EQ(uc20.log(), (std::vector<std::string>{"at+qgpscfg=\"gpsnmeatype\",31",
                                                         "at+qgpscfg=\"galileonmeatype\",1"}));
        EXPECT_EQ(ec25Words.getError(), "ERROR");
    }
}

TEST(AtCatalogue, FirmwareWithAndWithoutPrefixAndSimcomGnss)
{
    ModemLine line(ModemModel::SIM7100);
    at::Comm* comm = &line.comm();
    at::gpp3::AtCgmr cgmr;
    EXPECT_TRUE(cgmr.execute(comm));
    EXPECT_EQ(cgmr.response().lines, Lines{"+CGMR: 4534B03SIM7100E"});
    EXPECT_EQ(cgmr.firmware(), "4534B03SIM7100E");

    at::simcom::sim7100::AtCgpsRead state;
    EXPECT_TRUE(state.execute(comm));
    EXPECT_EQ(state.onoff(), 0);
    at::simcom::sim7100::AtCgpsWrite on;
    EXPECT_TRUE(on.execute(comm));
    EXPECT_EQ(line.last(), "at+cgps=1,1");
    EXPECT_TRUE(state.execute(comm));
    EXPECT_EQ(line.last(), "at+cgps?");
    EXPECT_EQ(state.onoff(), 1);
    EXPECT_TRUE(on.withOnOff(0).execute(comm));
    EXPECT_EQ(line.last(), "at+cgps=0,1");
    at::simcom::sim7100::AtCgpsHorWrite accuracy;
    EXPECT_TRUE(accuracy.execute(comm));
    EXPECT_EQ(line.last(), "at+cgpshor=100");
    EXPECT_TRUE(accuracy.withAcc(20).execute(comm));
    EXPECT_EQ(line.last(), "at+cgpshor=20");
}

TEST(AtCatalogue, TypedResultsOfFailedCommandsAreZeroOrNull)
{
    ModemLine line;
    line.modem().addFault({ModemFault::Silent, ""});
    at::quectel::ec25::AtQGpsRead state;
    EXPECT_FALSE(state.execute(&line.comm()));
    EXPECT_EQ(state.gnssState(), 0);
    at::gpp3::AtCgmi cgmi;
    EXPECT_FALSE(cgmi.execute(&line.comm()));
    EXPECT_TRUE(cgmi.manufacturer().isNull());
    at::quectel::ec25::AtQGpsEnd end;
    EXPECT_FALSE(end.execute(&line.comm()));
    EXPECT_EQ(end.getError(), ""); // empty, not null, after a time-out
    EXPECT_FALSE(end.getError().isNull());
}
