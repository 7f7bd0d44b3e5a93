// The lotvar program in folders of its own: its settings file, command line,
// log records (read from a private /dev/log), signals and its two broker
// connections with their wills.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Engine.h"
#include "FreePort.h"
#include "TimeFactor.h"
#include "LotvarTest.h"
#include "MQTTOutbox.h"
#include "Mosquitto.h"
#include "ProgramCopy.h"
#include "RunningCopy.h"
#include "WaitFor.h"
#include "mqtt_probe.h"

using namespace std::chrono_literals;
using testsupport::Mosquitto;

namespace {

const std::string Will = R"({"service": false})";

// The program copied into a folder of its own; its log records land in
// syslog() through a socket at /dev/log in a private mount namespace.
class Program : public testsupport::ProgramCopy {
public:
    Program() : ProgramCopy(LOTVAR_BINARY, "lotvar") {}

    void writeSettings(const std::string& content) const { dir().write("Lotvar.conf", content); }
    std::string settings() const { return dir().read("Lotvar.conf"); }

    // Settings pointing the broker at port, and the GPS half's assistance
    // download at a closed loopback port: the built-in address is an outside host.
    void useBroker(uint16_t port, const std::string& more = "") const
    {
        writeSettings("[mqtt]\nbroker=127.0.0.1\nport=" + std::to_string(port)
                      + "\n[assistedData]\nurl=http://127.0.0.1/xtra.bin\nport="
                      + std::to_string(testsupport::freeLoopbackPort()) + "\n" + more);
    }

    // The whole built-in settings, as a first start writes them, with
    // useBroker's changes: a partial file publishes only its own keys.
    void useBrokerWithBuiltInSettings(uint16_t port)
    {
        writeSettings("");
        ASSERT_EQ(run({"-s"}), 0);
        QSettings file(QString::fromStdString(dir().file("Lotvar.conf")), QSettings::IniFormat);
        file.setValue("mqtt/broker", "127.0.0.1");
        file.setValue("mqtt/port", port);
        file.setValue("assistedData/url", "http://127.0.0.1/xtra.bin");
        file.setValue("assistedData/port", testsupport::freeLoopbackPort());
    }

    void startLogged(const std::vector<std::string>& args)
    {
        start(args, {"unshare", "-m", "/usr/bin/python3", SYSLOG_CAPTURE, dir().path(), "--"});
    }
    int runLogged(const std::vector<std::string>& args)
    {
        startLogged(args);
        return wait(20s);
    }
    // Without a network: connection attempts go nowhere.
    void startOffline(const std::vector<std::string>& args) { start(args, {"unshare", "-n"}); }

    std::vector<std::string> syslog() const
    {
        std::vector<std::string> lines;
        std::istringstream in(dir().read("syslog"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The syslog record holding text, "" when none does.
    std::string record(const std::string& text) const
    {
        for (const auto& line : syslog())
            if (line.find(text) != std::string::npos)
                return line;
        return "";
    }
    bool waitForRecord(const std::string& text) const
    {
        return testsupport::waitFor([&] { return !record(text).empty(); }, 10s, 20ms);
    }
};

// "<priority>" of a syslog record (facility user), -1 when it has none.
int priorityOf(const std::string& record)
{
    std::smatch m;
    if (!std::regex_search(record, m, std::regex("^<(\\d+)>")))
        return -1;
    const int value = std::stoi(m[1]);
    return value / 8 == 1 ? value % 8 : -1;
}

// The part after "lotvar: " of a syslog record.
std::string messageOf(const std::string& record)
{
    const auto at = record.find("lotvar: ");
    return at == std::string::npos ? "" : record.substr(at + 8);
}

int modeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

int keyCount(const std::string& path)
{
    QSettings s(QString::fromStdString(path), QSettings::IniFormat);
    return s.allKeys().size();
}

const std::regex TimePrefix(R"(^\[[ 0-9]{4}[0-9]\.[0-9]{3}\] )");

} // namespace

TEST(LotvarProgram, FirstStartWritesThePrivateSettingsFileAndTheSecondWritesNothing)
{
    Program lotvar;
    lotvar.startOffline({"-e"});
    ASSERT_TRUE(lotvar.waitForErrors("[Engine] Updating Configuration File."));
    ASSERT_TRUE(testsupport::waitFor([&] { return keyCount(lotvar.dir().file("Lotvar.conf")) == 162; }, 10s));
    EXPECT_EQ(modeOf(lotvar.dir().file("Lotvar.conf")), 0600);
    EXPECT_TRUE(std::regex_search(lotvar.errors(),
                                  std::regex(R"(\[Engine\] ULVO LOTVAR \(ulvo\.example\) \| VERSION : 1\.3\.10 \| PID : \d+)")));
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
    EXPECT_NE(lotvar.settings().find(R"(will_message={\"service\": false})"), std::string::npos);

    const std::string before = lotvar.settings();
    struct stat first {};
    stat(lotvar.dir().file("Lotvar.conf").c_str(), &first);
    lotvar.startOffline({"-e"});
    ASSERT_TRUE(lotvar.waitForErrors("[Config]  simulation/updateIntervalMsec"));
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
    struct stat second {};
    stat(lotvar.dir().file("Lotvar.conf").c_str(), &second);
    EXPECT_EQ(lotvar.errors().find("Updating Configuration File."), std::string::npos);
    EXPECT_EQ(lotvar.settings(), before);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
}

TEST(LotvarProgram, ASecondCopyEndsAtOnceAndLeavesTheFileAlone)
{
    Program lotvar;
    lotvar.useBroker(testsupport::freeLoopbackPort());
    const testsupport::RunningCopy first(lotvar.dir().file("Lotvar.conf"));
    const int status = lotvar.run({"-e"}, 10s);
    first.expectRefused(status, lotvar.errors());
}

TEST(LotvarProgram, AnEmptyFileIsFilledAndAPartialOneKeepsItsValues)
{
    Program empty;
    empty.writeSettings("");
    EXPECT_EQ(empty.runLogged({"-s"}), 0);
    EXPECT_EQ(keyCount(empty.dir().file("Lotvar.conf")), 162);

    Program partial;
    partial.writeSettings("[mqtt]\nport=1884\n[extra]\nkept=yes\n");
    partial.startOffline({"-e"});
    ASSERT_TRUE(partial.waitForErrors("[Config]  mqtt/port                      : 1884"));
    EXPECT_NE(partial.errors().find("[Config]  mqtt/broker                    : localhost"), std::string::npos);
    EXPECT_EQ(partial.signal(SIGTERM), 0);
    EXPECT_EQ(partial.settings(), "[mqtt]\nport=1884\n[extra]\nkept=yes\n");  // not empty: not rewritten

    EXPECT_EQ(partial.run({"-s"}), 0);
    EXPECT_EQ(keyCount(partial.dir().file("Lotvar.conf")), 163);
    QSettings saved(QString::fromStdString(partial.dir().file("Lotvar.conf")), QSettings::IniFormat);
    EXPECT_EQ(saved.value("mqtt/port").toString(), "1884");
    EXPECT_EQ(saved.value("extra/kept").toString(), "yes");
}

TEST(LotvarProgram, OptionFSwitchesToAnExistingFileBeforeTheBanner)
{
    Program lotvar;
    testsupport::TempDir other;
    other.write("other.conf", "[mqtt]\nport=1999\n");
    EXPECT_EQ(lotvar.runLogged({"-e", "-f", other.file("other.conf"), "-s"}), 0);
    const std::string err = lotvar.errors();
    const auto banner = err.find("[Engine] ULVO LOTVAR");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(err.find("[Config]  SETTINGS (other.conf)"), err.size());
    // The GPS half prints the settings on the switch too; the banner's print follows.
    EXPECT_GT(err.rfind("[Config]  mqtt/port                      : 1999"), banner);
    EXPECT_EQ(keyCount(other.file("other.conf")), 162);
    EXPECT_EQ(lotvar.settings(), "");  // the default file stays as the store created it
    EXPECT_NE(lotvar.record("[settings] Setting location to " + other.file("other.conf")), "");
    EXPECT_NE(lotvar.record("[settings] Location found, changing"), "");

    Program missing;
    EXPECT_EQ(missing.runLogged({"-f", "/nonexistent/x.conf", "-s"}), 0);
    const std::string warning =
        missing.record("[Engine] Configuration file /nonexistent/x.conf does not exist. Using default Lotvar.conf");
    EXPECT_EQ(priorityOf(warning), 4);
    EXPECT_EQ(keyCount(missing.dir().file("Lotvar.conf")), 162);
}

TEST(LotvarProgram, AFileThatDoesNotParseIsLeftAsItWas)
{
    const std::string content = "[mqtt\nport=1884\nbroker=x\n";
    Program lotvar;
    lotvar.writeSettings(content);
    EXPECT_EQ(lotvar.run({"-e", "-s"}), 1);
    EXPECT_EQ(lotvar.settings(), content);
    EXPECT_NE(lotvar.errors().find("Lotvar.conf is not used for writing: the file is not in the settings layout"),
              std::string::npos);

    lotvar.startOffline({"-e"});
    ASSERT_TRUE(lotvar.waitForErrors("[Config]  simulation/updateIntervalMsec"));
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
    EXPECT_EQ(lotvar.settings(), content);
    EXPECT_NE(lotvar.errors().find("Cannot read settings file " + lotvar.dir().file("Lotvar.conf")), std::string::npos);
}

// A misspelt key of the settings file is named once at the default level.
TEST(LotvarProgram, AMisspeltKeyOfTheFileIsNamedOnce)
{
    Program lotvar;
    lotvar.writeSettings("[gps]\nuree=3\n");
    EXPECT_EQ(lotvar.runLogged({"-e", "-s"}), 0);
    const std::string errors = lotvar.errors();
    const std::string line = "[Config] Setting gps/uree of the settings file refused (unknown setting); ignored";
    const size_t first = errors.find(line);
    EXPECT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find("gps/uree", first + line.size()), std::string::npos) << errors;
}

// A bad command line is named on standard error above the usage, with
// nothing else logged there before it; the system log has it too.
TEST(LotvarProgram, CommandLine)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char* output;  // expected on standard output
        const char* record;  // expected in the system log
        int priority;
        const char* named;  // expected on standard error, alone before the usage
    } cases[] = {
        {{"-v", "x"}, 1, "Usage:", "[CLI] Can not parse given (x) verbose level.", 2, "-v: expected a number from 0 to 3"},
        {{"-v", "-1", "-s"}, 1, "Usage:", "[CLI] Can not parse given (-1) verbose level.", 2, "-v: expected"},
        {{"-v", "4", "-s"}, 1, "Usage:", "[CLI] Can not parse given (4) verbose level.", 2, "-v: expected"},
        {{"--verbose", "9", "-s"}, 1, "Usage:", "[CLI] Can not parse given (9) verbose level.", 2, "-v: expected"},
        {{"-s", "now"}, 1, "Usage:", "[CLI] No positional arguments expected.", 2,
         "lotvar: No positional arguments expected.\n"},
        {{"stray"}, 1, "Usage:", "[CLI] No positional arguments expected.", 2,
         "lotvar: No positional arguments expected.\n"},
        {{"-f"}, 1, "Usage:", "[CLI] Missing value after '-f'.", 2, "lotvar: Missing value after '-f'.\n"},
        {{"-q"}, 1, "Usage:", "[CLI] Unknown option 'q'.", 2, "lotvar: Unknown option 'q'.\n"},
        {{"-x"}, 1, "Usage:", "[CLI] Unknown option 'x'.", 2, "lotvar: Unknown option 'x'.\n"},
        {{"-h"}, 0, "-f, --config <filename>  Specifies configuration file (default is\n", "[CLI] Starting 'Lotvar 1.3.10", 6, ""},
        {{"-V"}, 0, "Lotvar 1.3.10\n", "[CLI] Starting 'Lotvar 1.3.10", 6, ""},
        {{"-v", "3", "-s"}, 0, "", "[CLI] Log level overridden from user: 3", 6, ""},
        {{"-ec", "-s"}, 0, "", "[Engine] ULVO LOTVAR", 6, "[Engine] ULVO LOTVAR"},
    };
    for (const auto& c : cases) {
        Program lotvar;
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(lotvar.runLogged(c.args), c.status) << line;
        EXPECT_NE(lotvar.output().find(c.output), std::string::npos) << line << lotvar.output();
        const std::string record = lotvar.record(c.record);
        EXPECT_EQ(priorityOf(record), c.priority) << line << record;
        const std::string errors = lotvar.errors();
        EXPECT_NE(errors.find(c.named), std::string::npos) << line << errors;
        if (c.status != 0) {
            EXPECT_EQ(errors.find("[RouteRecorder]"), std::string::npos) << line << errors;
        }
    }
}

TEST(LotvarProgram, OptionsOverrideTheFileAndTheLevelFiltersRecords)
{
    const uint16_t closed = testsupport::freeLoopbackPort();
    Program debug;
    debug.useBroker(closed, "[log]\nlevel=1\n");
    debug.startLogged({"-v", "3", "-e"});
    ASSERT_TRUE(debug.waitForRecord("[MqttClient] State is Connecting."));
    EXPECT_TRUE(debug.waitForErrors("[MqttClient] Will QoS    : 2"));
    EXPECT_EQ(debug.signal(SIGTERM), 0);
    const std::string rec = debug.record("[MqttClient] Hostname: 127.0.0.1");
    EXPECT_EQ(priorityOf(rec), 7);
    EXPECT_TRUE(std::regex_search(messageOf(rec), std::regex(R"(^\[[ 0-9.]{9}\] \[debug\] \[MqttClient\] Hostname)")));

    // Level 1 from the file: warnings pass, info and debug do not.
    Program quiet;
    quiet.writeSettings("[log]\nlevel=1\n");
    EXPECT_EQ(quiet.runLogged({"-f", "/nonexistent/x.conf", "-s"}), 0);
    EXPECT_NE(quiet.record("does not exist. Using default"), "");
    EXPECT_EQ(quiet.record("[Engine] ULVO LOTVAR"), "");

    // Syslog off in the file: nothing after the command line reaches it.
    Program noSyslog;
    noSyslog.writeSettings("[log]\nsyslog=false\n");
    EXPECT_EQ(noSyslog.runLogged({"-e", "-s"}), 0);
    EXPECT_EQ(noSyslog.record("[Engine] ULVO LOTVAR"), "");
    EXPECT_NE(noSyslog.errors().find("[Engine] ULVO LOTVAR"), std::string::npos);
}

// With ULVO_LOG=stderr, or where no log daemon listens, the system log's
// records go to standard error instead, with or without -e.
TEST(LotvarProgram, WithoutTheSystemLogRecordsGoToStandardErrorAlone)
{
    Program chosen;
    chosen.start({"-s"}, {"unshare", "-m", "/usr/bin/python3", SYSLOG_CAPTURE, chosen.dir().path(), "--", "env",
                          "ULVO_LOG=stderr"});
    EXPECT_EQ(chosen.wait(20s), 0);
    EXPECT_NE(chosen.errors().find("[Engine] ULVO LOTVAR"), std::string::npos) << chosen.errors();
    EXPECT_EQ(chosen.record("[Engine] ULVO LOTVAR"), "");

    Program none;
    none.start({"-s"}, {"unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /dev && exec \"$0\" \"$@\""});
    EXPECT_EQ(none.wait(20s), 0);
    EXPECT_NE(none.errors().find("[Engine] ULVO LOTVAR"), std::string::npos) << none.errors();

    // Where the daemon listens, standard error stays without -e.
    Program listened;
    EXPECT_EQ(listened.runLogged({"-s"}), 0);
    EXPECT_NE(listened.record("[Engine] ULVO LOTVAR"), "");
    EXPECT_EQ(listened.errors().find("[Engine] ULVO LOTVAR"), std::string::npos);
}

TEST(LotvarProgram, RecordsCarryTimeLevelWordAndColours)
{
    Program lotvar;
    EXPECT_EQ(lotvar.runLogged({"-e", "-f", "/nonexistent/x.conf", "-s"}), 0);
    const std::string warning = lotvar.record("[Engine] Configuration file /nonexistent/x.conf");
    EXPECT_EQ(priorityOf(warning), 4);
    EXPECT_TRUE(std::regex_search(messageOf(warning), std::regex(R"(^\[ {4}\d\.\d{3}\] \[warning\] \[Engine\] )")))
        << warning;
    const std::string banner = lotvar.record("[Engine] ULVO LOTVAR");
    EXPECT_EQ(priorityOf(banner), 6);
    EXPECT_TRUE(std::regex_search(messageOf(banner), std::regex(R"(^\[ {4}\d\.\d{3}\] \[Engine\] ULVO)"))) << banner;
    // Standard error: the same text without the level word.
    std::istringstream err(lotvar.errors());
    bool found = false;
    for (std::string line; std::getline(err, line);) {
        if (line.find("[Engine] Configuration file") != std::string::npos) {
            found = true;
            EXPECT_TRUE(std::regex_search(line, TimePrefix)) << line;
            EXPECT_EQ(line.find("[warning]"), std::string::npos);
        }
    }
    EXPECT_TRUE(found);

    Program colour;
    EXPECT_EQ(colour.runLogged({"-e", "-c", "-f", "/nonexistent/x.conf", "-s"}), 0);
    EXPECT_NE(colour.errors().find("\x1b[33m[Engine] Configuration file /nonexistent/x.conf"), std::string::npos);
    EXPECT_NE(colour.record("\x1b[33m[Engine] Configuration file"), "");
    EXPECT_NE(colour.record("\x1b[39m"), "");
    const std::string info = colour.record("[Engine] ULVO LOTVAR");
    EXPECT_EQ(info.find("\x1b["), std::string::npos) << info;
}

TEST(LotvarProgram, SaveEndsBeforeAnyConnection)
{
    Mosquitto broker;
    Program lotvar;
    lotvar.useBroker(broker.port());
    EXPECT_EQ(lotvar.run({"-s"}), 0);
    EXPECT_EQ(keyCount(lotvar.dir().file("Lotvar.conf")), 162);
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
    EXPECT_EQ(broker.log().find("as Lotvar"), std::string::npos);
}

TEST(LotvarProgram, BothConnectionsLeaveTheirWillsWhenStoppedOrKilled)
{
    Mosquitto broker;
    Program lotvar;
    lotvar.useBroker(broker.port());
    // The GPS half's info and configuration stay retained beside the wills.
    const auto wills = [&] {
        return qtmqtt::test::retainedOn(broker, "ulvo/gps/status") + qtmqtt::test::retainedOn(broker, "ulvo/location/status");
    };
    const std::string expected = "1 2 ulvo/gps/status " + Will + "\n1 2 ulvo/location/status " + Will + "\n";
    // Each stop leaves both statuses saying the service is gone; each start
    // is seen by both halves' statuses saying it runs.
    // stalled: the signal comes while the broker is stalled (SIGSTOP).
    const struct {
        int signal;
        int status;
        bool stalled;
    } stops[] = {{SIGTERM, 0, false}, {SIGINT, 0, false}, {SIGKILL, -1, false}, {SIGTERM, 0, true}};
    for (const auto& [signal, status, stalled] : stops) {
        SCOPED_TRACE(std::string(strsignal(signal)) + (stalled ? ", the broker stalled" : ""));
        lotvar.start({"-e"});
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const std::string both = wills();
                const std::regex running(R"("service": ?true)");
                return std::distance(std::sregex_iterator(both.begin(), both.end(), running), std::sregex_iterator()) == 2;
            },
            20s))
            << wills();
        const size_t printed = lotvar.output().size();
        if (stalled)
            broker.hold();
        EXPECT_EQ(lotvar.signal(signal), status);
        if (stalled)
            broker.resume();
        if (signal != SIGKILL) {
            EXPECT_EQ(lotvar.output().substr(printed),
                      "SIGNAL caught : " + std::to_string(signal) + "\nQuitting application\n");
        }
        EXPECT_TRUE(testsupport::waitFor([&] { return wills() == expected; }, 20s)) << wills();
    }
    const std::string log = broker.log();
    EXPECT_NE(log.find("as Lotvar (p2, c1, k60)"), std::string::npos) << log;
    EXPECT_NE(log.find("as LocationManager (p2, c1, k60)"), std::string::npos) << log;
}

// Both halves of a started Lotvar connected to broker, and the GPS half's
// settings set listened to.
void listensOn(Program& lotvar, const Mosquitto& broker)
{
    ASSERT_TRUE(lotvar.waitForErrors("[LocationManager] Connected to broker", 20s)) << lotvar.errors();
    // The request goes to the other half's connection: asked once it listens.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return broker.log().find("ulvo/gps/config/set/request/#") != std::string::npos; }, 20s));
}

// Lotvar started on broker (more: further settings), both halves connected
// and the GPS half's settings set listened to.
void startOn(Program& lotvar, const Mosquitto& broker, const std::string& more = "")
{
    lotvar.useBroker(broker.port(), more);
    lotvar.start({"-e"});
    listensOn(lotvar, broker);
}

// The answer on broker to a request to the GPS half ("config/set").
std::string ask(const Mosquitto& broker, const std::string& command, const std::string& payload, const std::string& id)
{
    auto answer = broker.subscribeAsync("ulvo/gps/" + command + "/response/" + id, 1, 20);
    broker.publish("ulvo/gps/" + command + "/request/" + id, payload);
    return answer.get();
}

// The answer on broker to a set of the broker port.
std::string setPort(const Mosquitto& broker, uint16_t port, const std::string& id)
{
    return ask(broker, "config/set", R"({"mqtt": {"port": )" + std::to_string(port) + "}}", id);
}

// Both halves' retained statuses on broker.
std::string statusesOn(const Mosquitto& broker)
{
    return qtmqtt::test::retainedOn(broker, "ulvo/gps/status") + qtmqtt::test::retainedOn(broker, "ulvo/location/status");
}

// Whether both halves' retained statuses on broker say they run, within limit.
bool bothRunOn(const Mosquitto& broker, std::chrono::milliseconds limit = 20s)
{
    return testsupport::waitFor(
        [&] {
            const std::string both = statusesOn(broker);
            const std::regex running(R"("service": ?true)");
            return std::distance(std::sregex_iterator(both.begin(), both.end(), running), std::sregex_iterator()) == 2;
        },
        limit);
}

const std::string BothGone = "1 2 ulvo/gps/status " + Will + "\n1 2 ulvo/location/status " + Will + "\n";

bool completed(const std::string& answer)
{
    return std::regex_search(answer, std::regex(R"("completed":\s*true)"));
}

// Whether a half ("gps", "location") answers a request on broker within limit.
bool answersOn(const Mosquitto& broker, std::chrono::milliseconds limit, const std::string& half = "gps")
{
    return testsupport::waitFor(
        [&] {
            auto answer = broker.subscribeAsync("ulvo/" + half + "/status/get/response/probe", 1, 2);
            broker.publish("ulvo/" + half + "/status/get/request/probe", "");
            return answer.get().find("completed") != std::string::npos;
        },
        limit);
}

std::string undoneText(uint16_t tried, uint16_t next)
{
    return "No connection to the broker 127.0.0.1:" + std::to_string(tried) + " within "
           + std::to_string(Engine::BrokerTrialMs) + " ms: the broker settings are back to 127.0.0.1:"
           + std::to_string(next);
}

// The settings that connected last, as Lotvar keeps them beside its file.
void keepBroker(const Program& lotvar, uint16_t port)
{
    lotvar.dir().write("Lotvar.conf.broker", R"({"host":"127.0.0.1","password":"","port":)" + std::to_string(port)
                                                 + R"(,"username":""})");
}

// A move to another broker leaves both statuses on the broker left saying
// the service is gone there, though the move's orderly disconnect makes
// that broker drop the wills.
TEST(LotvarProgram, TheBrokerLeftByAMoveKeepsBothWills)
{
    Mosquitto first;
    Mosquitto second;
    Program lotvar;
    startOn(lotvar, first);
    ASSERT_TRUE(bothRunOn(first)) << statusesOn(first);
    const std::string answered = setPort(first, second.port(), "1");
    EXPECT_TRUE(completed(answered)) << answered;
    EXPECT_TRUE(answersOn(second, 40s)) << lotvar.errors();
    EXPECT_TRUE(testsupport::waitFor([&] { return statusesOn(first) == BothGone; }, 20s)) << statusesOn(first);
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// Each half says it runs on every connection, whatever brought it: on the
// broker a move went to, and on the one an undo came back to, where both
// wills said it had gone.
TEST(LotvarProgram, BothHalvesSayTheyRunAfterAMoveAndAfterAnUndo)
{
    Mosquitto first;
    Mosquitto second;
    Program lotvar;
    startOn(lotvar, first);
    EXPECT_TRUE(completed(setPort(first, second.port(), "1")));
    EXPECT_TRUE(bothRunOn(second, 40s)) << statusesOn(second) << lotvar.errors();

    const uint16_t nowhere = testsupport::freeLoopbackPort();
    auto undone = second.subscribeAsync("ulvo/location/error", 1, testsupport::scaledSeconds(60));
    EXPECT_TRUE(completed(setPort(second, nowhere, "2")));
    ASSERT_NE(undone.get().find(undoneText(nowhere, second.port())), std::string::npos) << lotvar.errors();
    EXPECT_TRUE(bothRunOn(second)) << statusesOn(second) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// Moved to a broker and back as soon as it arrived there, a status asked for
// meanwhile: the broker left says both halves are gone. The will's message
// is the last publication of each connection; nothing made at connection or
// after overtakes it.
class LotvarMovedBack : public testing::TestWithParam<int> {};

TEST_P(LotvarMovedBack, TheBrokerLeftSaysBothHalvesAreGone)
{
    Mosquitto first;
    Mosquitto second;
    Program lotvar;
    startOn(lotvar, first);
    ASSERT_TRUE(bothRunOn(first)) << statusesOn(first);
    EXPECT_TRUE(completed(setPort(first, second.port(), "1")));
    // Arrived: the GPS half says it runs there and listens for sets.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return second.log().find("ulvo/gps/config/set/request/#") != std::string::npos
                   && std::regex_search(qtmqtt::test::retainedOn(second, "ulvo/gps/status"),
                                        std::regex(R"("service": ?true)"));
        },
        40s))
        << statusesOn(second) << lotvar.errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    EXPECT_TRUE(completed(setPort(second, first.port(), "2")));
    second.publish("ulvo/gps/status/get", "");
    // Both halves back: nothing more comes to the broker left.
    EXPECT_TRUE(bothRunOn(first, 40s)) << statusesOn(first) << lotvar.errors();
    EXPECT_EQ(statusesOn(second), BothGone) << second.log();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(AfterArriving, LotvarMovedBack, testing::Values(0, 300, 1500),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// A broker port set takes effect by connecting: a broker that comes up
// within the bound, however late in it, is kept; answered on the broker the
// set came in on.
class LotvarLateBroker : public testing::TestWithParam<int> {};

TEST_P(LotvarLateBroker, IsKept)
{
    Mosquitto first;
    Mosquitto late;
    late.stop();
    Program lotvar;
    startOn(lotvar, first);
    const auto set = std::chrono::steady_clock::now();
    const std::string answered = setPort(first, late.port(), "1");
    EXPECT_TRUE(completed(answered)) << answered;
    std::this_thread::sleep_until(set + std::chrono::milliseconds(GetParam()));
    late.start();
    EXPECT_TRUE(answersOn(late, 40s)) << lotvar.errors();
    // Confirmed: kept beside the file, and never undone.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return lotvar.dir().read("Lotvar.conf.broker").find("\"port\":" + std::to_string(late.port()))
                   != std::string::npos;
        },
        20s));
    EXPECT_EQ(lotvar.errors().find("No connection to the broker"), std::string::npos) << lotvar.errors();
    EXPECT_NE(lotvar.settings().find("port=" + std::to_string(late.port())), std::string::npos);
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(AfterTheSet, LotvarLateBroker, testing::Values(0, 3000, 4000, 4500, 5000, 6000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// A set sent a moment after the one before was answered reaches Lotvar on
// the broker it was sent to, and is answered there. The second went back to
// the broker in use: Lotvar stays on it, and nothing is undone.
TEST(LotvarProgram, TwoSetsBackToBackAreBothAnswered)
{
    Mosquitto broker;
    Program lotvar;
    startOn(lotvar, broker);
    MqttProbe probe(broker.url(), "lotvar-probe");
    probe.subscribe("ulvo/gps/config/set/response/#", 1);
    const auto set = [&](uint16_t port, const std::string& id) {
        probe.publish("ulvo/gps/config/set/request/" + id, R"({"mqtt": {"port": )" + std::to_string(port) + "}}", 1);
    };
    set(testsupport::freeLoopbackPort(), "1");
    const auto first = probe.waitFor("ulvo/gps/config/set/response/1", 10s);
    ASSERT_TRUE(first) << lotvar.errors();
    EXPECT_TRUE(completed(first->payload)) << first->payload;
    std::this_thread::sleep_for(100ms);  // as a person or a script sends the next
    set(broker.port(), "2");
    const auto second = probe.waitFor("ulvo/gps/config/set/response/2", 10s);
    ASSERT_TRUE(second) << "the second set was not answered\n" << lotvar.errors();
    EXPECT_TRUE(completed(second->payload)) << second->payload;
    EXPECT_TRUE(answersOn(broker, 20s)) << lotvar.errors();
    EXPECT_NE(lotvar.settings().find("port=" + std::to_string(broker.port())), std::string::npos);
    EXPECT_FALSE(lotvar.waitForErrors("No connection to the broker", std::chrono::milliseconds(Engine::BrokerTrialMs)))
        << lotvar.errors();
    EXPECT_TRUE(answersOn(broker, 20s)) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// A port set whose broker does not connect within the bound is undone, in
// force and in the file, and the reason said on the broker it went back to;
// a start with a hand-edited port gives way to the kept broker the same way,
// in force only: the file keeps the edit for the next start.
TEST(LotvarProgram, BrokerSettingsThatDoNotConnectAreUndone)
{
    Mosquitto broker;
    Program lotvar;
    startOn(lotvar, broker);
    const uint16_t nowhere = testsupport::freeLoopbackPort();
    auto undone = broker.subscribeAsync("ulvo/location/error", 1, testsupport::scaledSeconds(60));
    const std::string answered = setPort(broker, nowhere, "1");
    EXPECT_TRUE(completed(answered)) << answered;
    const std::string error = undone.get();
    EXPECT_NE(error.find(undoneText(nowhere, broker.port())), std::string::npos) << error << lotvar.errors();
    EXPECT_NE(lotvar.settings().find("port=" + std::to_string(broker.port())), std::string::npos)
        << lotvar.settings();
    EXPECT_EQ(modeOf(lotvar.dir().file("Lotvar.conf.broker")), 0600);
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);

    lotvar.useBroker(nowhere);
    auto atStart = broker.subscribeAsync("ulvo/location/error", 1, testsupport::scaledSeconds(60));
    lotvar.start({"-e"});
    EXPECT_NE(atStart.get().find(undoneText(nowhere, broker.port())), std::string::npos) << lotvar.errors();
    EXPECT_TRUE(answersOn(broker, 20s)) << lotvar.errors();
    EXPECT_NE(lotvar.settings().find("port=" + std::to_string(nowhere)), std::string::npos) << lotvar.settings();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// Settings that come while others are on trial end that trial: the newer
// ones stay in force and in the file, also past the bound of the first.
TEST(LotvarProgram, NewerBrokerSettingsStandWhenTheTrialBeforeThemEnds)
{
    Mosquitto first;
    Mosquitto newer;
    Program lotvar;
    startOn(lotvar, first);
    const uint16_t nowhere = testsupport::freeLoopbackPort();
    EXPECT_TRUE(completed(setPort(first, nowhere, "1")));
    ASSERT_TRUE(lotvar.waitForErrors("connecting to 127.0.0.1:" + std::to_string(nowhere), 20s)) << lotvar.errors();
    lotvar.useBroker(newer.port());  // by hand, before the first trial ends
    EXPECT_TRUE(answersOn(newer, 40s)) << lotvar.errors();
    EXPECT_FALSE(lotvar.waitForErrors("No connection to the broker", std::chrono::milliseconds(Engine::BrokerTrialMs) + 5s))
        << lotvar.errors();
    EXPECT_NE(lotvar.settings().find("port=" + std::to_string(newer.port())), std::string::npos) << lotvar.settings();
    EXPECT_TRUE(answersOn(newer, 20s)) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// Killed while a set is on trial, Lotvar comes back on the broker that
// worked within the bound of its next start.
TEST(LotvarProgram, AKillDuringATrialAndARestartAnswerAgain)
{
    Mosquitto broker;
    Program lotvar;
    startOn(lotvar, broker);
    const uint16_t nowhere = testsupport::freeLoopbackPort();
    EXPECT_TRUE(completed(setPort(broker, nowhere, "1")));
    ASSERT_TRUE(lotvar.waitForErrors("connecting to 127.0.0.1:" + std::to_string(nowhere), 20s)) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGKILL), -1);
    lotvar.start({"-e"});
    EXPECT_TRUE(answersOn(broker, std::chrono::milliseconds(Engine::BrokerTrialMs) + 20s)) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// A hand-edited broker that is not up, and the one that connected last
// gone too: the two take turns, and Lotvar connects to whichever comes up.
// The turns are fallbacks at start: the file keeps the operator's edit.
class LotvarHandEditedBroker : public testing::TestWithParam<bool> {};

TEST_P(LotvarHandEditedBroker, TakesTurnsWithTheKeptOneUntilOneConnects)
{
    Mosquitto kept;
    Mosquitto edited;
    kept.stop();
    edited.stop();
    Program lotvar;
    keepBroker(lotvar, kept.port());
    lotvar.useBroker(edited.port());
    lotvar.start({"-e"});
    const auto bound = std::chrono::milliseconds(Engine::BrokerTrialMs) + 20s;
    ASSERT_TRUE(lotvar.waitForErrors(undoneText(edited.port(), kept.port()), bound)) << lotvar.errors();
    ASSERT_TRUE(lotvar.waitForErrors(undoneText(kept.port(), edited.port()), bound)) << lotvar.errors();
    Mosquitto& up = GetParam() ? edited : kept;
    up.start();
    EXPECT_TRUE(answersOn(up, 2 * bound)) << lotvar.errors();
    EXPECT_NE(lotvar.settings().find("port=" + std::to_string(edited.port())), std::string::npos)
        << lotvar.settings();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(, LotvarHandEditedBroker, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("EditedComesUp") : std::string("KeptComesUp");
                         });

// Fallen back at start to the kept broker (the file keeps the operator's
// edit), a set of another key changes that key alone: Lotvar stays on the
// broker that works and the file keeps the edit.
TEST(LotvarProgram, AFallbackAtStartStaysThroughASetOfAnotherKey)
{
    Mosquitto broker;
    Program lotvar;
    const uint16_t nowhere = testsupport::freeLoopbackPort();
    keepBroker(lotvar, broker.port());
    lotvar.useBroker(nowhere);
    auto undone = broker.subscribeAsync("ulvo/location/error", 1, testsupport::scaledSeconds(60));
    lotvar.start({"-e"});
    ASSERT_NE(undone.get().find(undoneText(nowhere, broker.port())), std::string::npos) << lotvar.errors();
    ASSERT_TRUE(answersOn(broker, 20s)) << lotvar.errors();
    const size_t before = lotvar.errors().size();
    EXPECT_TRUE(completed(ask(broker, "config/set", R"({"gps": {"legacyMode": true}})", "1")));
    // Read again by every view, the engine's first.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return lotvar.errors().find("Configuration changed.", before) != std::string::npos; }, 20s))
        << lotvar.errors();
    EXPECT_EQ(lotvar.errors().find("Broker settings changed", before), std::string::npos) << lotvar.errors();
    EXPECT_TRUE(answersOn(broker, 5s)) << lotvar.errors();
    const std::string settings = lotvar.settings();
    EXPECT_NE(settings.find("port=" + std::to_string(nowhere)), std::string::npos) << settings;
    EXPECT_NE(settings.find("legacyMode=true"), std::string::npos) << settings;
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// An editor that truncates the file before it writes, caught in between:
// the file read empty is named and changes nothing in force, the broker
// included, and the next write keeps the settings in force in the file.
TEST(LotvarProgram, AFileTruncatedWhileRunningChangesNothingInForce)
{
    Mosquitto broker;
    Program lotvar;
    startOn(lotvar, broker, "[gps]\nuere=7.7\n");
    ASSERT_EQ(::truncate(lotvar.dir().file("Lotvar.conf").c_str(), 0), 0);
    EXPECT_TRUE(lotvar.waitForErrors(lotvar.dir().file("Lotvar.conf") + " changed but is not taken: it is empty", 20s))
        << lotvar.errors();
    EXPECT_TRUE(answersOn(broker, 5s)) << lotvar.errors();
    const std::string config = ask(broker, "config/get", "", "1");
    EXPECT_TRUE(std::regex_search(config, std::regex(R"("uere": "7.7")"))) << config;
    EXPECT_TRUE(completed(ask(broker, "config/set", R"({"gps": {"legacyMode": true}})", "2")));
    const std::string settings = lotvar.settings();
    for (const std::string& kept : {std::string("uere=7.7"), "port=" + std::to_string(broker.port()), std::string("legacyMode=true")})
        EXPECT_NE(settings.find(kept), std::string::npos) << kept << "\n" << settings;
    EXPECT_EQ(lotvar.errors().find("Broker settings changed"), std::string::npos) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// The settings file out of place a while as Lotvar runs (removed and put
// back, as an operator restores a copy, or a FIFO there meanwhile): once a
// regular file is back it is watched again. A set is in force when it is
// answered (the retained configuration shows it), and a hand edit of the
// broker moves both halves.
class LotvarFileOutOfPlace : public testing::TestWithParam<bool> {};

TEST_P(LotvarFileOutOfPlace, IsWatchedAgainOnceBack)
{
    const bool fifo = GetParam();
    Mosquitto first;
    Mosquitto second;
    Program lotvar;
    startOn(lotvar, first, "[gps]\nuere=1.85\n");
    const std::string file = lotvar.dir().file("Lotvar.conf");
    const std::string copy = lotvar.settings();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    if (fifo) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    ASSERT_TRUE(lotvar.waitForErrors(file + " changed but is not taken: ", 20s)) << lotvar.errors();
    if (fifo) {
        ASSERT_EQ(::unlink(file.c_str()), 0);
    }
    std::this_thread::sleep_for(testsupport::scaled(1s));  // out of place a while
    lotvar.writeSettings(copy);

    const std::string answer = ask(first, "config/set", R"({"gps": {"uere": 2.85}})", "1");
    EXPECT_TRUE(completed(answer)) << answer;
    const std::regex taken(R"("uere": ?"2.85")");
    std::string config;
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return std::regex_search(config = first.subscribe("ulvo/gps/config", 1, 5), taken); }, 20s))
        << config;

    std::string edited = lotvar.settings();
    const std::string port = "port=" + std::to_string(first.port()) + "\n";
    ASSERT_NE(edited.find(port), std::string::npos) << edited;
    edited.replace(edited.find(port), port.size(), "port=" + std::to_string(second.port()) + "\n");
    lotvar.writeSettings(edited);
    EXPECT_TRUE(bothRunOn(second, 40s)) << statusesOn(second) << lotvar.errors();
    EXPECT_TRUE(answersOn(second, 20s)) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(, LotvarFileOutOfPlace, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FifoAWhile") : std::string("RemovedAndPutBack");
                         });

TEST(LotvarProgram, TheGpsHalfServesTheSimulatedModemOfTheTestBed)
{
    Mosquitto broker;
    Program lotvar;
    lotvar.useBroker(broker.port());
    // A drive dated before the week rollover, played by the modem of the test
    // bed; the program runs with a lock folder of its own for the fixed names.
    const std::string track = lotvar.dir().file("track.nmea");
    ASSERT_EQ(testsupport::runCommand("/usr/bin/python3 " + std::string(SOURCE_DIR) + "/sim/gnss/make_track.py "
                                      + track + " " + track + ".json --count 200 --lat 48.85 --lon 2.35 "
                                      "--date 2019-04-06 >/dev/null && echo ok"),
              "ok\n");
    lotvar.start({"-e"}, {"unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /run/lock && exec \"$0\" \"$@\"",
                          MODEM_TESTBED, "--track", track, "--rate", "5", "--"});
    std::string info;
    ASSERT_TRUE(testsupport::waitFor([&] {
        info = broker.subscribe("ulvo/gps/info", 1, 2);
        return info.find("866758040123456") != std::string::npos;
    }, 60s)) << info << lotvar.errors();
    EXPECT_NE(info.find("\"dataPort\": \"/dev/ec25.gps\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"model\": \"EC25\""), std::string::npos) << info;
    const std::string data = broker.subscribe("ulvo/gps/data", 1, 20);
    EXPECT_NE(data.find("\"gps\": true"), std::string::npos) << data;
    EXPECT_NE(data.find("\"timestamp\": \"2038-11-20T"), std::string::npos) << data;
    EXPECT_NE(data.find("\"latitude\": \"48.8"), std::string::npos) << data;
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// A FIFO that nothing writes to, in place of the kept broker file or of the
// settings file, is refused naming it (opening it to read would wait for
// good): the program goes on as without that file, answers, and SIGTERM ends
// it.
TEST(LotvarProgram, AFifoAsTheKeptOrTheSettingsFileIsRefusedAndTheProgramRuns)
{
    Mosquitto broker;
    {
        Program lotvar;
        lotvar.useBroker(broker.port());
        ASSERT_EQ(mkfifo(lotvar.dir().file("Lotvar.conf.broker").c_str(), 0600), 0);
        lotvar.start({"-e"});
        EXPECT_TRUE(answersOn(broker, 30s)) << lotvar.errors();
        EXPECT_NE(lotvar.errors().find("Lotvar.conf.broker' is not a regular file"), std::string::npos)
            << lotvar.errors();
        EXPECT_EQ(lotvar.signal(SIGTERM), 0);
    }
    Program lotvar;
    ASSERT_EQ(mkfifo(lotvar.dir().file("Lotvar.conf").c_str(), 0600), 0);
    lotvar.start({"-e"});
    EXPECT_TRUE(lotvar.waitForErrors("Lotvar.conf' is not a regular file", 20s)) << lotvar.errors();
    EXPECT_TRUE(lotvar.waitForErrors("[LocationManager]", 20s)) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// The settings file is taken on a set as at start: a FIFO or a file past
// the bound (a sparse one of 1 GiB) put in its place while Lotvar runs
// refuses a set at once naming the file, unread and left as it is; the
// change the file watcher sees reloads nothing, and Lotvar answers on.
// Opening the FIFO held it for good.
TEST(LotvarProgram, ASetAfterTheSettingsFileWasReplacedByAFifoOrAHugeFileIsRefusedNamingIt)
{
    Mosquitto broker;
    Program lotvar;
    startOn(lotvar, broker);
    const std::string file = lotvar.dir().file("Lotvar.conf");
    const struct {
        const char* id;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
        {"huge",
         [&] {
             lotvar.writeSettings("");
             ASSERT_EQ(::truncate(file.c_str(), off_t(1) << 30), 0);
         },
         "it is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(::unlink(file.c_str()), 0);
        c.make();
        const auto asked = std::chrono::steady_clock::now();
        const std::string answer = setPort(broker, broker.port(), c.id);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, testsupport::scaled(10s));
        EXPECT_FALSE(completed(answer)) << answer;
        EXPECT_NE(answer.find("the settings file " + file + " cannot be read: " + c.reason), std::string::npos)
            << answer;
        EXPECT_TRUE(answersOn(broker, 20s)) << lotvar.errors();
    }
    struct stat kept {};
    ASSERT_EQ(::stat(file.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_size, off_t(1) << 30);
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

namespace {

// How many connections the broker saw from clientId.
size_t connectionsOf(const Mosquitto& broker, const std::string& clientId)
{
    const std::string log = broker.log();
    const std::string mark = " as " + clientId + " (";
    size_t count = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        ++count;
    return count;
}

// The topics the loss reports on the location half's error topic name
// ({"command": <topic>, "error": "Publication of N bytes given up: ..."}),
// once all of wanted came or the limit passed.
std::set<std::string> givenUpOn(MqttProbe& errors, const std::set<std::string>& wanted,
                                std::chrono::milliseconds limit)
{
    std::set<std::string> named;
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(limit);
    while (!std::includes(named.begin(), named.end(), wanted.begin(), wanted.end())
           && std::chrono::steady_clock::now() < end) {
        const auto report = errors.waitFor("ulvo/location/error", 1s);
        if (!report)
            continue;
        const QJsonObject error = QJsonDocument::fromJson(QByteArray::fromStdString(report->payload)).object();
        if (error.value("error").toString().contains("given up"))
            named.insert(error.value("command").toString().toStdString());
    }
    return named;
}

const std::set<std::string> BothConfigs = {"ulvo/gps/config", "ulvo/location/config"};

} // namespace

// Both halves publish their settings (QoS 0, retained) at every connection;
// with the built-in ones (some 5.8 kB) on a broker that takes no packet past
// 5000 bytes, each document costs a bounded number of connections: it is
// given up, named in the log and on the error topic, and both halves then
// stay connected, answer and say they run.
TEST(LotvarProgram, BuiltInSettingsPastTheBrokersLimitCostAFewConnectionsThenBothHalvesAnswer)
{
    Mosquitto broker(Mosquitto::packetsUpTo(5000));
    MqttProbe errors(broker.url(), "error-probe");
    errors.subscribe("ulvo/location/error", 1);
    Program lotvar;
    lotvar.useBrokerWithBuiltInSettings(broker.port());
    lotvar.start({"-e"});
    EXPECT_EQ(givenUpOn(errors, BothConfigs, 90s), BothConfigs) << lotvar.errors();
    for (const std::string half : {"gps", "location"}) {
        SCOPED_TRACE(half);
        EXPECT_TRUE(std::regex_search(lotvar.errors(),
                                      std::regex("Publication of \\d+ bytes given up: .*: ulvo/" + half + "/config")))
            << lotvar.errors();
        EXPECT_TRUE(answersOn(broker, 20s, half)) << lotvar.errors();
    }
    EXPECT_TRUE(bothRunOn(broker)) << statusesOn(broker);
    const size_t made = connectionsOf(broker, "Lotvar") + connectionsOf(broker, "LocationManager");
    lotvartest::spin(5000);  // past a retry: the connections stay
    EXPECT_EQ(connectionsOf(broker, "Lotvar") + connectionsOf(broker, "LocationManager"), made);
    EXPECT_LE(made, 2 * (1 + MQTTOutbox::DefaultGiveUpAfter)) << broker.log();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// A set that makes the settings too large for the broker (a 3000-byte
// recording address, 8000 bytes at most) costs a bounded number of
// connections, its answer and both documents given up; a set back to a
// short address, sent again until it is answered (a request sent while a
// connection is cut is lost), is then in force and published by both halves.
TEST(LotvarProgram, SettingsMadeTooLargeForTheBrokerAreGivenUpAndASetShrinksThem)
{
    Mosquitto broker(Mosquitto::packetsUpTo(8000));
    MqttProbe probe(broker.url(), "lotvar-probe");
    probe.subscribe("ulvo/location/error", 1);
    probe.subscribe("ulvo/gps/config/set/response/#", 1);
    Program lotvar;
    lotvar.useBrokerWithBuiltInSettings(broker.port());
    lotvar.start({"-e"});
    listensOn(lotvar, broker);
    ASSERT_TRUE(bothRunOn(broker)) << statusesOn(broker);
    const size_t before = connectionsOf(broker, "Lotvar") + connectionsOf(broker, "LocationManager");
    const auto setFtp = [&](const std::string& address, const std::string& id) {
        probe.publish("ulvo/gps/config/set/request/" + id, R"({"RouteRecorder": {"ftp": ")" + address + "\"}}", 1);
    };
    setFtp("ftp://rec@ftp.example/" + std::string(3000, 'r'), "long");
    EXPECT_EQ(givenUpOn(probe, BothConfigs, 90s), BothConfigs) << lotvar.errors();

    const std::string shortAddress = "ftp://rec@ftp.example/up";
    int sent = 0;
    std::optional<ProbeMessage> answer;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            const std::string id = "short" + std::to_string(++sent);
            setFtp(shortAddress, id);
            answer = probe.waitFor("ulvo/gps/config/set/response/" + id, 3s);
            return answer.has_value();
        },
        60s))
        << lotvar.errors();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(completed(answer->payload)) << answer->payload;
    for (const std::string half : {"gps", "location"}) {
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return qtmqtt::test::retainedOn(broker, "ulvo/" + half + "/config").find(shortAddress) != std::string::npos; },
            10s))
            << half;
    }
    EXPECT_NE(lotvar.settings().find("ftp=" + shortAddress), std::string::npos) << lotvar.settings();
    EXPECT_TRUE(bothRunOn(broker)) << statusesOn(broker);
    // Each half: the documents published at connection and the answer, each
    // its connections.
    EXPECT_LE(connectionsOf(broker, "Lotvar") + connectionsOf(broker, "LocationManager") - before,
              3 * (1 + MQTTOutbox::DefaultGiveUpAfter))
        << broker.log();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

namespace {

// The sample Tram route with count stops along its line, compact.
QByteArray routeWithStops(int count)
{
    QFile file(QString::fromStdString(std::string(SOURCE_DIR) + "/lotvar/samples/sample-5k/tram.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject route = QJsonDocument::fromJson(file.readAll()).object().value("route").toObject();
    const QString line = route.value("geometry").toString();
    const QStringList points = line.mid(line.indexOf('(') + 1).chopped(1).split(", ");
    QJsonArray pois;
    for (int n = 0; n < count; ++n)
        pois.append(QJsonObject{{"id", n + 1},
                                {"name", QString("Stop %1").arg(n + 1)},
                                {"type", "stop"},
                                {"ordinal", n + 1},
                                {"geometry", "POINT (" + points[n * points.size() / count] + ")"}});
    return QJsonDocument(QJsonObject{{"mode", 0}, {"route", route}, {"pois", pois}}).toJson(QJsonDocument::Compact);
}

} // namespace

// The route set is published retained at QoS 2, indented: a route whose
// request fits the broker's limit may be past it as published. The broker
// cuts the connection that carries it, and the set's answer (QoS 0), made
// right after it, with it; the answer arrives on a later connection, and the
// route's loss is said on the error topic.
TEST(LotvarProgram, TheAnswerToARouteSetMadeJustBeforeTheRouteCutTheConnectionArrives)
{
    constexpr int Limit = 8000;
    Mosquitto broker(Mosquitto::packetsUpTo(Limit));
    MqttProbe probe(broker.url(), "lotvar-probe");
    probe.subscribe("ulvo/location/error", 1);
    probe.subscribe("ulvo/location/route/set/response/#", 1);
    Program lotvar;
    startOn(lotvar, broker);
    ASSERT_TRUE(bothRunOn(broker)) << statusesOn(broker);
    const QByteArray route = routeWithStops(50);
    ASSERT_LT(route.size(), Limit - 200);
    ASSERT_GT(QJsonDocument::fromJson(route).toJson(QJsonDocument::Indented).size(), Limit);
    probe.publish("ulvo/location/route/set/request/1", route.toStdString(), 1);
    const auto answer = probe.waitFor("ulvo/location/route/set/response/1", 60s);
    ASSERT_TRUE(answer) << "the answer was lost\n" << lotvar.errors();
    EXPECT_TRUE(completed(answer->payload)) << answer->payload;
    EXPECT_EQ(givenUpOn(probe, {"ulvo/location/route"}, 60s), std::set<std::string>{"ulvo/location/route"});
    EXPECT_TRUE(answersOn(broker, 20s, "location")) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

namespace {

// The error reports on probe's "ulvo/location/error" until one names
// command, or the limit passed; an empty object when none did.
QJsonObject errorFor(MqttProbe& probe, const std::string& command, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        const auto report = probe.waitFor("ulvo/location/error", 1s);
        if (!report)
            continue;
        const QJsonObject error = QJsonDocument::fromJson(QByteArray::fromStdString(report->payload)).object();
        if (error.value("command").toString().toStdString() == command)
            return error;
    }
    return {};
}

} // namespace

// Every plain set is answered: one that changes nothing (the same set sent
// again) with the half's settings in force on its retained config, one
// refused on the error topic naming the command and why, either half's,
// nothing written.
TEST(LotvarProgram, EveryPlainSetIsAnsweredAndEveryRefusedOneSaid)
{
    Mosquitto broker;
    Program lotvar;
    startOn(lotvar, broker);
    ASSERT_TRUE(bothRunOn(broker)) << statusesOn(broker);
    MqttProbe probe(broker.url(), "set-probe");
    probe.subscribe("ulvo/location/error", 1);
    for (const std::string half : {"gps", "location"}) {
        probe.subscribe("ulvo/" + half + "/config", 1);
        ASSERT_TRUE(probe.waitFor("ulvo/" + half + "/config")) << "retained";
    }
    const struct {
        std::string half;
        std::string set;
        std::regex shown;  // in the half's config once the set is in force
    } sets[] = {
        {"gps", R"({"gps":{"uere":5.1}})", std::regex(R"("uere": "5.1")")},
        {"location", R"({"location":{"statusInterval":15000}})", std::regex(R"("statusInterval": "15000")")},
    };
    for (const auto& s : sets) {
        SCOPED_TRACE(s.half);
        const std::string config = "ulvo/" + s.half + "/config";
        // Sent twice: the first writes the value into the file, the second
        // changes nothing.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            probe.clear();
            ASSERT_TRUE(probe.publish("ulvo/" + s.half + "/config/set", s.set, 1));
            const auto answer = probe.waitFor(config, 20s);
            ASSERT_TRUE(answer) << lotvar.errors();
            EXPECT_TRUE(std::regex_search(answer->payload, s.shown)) << answer->payload;
        }
        EXPECT_TRUE(std::regex_search(qtmqtt::test::retainedOn(broker, config), s.shown));
    }

    const std::string settings = lotvar.settings();
    const struct {
        std::string half;
        std::string set;
        std::string named;
    } refused[] = {
        {"location", R"({"location":{"statusInterval":0}})", "location/statusInterval: out of range"},
        {"location", R"({"nosuch":{}})", "nosuch: unknown setting"},
        {"gps", R"({"gps":{"uere":"5.1"}})", "gps/uere: expected a number"},
        {"gps", R"(["gps"])", "expected a JSON object"},
        {"location", R"("x")", "Invalid JSON"},
        {"gps", "{", "Invalid JSON"},
    };
    for (const auto& r : refused) {
        const std::string command = "ulvo/" + r.half + "/config/set";
        SCOPED_TRACE(command + " " + r.set);
        probe.clear();
        ASSERT_TRUE(probe.publish(command, r.set, 1));
        const QJsonObject error = errorFor(probe, command);
        EXPECT_NE(error.value("error").toString().toStdString().find(r.named), std::string::npos)
            << QJsonDocument(error).toJson().constData() << lotvar.errors();
        EXPECT_TRUE(probe.quietOn("ulvo/" + r.half + "/config", 500ms));
    }
    EXPECT_EQ(lotvar.settings(), settings);
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// The route is a retained state like the status: published at every
// connection, so a broker restarted without keeping anything, and the
// broker a move goes to, hold the route running (and an empty one after
// the route ended).
TEST(LotvarProgram, TheRouteIsRetainedAgainAfterABrokerRestartAndOnTheBrokerMovedTo)
{
    Mosquitto first;
    Mosquitto second;
    Program lotvar;
    startOn(lotvar, first);
    ASSERT_TRUE(bothRunOn(first)) << statusesOn(first);
    auto answer = first.subscribeAsync("ulvo/location/route/set/response/1", 1, 20);
    first.publish("ulvo/location/route/set/request/1", routeWithStops(3).toStdString());
    ASSERT_TRUE(completed(answer.get())) << lotvar.errors();
    const auto routeOn = [](const Mosquitto& broker) {
        return testsupport::waitFor(
            [&] { return qtmqtt::test::retainedOn(broker, "ulvo/location/route").find("Stop 3") != std::string::npos; },
            40s);
    };
    ASSERT_TRUE(routeOn(first));

    first.stop();
    first.start();
    EXPECT_TRUE(bothRunOn(first, 40s)) << statusesOn(first) << lotvar.errors();
    EXPECT_TRUE(routeOn(first)) << lotvar.errors();

    EXPECT_TRUE(completed(setPort(first, second.port(), "2")));
    EXPECT_TRUE(bothRunOn(second, 40s)) << statusesOn(second) << lotvar.errors();
    EXPECT_TRUE(routeOn(second)) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}

// A report made while the location half's connection is down (here a plain
// set to the GPS half refused while another client has taken the location
// half's client id) waits for that connection and is said once it is back,
// with no later report to carry it.
TEST(LotvarProgram, AReportMadeWhileTheErrorTopicsConnectionIsDownIsSaidOnceItIsBack)
{
    Mosquitto broker;
    MqttProbe probe(broker.url(), "error-probe");
    probe.subscribe("ulvo/location/error", 1);
    Program lotvar;
    startOn(lotvar, broker);
    ASSERT_TRUE(bothRunOn(broker)) << statusesOn(broker);
    // Taken over for 2 s: the location half reconnects a retry period
    // (3 s) after the broker closed its connection.
    auto taker = std::async(std::launch::async, [&] {
        return testsupport::runCommand("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port())
                                       + " -i LocationManager -t ulvo/taken -W 2 2>&1");
    });
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return broker.log().find("Client LocationManager already connected") != std::string::npos; }, 20s))
        << broker.log();
    ASSERT_TRUE(probe.publish("ulvo/gps/config/set", R"({"gps":{"uere":"x"}})", 1));
    ASSERT_TRUE(lotvar.waitForErrors("Configuration set refused: gps/uere", 20s)) << lotvar.errors();
    taker.get();
    const QJsonObject error = errorFor(probe, "ulvo/gps/config/set", 40s);
    EXPECT_NE(error.value("error").toString().indexOf("gps/uere"), -1) << lotvar.errors();
    EXPECT_EQ(lotvar.signal(SIGTERM), 0);
}
