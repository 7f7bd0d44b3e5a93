// The Manager in this process against a private broker: dispatch, settings
// and statistics, with the tool stand-ins and fixture system files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "DeepPayloads.h"
#include "FreePort.h"
#include "FtpClient.h"
#include "LogCapture.h"
#include "FtpLogs.h"
#include "FtpServer.h"
#include "Manager.h"
#include "Mosquitto.h"
#include "RefusedTopics.h"
#include "Paths.h"
#include "Process.h"
#include "Stats.h"
#include "inspector_env.h"
#include "interpose.h"
#include "ProcessCost.h"
#include "mqtt_burst.h"
#include "mqtt_config_race.h"
#include "mqtt_large.h"
#include "mqtt_probe.h"
#include "WaitFor.h"

using namespace Vaduzided;
using nlohmann::json;
using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;
using Args = std::vector<std::string>;

namespace {

const std::string kBase = "ulvo/vaduzided";

class InspectorManager : public testing::Test {
protected:
    void SetUp() override
    {
        inspector_test::resetSystemFiles();
        paths().journalDirectory = dir.path();  // no journal files: usage 0
    }
    void TearDown() override
    {
        manager.reset();
        paths().journalDirectory.clear();
    }

    std::string settingsFile() const { return dir.file("vaduzided.json"); }
    json settingsOnDisk() const { return json::parse(dir.read("vaduzided.json")); }

    // Writes the settings file (broker url added) and starts the Manager.
    void start(json settings = json::object())
    {
        settings["mqtt"]["url"] = broker.url();
        if (!settings["mqtt"].contains("statusPeriod"))
            settings["mqtt"]["statusPeriod"] = 600000;
        dir.write("vaduzided.json", settings.dump());
        // The probe of a start before goes first: two clients of one id
        // would take the broker from each other as they reconnect.
        probe.reset();
        probe = std::make_unique<MqttProbe>(broker.url());
        probe->subscribe(kBase + "/#");
        manager = std::make_unique<Manager>(settingsFile(), std::move(mixer));
        inspector_test::takeCalls();
        manager->start();
        // A retained false of an earlier run may come first. Generous waits:
        // start-up runs several tools, slow on a loaded machine.
        auto status = probe->waitFor(kBase + "/status", 30s);
        if (status && status->payload != R"({"service":true})")
            status = probe->waitFor(kBase + "/status", 30s);
        ASSERT_TRUE(status);
        ASSERT_EQ(status->payload, R"({"service":true})");
        ASSERT_TRUE(probe->waitFor(kBase + "/stats/logs", 30s));  // the last one published on connection
        probe->clear();
    }

    // Publishes a command and returns the first message on the reply topic.
    std::string request(const std::string& command, const std::string& payload, const std::string& reply)
    {
        probe->publish(kBase + "/" + command, payload);
        const auto message = probe->waitFor(kBase + "/" + reply, 20s);
        return message ? message->payload : "<nothing on " + reply + ">";
    }

    testsupport::TempDir dir;
    testsupport::Mosquitto broker;
    std::unique_ptr<MqttProbe> probe;
    std::unique_ptr<Manager> manager;
    std::unique_ptr<Audio::Mixer> mixer;  // given to the next start
};

} // namespace

TEST_F(InspectorManager, StatusInfoAndDispatch)
{
    start();
    EXPECT_EQ(request("status/get", "", "status"), R"({"service":true})");
    EXPECT_EQ(request("info/get", "x", "info"), R"({"service":{"type":"vaduzided","version":"1.0.17"}})");
    EXPECT_NE(broker.subscribe(kBase + "/info", 1, 3).find(R"({"service":{"type":"vaduzided")"), std::string::npos)
        << "info is not retained";

    const json error = json::parse(request("config/set", "{not json", "error"));
    EXPECT_EQ(error["command"], kBase + "/config/set");
    // The parser's message would quote the payload, which may hold a secret.
    EXPECT_NE(error["error"].get<std::string>().find("Invalid JSON"), std::string::npos) << error;
    // Bytes that are not UTF-8 end up in the parser's message: still one error report.
    const json bytes = json::parse(request("config/set", "{\"a\": \"\xff\xfe\"}", "error"));
    EXPECT_EQ(bytes["command"], kBase + "/config/set");
    EXPECT_EQ(request("status/get", "", "status"), R"({"service":true})");

    // The request id reaches the handler; a topic without an id level is no call.
    const json rpc = json::parse(request("power/reboot/request/abc", "{}", "power/reboot/response/abc"));
    EXPECT_EQ(rpc["completed"], false);
    EXPECT_EQ(request("power/reboot/request/", "", "power/reboot/response/"), rpc.dump());
    probe->publish(kBase + "/power/reboot/request", "{}");
    probe->publish(kBase + "/power/reboot/request/a/b", "{}");
    EXPECT_TRUE(probe->quietOn(kBase + "/error", 400ms));
    EXPECT_TRUE(probe->quietOn(kBase + "/power/reboot/response/a/b", 10ms));
}

TEST_F(InspectorManager, StopPublishesTheStatusOnce)
{
    start();
    manager->start();  // already running: no second connection
    EXPECT_TRUE(probe->quietOn(kBase + "/status", 300ms));
    manager->stop();
    EXPECT_EQ(probe->waitFor(kBase + "/status")->payload, R"({"service":false})");
    manager->stop();
    EXPECT_TRUE(probe->quietOn(kBase + "/status", 300ms));
}

TEST_F(InspectorManager, ThresholdChangeIsSavedWithoutTouchingTheSystem)
{
    start();
    const json config = json::parse(request("config/set", R"({"cpuThresholdPercent": 50})", "config"));
    EXPECT_EQ(config["cpuThresholdPercent"], 50);
    EXPECT_FALSE(config.contains("mqtt"));
    EXPECT_EQ(settingsOnDisk()["cpuThresholdPercent"], 50);
    EXPECT_TRUE(inspector_test::takeCalls().empty());

    struct stat info;
    ASSERT_EQ(stat(settingsFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(access((settingsFile() + ".tmp").c_str(), F_OK), 0);
}

// Gets on the reply lane beside sets on the command lane: every published
// settings document is one whole state.
TEST_F(InspectorManager, ConfigGetsBesideSetsSeeWholeSettings)
{
    start();
    ConfigRace race(broker.url(), kBase);
    race.sets = {R"({"cpuThresholdPercent":50,"diskThresholdPercent":60,"memoryThresholdPercent":30})",
                 R"({"cpuThresholdPercent":70,"diskThresholdPercent":80,"memoryThresholdPercent":90})"};
    race.state = [](const json& d) {
        return json{d.value("cpuThresholdPercent", json()), d.value("diskThresholdPercent", json()),
                    d.value("memoryThresholdPercent", json())};
    };
    race.states = {race.state(json::parse(request("config/get", "", "config"))), {50, 60, 30}, {70, 80, 90}};
    probe->clear();
    const ConfigRaceResult result = runConfigRace(race);
    EXPECT_GE(result.documents, race.rounds * (1 + race.getsPerSet)) << result.errors << " errors";  // a notice may come too
    EXPECT_EQ(result.errors, 0u);
    EXPECT_TRUE(result.bad.empty()) << result.bad.size() << " torn, the first: " << result.bad.front();
}

// A set whose settings file cannot be replaced (a folder in its place) is
// refused with the reason; the settings in force stay and status/get is answered.
TEST_F(InspectorManager, ASetThatCannotBeSavedIsRefusedWithTheReason)
{
    start();
    const int before = json::parse(request("config/get", "", "config"))["cpuThresholdPercent"];
    ASSERT_EQ(::unlink(settingsFile().c_str()), 0);
    ASSERT_EQ(::mkdir(settingsFile().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((settingsFile() + "/in-use").c_str(), 0700), 0);
    const std::string error = request("config/set", R"({"cpuThresholdPercent": 50})", "error");
    EXPECT_NE(error.find("Could not save configuration file: '" + settingsFile() + "' is not a regular file"),
              std::string::npos)
        << error;
    EXPECT_EQ(json::parse(request("config/get", "", "config"))["cpuThresholdPercent"], before);
    EXPECT_NE(request("status/get", "", "status").find("service"), std::string::npos);
    ::rmdir((settingsFile() + "/in-use").c_str());
}

// The power permissions come from the settings file only: a set that names
// one is refused naming it, and nothing of it is taken.
TEST_F(InspectorManager, PowerPermissionsInASetAreRefusedNamingTheKey)
{
    start();
    const json before = settingsOnDisk();
    const struct {
        const char* payload;
        const char* key;
    } cases[] = {
        {R"({"allowSystemReboot": true})", "allowSystemReboot"},
        {R"({"allowSystemShutdown": true, "cpuThresholdPercent": 70})", "allowSystemShutdown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string error = request("config/set", c.payload, "error");
        EXPECT_NE(error.find(c.key), std::string::npos) << error;
        EXPECT_EQ(settingsOnDisk(), before);
    }
    // The value in force sent back changes nothing and is taken.
    const json config =
        json::parse(request("config/set", R"({"allowSystemReboot": false, "cpuThresholdPercent": 70})", "config"));
    EXPECT_EQ(config["cpuThresholdPercent"], 70) << config;
}

// A refusal names an unknown key of 1 MiB by a bounded part of it: the
// error answer stays a few hundred bytes, the cut marked.
TEST_F(InspectorManager, ARefusalOfAMebibyteKeyQuotesABoundedPartOfIt)
{
    start();
    const std::string error = request("config/set", json{{std::string(1u << 20, 'k'), 1}}.dump(), "error");
    EXPECT_NE(error.find("kkkk"), std::string::npos) << error.substr(0, 600);
    EXPECT_NE(error.find(" more bytes)"), std::string::npos) << error.substr(0, 600);
    EXPECT_LE(error.size(), 1024u) << error.substr(0, 600);
}

TEST_F(InspectorManager, NewSyslogTargetIsForwardedAndTheJournalReconfigured)
{
    start();
    request("config/set", R"({"logs": {"syslog": {"url": "logs.example:514"}, "level": 4}})", "config");
    EXPECT_EQ(inspector_test::sandboxDir().read("redirect.conf"), "*.* @logs.example:514\nstop\n");
    const std::string conf = inspector_test::sandboxDir().read("journald.conf");
    EXPECT_NE(conf.find("\nForwardToSyslog=yes\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("\nMaxLevelStore=4\n"), std::string::npos) << conf;
    const Calls calls = inspector_test::takeCalls();
    EXPECT_EQ(calls, (Calls{{"systemctl", "restart", "rsyslog"},
                            {"journalctl", "--flush", "--rotate"},
                            {"systemctl", "restart", "systemd-journald"}}));
}

TEST_F(InspectorManager, RefusedValuesAreNamedAndNothingApplies)
{
    start();
    const json before = settingsOnDisk();
    const json error = json::parse(request(
        "config/set", R"({"allowSystemReboot": true, "cpuThresholdPercent": "abc", "memoryThresholdPercent": 70})",
        "error"));
    EXPECT_NE(error["error"].get<std::string>().find("cpuThresholdPercent"), std::string::npos) << error;
    EXPECT_EQ(settingsOnDisk(), before);
    EXPECT_EQ(settingsOnDisk()["allowSystemReboot"], false);
    EXPECT_EQ(settingsOnDisk()["memoryThresholdPercent"], 90);

    // Wrong kinds, ranges, unusable bases and unknown keys alike.
    const struct {
        const char* payload;
        const char* key;
    } cases[] = {
        {R"({"mqtt": {"base": "#"}})", "mqtt/base"},
        {R"({"mqtt": {"base": "a/+"}})", "mqtt/base"},
        {R"({"mqtt": {"base": ""}})", "mqtt/base"},
        {R"({"mqtt": {"statusPeriod": -5}})", "mqtt/statusPeriod"},
        {R"({"mqtt": {"password": 1234}})", "mqtt/password"},
        {R"({"cpuThresholdPercent": -1})", "cpuThresholdPercent"},
        {R"({"logs": {"level": 9}})", "logs/level"},
        {R"({"logs": {"ftp": {"uploadIntervalHours": -1}}})", "logs/ftp/uploadIntervalHours"},
        {R"({"colour": "red"})", "colour"},
    };
    for (const auto& c : cases) {
        const json refused = json::parse(request("config/set", c.payload, "error"));
        EXPECT_NE(refused["error"].get<std::string>().find(c.key), std::string::npos) << c.payload << refused;
    }
    EXPECT_EQ(settingsOnDisk(), before);

    // A line feed in the syslog target would add rsyslog directives.
    const json target = json::parse(request("config/set", R"({"logs": {"syslog": {"url": "a\n*.* /tmp/x"}}})", "error"));
    EXPECT_NE(target["error"].get<std::string>().find("logs/syslog/url"), std::string::npos) << target;
    EXPECT_EQ(inspector_test::sandboxDir().read("redirect.conf"), "");
    EXPECT_EQ(settingsOnDisk()["logs"]["syslog"]["url"], "");
    EXPECT_TRUE(probe->quietOn(kBase + "/config", 200ms));
    EXPECT_TRUE(inspector_test::takeCalls().empty());
}

// Bad values of every block, bases the broker refuses and logins that cannot
// log in: named, the file unchanged, config/get and info/get still answered.
TEST_F(InspectorManager, BadValuesOfEveryBlockAreRefusedAndTheServiceGoesOn)
{
    start();
    const json before = settingsOnDisk();
    std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"audio": {"alias": {"speaker": {"card": 5}}}})", "audio/alias/speaker/card"},
        {R"({"audio": {"alias": {"speaker": {"volume": 5}}}})", "audio/alias/speaker/volume"},
        {R"({"audio": {"alias": {"speaker": [1]}}})", "audio/alias/speaker"},
        {R"({"logs": {"maxFileSizeMb": 0}})", "logs/maxFileSizeMb"},
        {R"({"logs": {"ftp": {"url": {"a": {"b": {"c": 1}}}}}})", "logs/ftp/url"},
        {R"({"logs": {"syslog": {"url": "host:70000"}}})", "logs/syslog/url"},
        {R"({"diskThresholdPercent": 4294967296})", "diskThresholdPercent"},
        {R"({"mqtt": {"username": "", "password": "pw"}})", "mqtt/password"},
        {R"({"logs": {"syslog": {"url": "::1:514"}}})", "logs/syslog/url"},
        {R"({"logs": {"syslog": {"url": "://logs.example:514"}}})", "logs/syslog/url"},
        {R"({"logs": {"ftp": {"url": "://logs.example/up"}}})", "logs/ftp/url"},
        {R"({"logs": {"ftp": {"url": "ftp://logs.example:0/up"}}})", "logs/ftp/url"},
        {R"({"logs": {"ftp": {"url": "file:///etc/passwd"}}})", "logs/ftp/url"},
        // libcurl would read these as http, or log in to host "w".
        {R"({"logs": {"ftp": {"url": "logs.example/up"}}})", "logs/ftp/url"},
        {R"({"logs": {"ftp": {"url": "ftp://u:p@w@ftp.example/up"}}})", "logs/ftp/url"},
        // libcurl leaves a query or a fragment out of the folder, and the
        // file name put after it.
        {R"({"logs": {"ftp": {"url": "ftp://logs.example/logs/?x"}}})", "logs/ftp/url"},
        {R"({"logs": {"ftp": {"url": "ftp://logs.example/logs#x"}}})", "logs/ftp/url"},
        // libcurl ends the folder's path at ";type=".
        {R"({"logs": {"ftp": {"url": "ftp://logs.example/up/logs;type=i"}}})", "logs/ftp/url"},
    };
    // The broker sets every service refuses: logins, addresses, bases.
    for (auto& refused : testsupport::refusedMqttSets())
        cases.push_back(std::move(refused));
    for (const auto& [payload, key] : cases) {
        const std::string shown = payload.substr(0, 80);
        const json refused = json::parse(request("config/set", payload, "error"));
        EXPECT_NE(refused["error"].get<std::string>().find(key), std::string::npos) << shown << refused;
        EXPECT_EQ(settingsOnDisk(), before) << shown;
        EXPECT_TRUE(json::parse(request("config/get", "", "config")).is_object()) << shown;
        EXPECT_TRUE(json::parse(request("info/get", "", "info")).is_object()) << shown;
        probe->clear();
    }
}

// Hand-edited settings files: each bad value gives way to its default with a
// warning that names the key (never a secret's value), the service starts
// under its base, and a later valid set is taken and saved.
TEST_F(InspectorManager, HandEditedFileValuesGiveWayToTheDefaultsNamed)
{
    const struct {
        const char* members;  // over a file that only names the broker
        const char* key;
    } cases[] = {
        {R"({"mqtt": {"username": [1]}})", "mqtt/username"},
        {R"({"mqtt": {"password": {"pw": "pw-File-9"}}})", "mqtt/password"},
        {R"({"mqtt": {"base": "#"}})", "mqtt/base"},
        {R"({"mqtt": {"base": "ulvo/x/+"}})", "mqtt/base"},
        {R"({"mqtt": {"base": "ulvo/\u0001"}})", "mqtt/base"},
        {R"({"mqtt": {"base": "ulvo/\uffff"}})", "mqtt/base"},
        {R"({"mqtt": {"base": "$SYS/ulvo"}})", "mqtt/base"},
        {R"({"mqtt": {"statusPeriod": "abc"}})", "mqtt/statusPeriod"},
        {R"({"cpuThresholdPercent": "abc"})", "cpuThresholdPercent"},
        {R"({"logs": {"level": [7], "totalMb": {"a": 1}}})", "logs/level"},
        {R"({"audio": {"alias": {"internal": {"card": {"a": 1}}}}})", "audio/alias/internal/card"},
        {R"({"allowSystemReboot": "yes"})", "allowSystemReboot"},
        {R"({"logs": {"syslog": {"url": "://logs.example:514"}}})", "logs/syslog/url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        json file = json::parse(c.members);
        if (!file["mqtt"].contains("statusPeriod"))
            file["mqtt"]["statusPeriod"] = 600000;
        std::vector<std::string> lines;
        {
            testsupport::LogCapture capture;
            start(file);
            lines = capture.messages();
        }
        std::string log;
        for (const std::string& line : lines)
            log += line + "\n";
        EXPECT_NE(log.find(std::string(c.key) + ": "), std::string::npos) << log;
        EXPECT_EQ(log.find("pw-File-9"), std::string::npos) << log;

        const json config = json::parse(request("config/set", R"({"cpuThresholdPercent": 77})", "config"));
        EXPECT_EQ(config["cpuThresholdPercent"], 77) << config;
        const json saved = settingsOnDisk();
        EXPECT_EQ(saved["cpuThresholdPercent"], 77);
        EXPECT_EQ(saved["mqtt"]["base"], kBase);
        EXPECT_EQ(saved["mqtt"]["username"], "VestraUser");
        EXPECT_EQ(saved["allowSystemReboot"], false);
        manager.reset();
        probe.reset();
    }
}

// A payload nested 100,000 deep (200 KB) is refused on a command topic and
// on config/set, at the default and the highest log level; status/get is
// answered after each.
TEST_F(InspectorManager, DeeplyNestedPayloadsAreRefusedAndStatusIsStillAnswered)
{
    testsupport::LogCapture capture;
    start();
    const std::string file = dir.read("vaduzided.json");
    const auto check = [&](const char* command, const std::string& payload) {
        const std::string error = request(command, payload, "error");
        EXPECT_NE(error.find("nested deeper than"), std::string::npos) << error.substr(0, 200);
        EXPECT_EQ(request("status/get", "", "status"), R"({"service":true})");
    };
    testsupport::forEachDeepPayload({"stats/logs/get", "config/set"}, check);
    EXPECT_EQ(dir.read("vaduzided.json"), file);
}

TEST_F(InspectorManager, UploadPasswordIsShownMaskedAndKept)
{
    start();
    const std::string url = "ftp://bus:s3cret@ftp.example/logs";
    json config = json::parse(request("config/set", json{{"logs", {{"ftp", {{"url", url}}}}}}.dump(), "config"));
    EXPECT_EQ(config["logs"]["ftp"]["url"], "ftp://bus:********@ftp.example/logs");
    EXPECT_EQ(settingsOnDisk()["logs"]["ftp"]["url"], url);

    // The masked form sent back (as a client does after "config/get") keeps the password.
    config["logsThresholdPercent"] = 80;
    request("config/set", config.dump(), "config");
    EXPECT_EQ(settingsOnDisk()["logs"]["ftp"]["url"], url);
    EXPECT_EQ(settingsOnDisk()["logsThresholdPercent"], 80);
}

// Secrets of each kind (an FTP address's password, a broker password, in a
// valid, a refused and a broken payload) show neither in the debug log nor in
// any message the inspector publishes.
TEST_F(InspectorManager, SecretsStayOutOfTheLogAndEveryPublishedMessage)
{
    start();
    struct Seen {
        std::mutex lock;
        std::string text;
    };
    const auto seen = std::make_shared<Seen>();  // the probe's callback outlives this body
    probe->onMessage = [seen](const ProbeMessage& message) {
        std::lock_guard hold(seen->lock);
        if (message.topic.find("/config/set") == std::string::npos)  // not the sets themselves
            seen->text += message.topic + " " + message.payload + "\n";
    };
    testsupport::LogCapture capture;
    request("config/set", R"({"logs": {"ftp": {"url": "ftp://bus:pw-Ftp-1@ftp.example/logs"}}})", "config");
    request("config/set", R"({"logs": {"ftp": {"url": "ftp://bus:pw/Ftp?5#:@ftp.example/logs"}}})", "error");
    request("config/set", R"({"mqtt": {"password": "pw-Mqtt-2", "base": "#"}})", "error");
    request("config/set", R"({"mqtt": {"password": "pw-Broken-3)", "error");
    request("config/set", R"({"mqtt": {"password": 4321, "base": "x/y"}})", "error");
    std::string log;
    for (const std::string& line : capture.messages())
        log += line + "\n";
    std::lock_guard hold(seen->lock);
    for (const char* secret : {"pw-Ftp-1", "pw/Ftp?5#", "pw-Mqtt-2", "pw-Broken-3", "4321"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        EXPECT_EQ(seen->text.find(secret), std::string::npos) << secret << "\n" << seen->text;
    }
}

TEST_F(InspectorManager, Statistics)
{
    start({{"logs", {{"totalMb", 5000}}}});
    const json cpu = json::parse(request("stats/cpu/get", "", "stats/cpu"));
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(cpu["coreCount"], cores);
    EXPECT_EQ(cpu["cores"].size(), static_cast<size_t>(cores));
    EXPECT_GE(cpu["usage"].get<double>(), 0.0);
    EXPECT_LE(cpu["usage"].get<double>(), 100.0);

    const json memory = json::parse(request("stats/memory/get", "", "stats/memory"));
    EXPECT_EQ(memory["total"], Memory::stats().first);
    EXPECT_EQ(memory["used"].get<uint64_t>() + memory["free"].get<uint64_t>(), memory["total"].get<uint64_t>());

    const json disks = json::parse(request("stats/disks/get", "", "stats/disk"));
    EXPECT_EQ(disks["disks"][disks["root"].get<unsigned>()]["mount"], "/");

    // 5000 MB is more than 32 bits of bytes.
    const json logs = json::parse(request("stats/logs/get", "", "stats/logs"));
    EXPECT_EQ(logs, json::parse(R"({"free":5000000000,"total":5000000000,"usage":0,"used":0})"));
}

TEST_F(InspectorManager, ThresholdsDecideWhatTheWatchPublishes)
{
    start({{"cpuThresholdPercent", 0}, {"memoryThresholdPercent", 0}, {"diskThresholdPercent", 0},
           {"logsThresholdPercent", 0}, {"mqtt", {{"statusPeriod", -5}}}});  // a timer that never fires; taken as 100 ms
    for (const char* topic : {"stats/cpu", "stats/memory", "stats/disk", "stats/logs"})
        EXPECT_TRUE(probe->waitFor(kBase + "/" + topic, 20s)) << topic;
    request("config/set",
            R"({"cpuThresholdPercent": 101, "memoryThresholdPercent": 101, "diskThresholdPercent": 101,
                "logsThresholdPercent": 101})",
            "config");
    std::this_thread::sleep_for(400ms);  // a run already under way may still publish
    probe->clear();
    for (const char* topic : {"stats/cpu", "stats/memory", "stats/disk", "stats/logs"})
        EXPECT_TRUE(probe->quietOn(kBase + "/" + topic, topic == std::string("stats/cpu") ? 800ms : 50ms)) << topic;
}

TEST_F(InspectorManager, LogsExtractAndVacuum)
{
    const std::string journal = dir.file("remote-bus1.journal");
    inspector_test::makeJournal(journal,
                                "__REALTIME_TIMESTAMP=1704462301000000\n__MONOTONIC_TIMESTAMP=1\n"
                                "_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=door 2 jammed\nPRIORITY=3\n"
                                "_HOSTNAME=bus7\nSYSLOG_IDENTIFIER=doors\n\n");
    start({{"logs", {{"remoteStoragePath", dir.file("remote-*.journal")}}}});
    const std::string text = request("logs/get", R"({"remote": true, "level": 7})", "logs");
    const Process::Result direct = Process::run(
        {"/usr/bin/journalctl", "--no-pager", "--priority=7", "--file=" + dir.file("remote-*.journal")}, true);
    EXPECT_EQ(text, direct.output);
    EXPECT_NE(text.find("door 2 jammed"), std::string::npos);
    // No such boot: journalctl fails, and the answer is an empty message.
    EXPECT_EQ(request("logs/get", R"({"remote": true, "reboot": 99})", "logs"), "");
    inspector_test::takeCalls();

    EXPECT_NE(request("logs/set", "{}", "error").find("first"), std::string::npos);
    EXPECT_TRUE(inspector_test::takeCalls().empty());
    request("logs/set", R"({"first": "20240105134501"})", "stats/logs");
    const Calls calls = inspector_test::takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][1].rfind("--vacuum-time=", 0), 0u) << calls[0][1];
}

TEST_F(InspectorManager, NewBrokerUrlMovesTheConnection)
{
    start();
    testsupport::Mosquitto second;
    MqttProbe other(second.url(), "probe2");
    other.subscribe(kBase + "/status");
    other.subscribe(kBase + "/error");
    // The answer goes out before the move, where the caller asked.
    EXPECT_EQ(request("config/set", json{{"mqtt", {{"url", second.url()}}}}.dump(), "config").rfind("<nothing", 0),
              std::string::npos);
    const auto status = other.waitFor(kBase + "/status", 20s);
    ASSERT_TRUE(status) << "no connection to the second broker";
    EXPECT_EQ(status->payload, R"({"service":true})");
    EXPECT_EQ(settingsOnDisk()["mqtt"]["url"], second.url());
    // Well past the bound of a move it is still there.
    std::this_thread::sleep_for(testsupport::scaled(2 * ::MQTT::BrokerTrial::boundFor(::MQTT::Link::DefaultRetryMs)));
    EXPECT_TRUE(other.quietOn(kBase + "/error", 100ms));
    EXPECT_EQ(settingsOnDisk()["mqtt"]["url"], second.url());
}

// A move to a broker that cannot be reached is undone within the bound, in
// force and in the file: the service answers on its broker and base again,
// says why on its error topic, and its file holds the settings that connected.
TEST_F(InspectorManager, AMoveToABrokerItCannotReachIsUndone)
{
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    for (const json& mqtt : {json{{"url", nowhere}}, json{{"url", nowhere}, {"base", "ulvo/elsewhere"}}}) {
        SCOPED_TRACE(mqtt.dump());
        start();
        EXPECT_EQ(request("config/set", json{{"mqtt", mqtt}}.dump(), "config").rfind("<nothing", 0), std::string::npos);
        const auto undone =
            probe->waitFor(kBase + "/error", ::MQTT::BrokerTrial::boundFor(::MQTT::Link::DefaultRetryMs) + 20s);
        ASSERT_TRUE(undone) << "the move was not undone";
        EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
        probe->clear();  // the status it left the broker with when it moved away
        EXPECT_EQ(request("status/get", "", "status"), R"({"service":true})");
        EXPECT_EQ(settingsOnDisk()["mqtt"]["url"], broker.url());
        EXPECT_EQ(settingsOnDisk()["mqtt"]["base"], kBase);
        manager.reset();
    }
}

// The status period of the broker block applies in place: the timer takes
// it on the same connection.
TEST_F(InspectorManager, NewStatusPeriodAppliesWithoutReconnecting)
{
    start({{"cpuThresholdPercent", 0}});  // a CPU report at every tick
    const size_t connections = connectionsIn(broker.log());
    request("config/set", R"({"mqtt": {"statusPeriod": 200}})", "config");
    for (int tick = 0; tick < 3; ++tick)
        ASSERT_TRUE(probe->waitFor(kBase + "/stats/cpu", 10s)) << "tick " << tick;
    EXPECT_EQ(connectionsIn(broker.log()), connections) << broker.log();
    EXPECT_EQ(settingsOnDisk()["mqtt"]["statusPeriod"], 200);
}

TEST(InspectorStartUp, SettingsFileIsCompletedOrReplaced)
{
    inspector_test::resetSystemFiles();
    testsupport::TempDir dir;
    const std::string file = dir.file("vaduzided.json");
    {
        Manager manager(file);  // no file: the defaults are written
    }
    const json defaults = json::parse(dir.read("vaduzided.json"));
    EXPECT_EQ(dir.read("vaduzided.json"), defaults.dump(4));
    EXPECT_EQ(defaults["logs"]["totalMb"], 350);
    EXPECT_EQ(defaults["mqtt"]["base"], "ulvo/vaduzided");
    EXPECT_EQ(defaults["audio"]["alias"]["mic"]["card"], "plug:duplicated");
    // The start-up sequence on the system files and tools.
    EXPECT_EQ(inspector_test::takeCalls(), (Calls{{"journalctl", "--flush", "--rotate"},
                                                  {"journalctl", "--vacuum-size=345M"},
                                                  {"systemctl", "restart", "systemd-journald"},
                                                  {"systemctl", "restart", "rsyslog"}}));
    EXPECT_EQ(inspector_test::sandboxDir().read("journald.conf"),
              "[Journal]\n#Storage=auto\nSystemMaxUse=350M\nSystemMaxFileSize=5M\nForwardToSyslog=no\n"
              "MaxLevelStore=7\nMaxLevelSyslog=7\n");

    dir.write("vaduzided.json", R"({"logs": {"level": 4}, "extra": "kept"})");
    {
        Manager manager(file);
    }
    json expected = defaults;
    expected["logs"]["level"] = 4;
    expected["extra"] = "kept";
    EXPECT_EQ(json::parse(dir.read("vaduzided.json")), expected);
    EXPECT_NE(inspector_test::sandboxDir().read("journald.conf").find("\nMaxLevelStore=4\n"), std::string::npos);

    dir.write("vaduzided.json", "{\"logs\": oops");
    {
        Manager manager(file);
    }
    EXPECT_EQ(dir.read("vaduzided.json.bak"), "{\"logs\": oops");
    EXPECT_EQ(json::parse(dir.read("vaduzided.json")), defaults);
}

TEST(InspectorStartUp, InvalidSyslogTargetInTheFileLeavesForwardingOff)
{
    inspector_test::resetSystemFiles();
    testsupport::TempDir dir;
    dir.write("vaduzided.json", R"({"logs": {"syslog": {"url": "host\n*.* /etc/x"}}})");
    Manager manager(dir.file("vaduzided.json"));
    EXPECT_EQ(inspector_test::sandboxDir().read("redirect.conf"), "");
    EXPECT_NE(inspector_test::sandboxDir().read("journald.conf").find("\nForwardToSyslog=no\n"), std::string::npos);
}

namespace {

// Sets the process's time zone for one test.
class Zone {
public:
    explicit Zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        unsetenv("TZ");
        tzset();
    }
};

time_t utcSeconds(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

} // namespace

TEST_F(InspectorManager, ClockIsReadAndSetAsLocalTime)
{
    start();
    const json status = json::parse(request("clock/get", "", "clock"));
    for (const char* key : {"local", "rtc", "utc"})
        EXPECT_EQ(status[key].get<std::string>().size(), 20u) << status;
    inspector_test::takeClockSets();
    {
        Zone zone("CET-1");  // UTC+1, no daylight saving
        request("clock/set", R"({"local": "20240105T134501+0100"})", "clock");
    }
    {
        Zone zone("UTC0");
        request("clock/set", R"({"local": "20240105T134501+0100"})", "clock");
    }
    EXPECT_EQ(inspector_test::takeClockSets(),
              (std::vector<time_t>{utcSeconds(2024, 1, 5, 12, 45, 1), utcSeconds(2024, 1, 5, 13, 45, 1)}));
}

TEST_F(InspectorManager, ClockTextsOutOfFormAreRefusedBeforeTheClock)
{
    start();
    inspector_test::takeClockSets();
    for (const char* payload : {R"({"local": "20240105T134501+010"})", R"({"local": "20241305T134501+0100"})",
                                R"({"local": "20240105 134501+0100"})", R"({"local": "20240105T246001+0100"})",
                                R"({"local": 20240105})", R"({"time": "20240105T134501+0100"})", "oops"}) {
        const json error = json::parse(request("clock/set", payload, "error"));
        EXPECT_EQ(error["command"], kBase + "/clock/set") << payload;
    }
    EXPECT_TRUE(probe->quietOn(kBase + "/clock", 100ms));
    EXPECT_TRUE(inspector_test::takeClockSets().empty());

    inspector_test::setClockError(EPERM);
    const json error = json::parse(request("clock/set", R"({"local": "20240105T134501+0100"})", "error"));
    inspector_test::setClockError(0);
    EXPECT_EQ(error["error"], std::string("clock_settime() failed: ") + std::strerror(EPERM));
}

TEST_F(InspectorManager, PowerCallsNeedTheSettingAndTheSuperuser)
{
    start();
    const json refused = json::parse(request("power/reboot/request/7", "", "power/reboot/response/7"));
    EXPECT_EQ(refused, (json{{"completed", false}, {"error", {{"code", 1}, {"description", std::strerror(EPERM)}}}}));
    EXPECT_TRUE(inspector_test::takeCalls().empty());
    manager.reset();

    start({{"allowSystemShutdown", true}, {"allowSystemReboot", true}});
    EXPECT_EQ(request("power/shutdown/request/s1", "", "power/shutdown/response/s1"), R"({"completed":true})");
    EXPECT_EQ(inspector_test::takeCalls(), (Calls{{"poweroff"}}));
    inspector_test::setUid(1000);
    const json notRoot = json::parse(request("power/reboot/request/r1", "", "power/reboot/response/r1"));
    inspector_test::setUid(std::nullopt);
    EXPECT_EQ(notRoot["error"]["code"], EACCES);
    EXPECT_TRUE(inspector_test::takeCalls().empty());
}

TEST(InspectorClock, TimezoneIsReadOncePerProcess)
{
    paths().timezone = inspector_test::sandboxDir().file("timezone");
    std::remove(paths().timezone.c_str());
    EXPECT_EQ(Manager::getLocalTimezone(), "");
    inspector_test::sandboxDir().write("timezone", "Europe/Vaduz\n");
    EXPECT_EQ(Manager::getLocalTimezone(), "");
}

namespace {

// pyftpdlib on a free loopback port, writing into a private folder and
// logging every command it receives.
using testsupport::FtpServer;

const char* kUploadJournal =
    "__REALTIME_TIMESTAMP=1704462301000000\n__MONOTONIC_TIMESTAMP=1\n"
    "_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=door 2 jammed\nPRIORITY=3\n"
    "_HOSTNAME=bus7\nSYSLOG_IDENTIFIER=doors\n\n";

class InspectorUpload : public InspectorManager {
protected:
    void SetUp() override
    {
        InspectorManager::SetUp();
        mkdir(dir.file("journal").c_str(), 0755);
        mkdir(dir.file("shm").c_str(), 0755);
        inspector_test::makeJournal(dir.file("journal/system.journal"), kUploadJournal);
        setenv("ULVO_STUB_JOURNAL_DIR", dir.file("journal").c_str(), 1);
        paths().exportFolder = dir.file("shm");
    }
    void TearDown() override
    {
        InspectorManager::TearDown();
        unsetenv("ULVO_STUB_JOURNAL_DIR");
        paths().exportFolder = "/dev/shm";
    }
    std::vector<std::string> filesIn(const std::string& folder) const
    {
        std::vector<std::string> names;
        std::istringstream list(testsupport::runCommand("ls -A '" + folder + "'"));
        for (std::string name; std::getline(list, name);)
            names.push_back(name);
        return names;
    }
    // An export's archive is in the RAM folder (in the export's own folder).
    bool archiveMade() const
    {
        return !testsupport::runCommand("find '" + dir.file("shm") + "' -name '*.zip'").empty();
    }
};

} // namespace

TEST_F(InspectorUpload, RequestedUploadGoesUpUnderATemporaryNameAndIsRenamed)
{
    FtpServer ftp;
    start();
    const std::string request =
        json{{"unit", "../../etc/x"}, {"level", 7}, {"since", "20240101T000000"}, {"until", "20240201T000000"},
             {"url", ftp.url()}}.dump();
    EXPECT_EQ(this->request("logs/upload/request/u1", request, "logs/upload/response/u1"), R"({"completed":true})");
    const auto finished = probe->waitFor(kBase + "/logs/upload/finished/u1", 20s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->payload, R"({"completed":true})");

    const std::string name = ".._.._etc_x-7-20240101T000000-20240201T000000";
    EXPECT_EQ(filesIn(ftp.root() + "/up"), std::vector<std::string>{name + ".zip"});
    const std::string commands = ftp.commands();
    EXPECT_NE(commands.find("STOR " + name + ".tmp\n"), std::string::npos) << commands;
    EXPECT_NE(commands.find("RNFR " + name + ".tmp\nRNTO " + name + ".zip\n"), std::string::npos) << commands;
    const std::string archive = ftp.root() + "/up/" + name + ".zip";
    EXPECT_EQ(testsupport::runCommand("unzip -Z1 '" + archive + "'"), name + ".log\n");
    // The one member is the journal extract as journalctl gave it.
    const Process::Result direct =
        Process::run({"journalctl", "--no-pager", "--since=2024-01-01 00:00:00", "--until=2024-02-01 00:00:00",
                      "--unit=../../etc/x", "--priority=7"},
                     true);
    EXPECT_EQ(testsupport::runCommand("unzip -p '" + archive + "'"), direct.output);
    EXPECT_TRUE(filesIn(dir.file("shm")).empty());
}

TEST_F(InspectorUpload, RefusedRequestsAndAddresses)
{
    start();
    EXPECT_EQ(request("logs/upload/request/e", "", "logs/upload/response/e"), R"({"completed":false})");
    EXPECT_TRUE(probe->quietOn(kBase + "/logs/upload/finished/e", 200ms));

    const std::string target = dir.file("written");
    mkdir(target.c_str(), 0755);
    request("logs/upload/request/f", json{{"level", 7}, {"url", "file://" + target}}.dump(), "logs/upload/response/f");
    const auto finished = probe->waitFor(kBase + "/logs/upload/finished/f", 10s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->payload, R"({"completed":false})");
    EXPECT_TRUE(filesIn(target).empty()) << "a file:// address wrote a local file";
    EXPECT_TRUE(filesIn(dir.file("shm")).empty());

    // A folder address libcurl would cut at ";type=": nothing goes up, and
    // the file the cut path names stays as it was.
    FtpServer ftp;
    mkdir((ftp.root() + "/up").c_str(), 0755);
    std::ofstream(ftp.root() + "/up/logs") << "precious";
    request("logs/upload/request/t", json{{"level", 7}, {"url", ftp.url() + "/logs;type=i"}}.dump(),
            "logs/upload/response/t");
    const auto cut = probe->waitFor(kBase + "/logs/upload/finished/t", 20s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->payload, R"({"completed":false})");
    EXPECT_EQ(testsupport::runCommand("cat '" + ftp.root() + "/up/logs'"), "precious");
    EXPECT_EQ(filesIn(ftp.root() + "/up"), std::vector<std::string>{"logs"});
}

namespace {

// Threads of this process and its address space in kB, from /proc.
long procStatus(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// busy_ftp.py: every connection waits, is refused with 421 and closed; or
// gets a greeting that drips and never ends.
class BusyFtp {
public:
    explicit BusyFtp(double delaySeconds, bool drip = false) : m_port(testsupport::freeLoopbackPort())
    {
        m_pid = std::stoi(testsupport::runCommand("/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/busy_ftp.py " +
                                                  std::to_string(m_port) + " " + std::to_string(delaySeconds) +
                                                  (drip ? " drip" : "") + " >/dev/null 2>&1 & echo $!"));
        const std::string probe = "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                                  std::to_string(m_port) + "), 1)' 2>/dev/null && echo up";
        for (int i = 0; i < 200 && testsupport::runCommand(probe) != "up\n"; ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~BusyFtp()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    std::string url() const { return "ftp://127.0.0.1:" + std::to_string(m_port) + "/up"; }

private:
    uint16_t m_port;
    pid_t m_pid = -1;
};

} // namespace

TEST_F(InspectorUpload, ManyRequestedUploadsRunOnAFewThreadsThatAreJoined)
{
    BusyFtp ftp(0.3);
    std::atomic<int> accepted{0}, refused{0}, finished{0};
    MqttProbe counter(broker.url(), "upload-counter");
    counter.onMessage = [&](const ProbeMessage& m) {
        if (m.topic.find("/logs/upload/response/") != std::string::npos)
            ++(m.payload == R"({"completed":true})" ? accepted : refused);
        else if (m.topic.find("/logs/upload/finished/") != std::string::npos)
            ++finished;
    };
    counter.subscribe(kBase + "/logs/upload/#");
    start();
    // The requests' lane keeps its one worker between requests: started
    // before the count (a settings get runs on it; a status get may not).
    ASSERT_EQ(request("status/get", "", "status"), R"({"service":true})");
    ASSERT_FALSE(request("config/get", "", "config").empty());
    const long threadsBefore = procStatus("Threads:");
    const long spaceBefore = procStatus("VmSize:");

    constexpr int uploads = 50;
    const std::string request = json{{"level", 7}, {"since", "20240101T000000"}, {"until", "20240201T000000"},
                                      {"url", ftp.url()}}.dump();
    for (int i = 0; i < uploads; ++i)
        probe->publish(kBase + "/logs/upload/request/" + std::to_string(i), request);
    long threadsMost = threadsBefore;
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (finished + refused < uploads && std::chrono::steady_clock::now() < limit) {
        threadsMost = std::max(threadsMost, procStatus("Threads:"));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(accepted + refused, uploads);
    EXPECT_EQ(finished, accepted.load());
    EXPECT_EQ(refused, 0);  // a line of 50 waiting is within the bound
    // Two upload threads, each of which may hold one of libcurl's for a moment.
    EXPECT_LE(threadsMost - threadsBefore, 4) << "threads at most: " << threadsMost << ", before: " << threadsBefore;
    // Ended threads were joined: their stacks are not kept.
    EXPECT_LT(procStatus("VmSize:") - spaceBefore, 200 * 1024) << "kB of address space kept";
    EXPECT_TRUE(filesIn(dir.file("shm")).empty());
}

// A stop while a requested upload waits on a silent server: the upload
// gives way at once, reported as not completed, and leaves no file behind.
TEST_F(InspectorUpload, AStopCutsAStalledUploadShort)
{
    BusyFtp ftp(3600);
    start();
    const std::string request = json{{"level", 7}, {"since", "20240101T000000"}, {"until", "20240201T000000"},
                                      {"url", ftp.url()}}.dump();
    EXPECT_EQ(this->request("logs/upload/request/s1", request, "logs/upload/response/s1"), R"({"completed":true})");
    // The archive is made: its transfer has begun.
    ASSERT_TRUE(testsupport::waitFor([&] { return archiveMade(); }, 30s, 20ms));
    const auto asked = std::chrono::steady_clock::now();
    manager->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    const auto finished = probe->waitFor(kBase + "/logs/upload/finished/s1", 5s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->payload, R"({"completed":false})");
    EXPECT_TRUE(filesIn(dir.file("shm")).empty());
}

// A plain upload held by a silent server takes its time on the command lane;
// the broker link, the replies that only read held state and the requested
// uploads go on.
TEST_F(InspectorUpload, AStalledCommandLeavesTheRepliesAnswered)
{
    BusyFtp ftp(3600);
    start();
    probe->publish(kBase + "/logs/upload", json{{"level", 7}, {"since", "20240101T000000"},
                                                {"until", "20240201T000000"}, {"url", ftp.url()}}.dump());
    // The archive is made: the command is under way, waiting on the server.
    const bool underWay = testsupport::waitFor([&] { return archiveMade(); }, 30s, 20ms);
    for (const char* name : {"info", "status", "config"}) {
        probe->publish(kBase + "/" + name + "/get", "");
        EXPECT_TRUE(probe->waitFor(kBase + "/" + name, 20s)) << name << " not answered behind a stalled upload";
    }
    // A requested upload only queues: answered too.
    EXPECT_EQ(request("logs/upload/request/q", "", "logs/upload/response/q"), R"({"completed":false})");
    EXPECT_TRUE(underWay) << "the upload never made its archive";
    manager->stop();  // cuts the stalled transfer short
    EXPECT_TRUE(testsupport::waitFor([&] { return filesIn(dir.file("shm")).empty(); }, 20s, 20ms));
}

// Requested uploads run side by side: two of one window at once each keep
// their own files, so the one that ends first takes nothing from the other.
TEST_F(InspectorUpload, TwoUploadsOfOneWindowAtOnceKeepTheirOwnFiles)
{
    FtpServer ftp;
    const DateTime since = DateTime::fromString("20240101T000000", "%Y%m%dT%H%M%S");
    const DateTime until = DateTime::fromString("20240201T000000", "%Y%m%dT%H%M%S");
    // The first is held in its transfer (bounded) until the second has ended.
    std::atomic<bool> firstInTransfer{false};
    std::promise<void> secondEnded;
    const std::shared_future<void> release = secondEnded.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return FtpLogs::upload(ftp.url(), since, until, "", Journald::Debug, "", 0, [&] {
            firstInTransfer = true;
            return release.wait_for(testsupport::scaled(60s)) == std::future_status::ready;
        });
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return firstInTransfer.load(); }, 60s));
    EXPECT_TRUE(FtpLogs::upload(ftp.url(), since, until, "", Journald::Debug, "", 0));
    EXPECT_TRUE(archiveMade()) << "the second upload removed the first one's archive";
    secondEnded.set_value();
    ASSERT_EQ(first.wait_for(testsupport::scaled(60s)), std::future_status::ready);
    first.get();  // its verdict rests on the server's time-outs, not on the files
    EXPECT_TRUE(filesIn(dir.file("shm")).empty());
}

TEST(InspectorFtpClient, ASilentOrDrippingServerEndsTheTransferWithinItsLimits)
{
    const std::string file = inspector_test::sandboxDir().file("upload.zip");
    inspector_test::sandboxDir().write("upload.zip", std::string(1000, 'z'));
    FtpClient::Limits limits;
    limits.replySeconds = 1;
    limits.stallSeconds = 1;
    limits.wholeSeconds = 2;
    struct Case {
        const char* name;
        bool drip;
        double delay;
    };
    for (const Case& c : {Case{"silent", false, 3600}, Case{"dripping", true, 0.2}}) {
        SCOPED_TRACE(c.name);
        BusyFtp ftp(c.delay, c.drip);
        auto transfer = std::async(std::launch::async, [&] {
            try {
                FtpClient(limits).upload(ftp.url(), file, file);
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
            return std::string("uploaded");
        });
        // A few seconds at most; the margin is for a loaded machine.
        ASSERT_EQ(transfer.wait_for(60s), std::future_status::ready) << "the transfer did not end";
        EXPECT_NE(transfer.get(), "uploaded");
    }
}

TEST_F(InspectorUpload, PeriodicUploadKeepsItsWindow)
{
    FtpServer ftp;
    paths().lastTimestamp = dir.file("lastTimestamp.txt");
    start({{"logs", {{"ftp", {{"url", ftp.url() + "/${device.serialnumber}"}}}, {"level", 7}}}});
    std::remove(paths().serialNumber.c_str());
    probe->publish(kBase + "/logs/upload", "{}");  // both periodic runs, on the dispatch thread
    for (int i = 0; i < 200 && access(paths().lastTimestamp.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(100ms);
    const std::string window = dir.read("lastTimestamp.txt");
    EXPECT_EQ(window.size(), 16u) << window;
    const std::vector<std::string> uploaded = filesIn(ftp.root() + "/up/K00000000");
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(uploaded[0].rfind("system-7-", 0), 0u) << uploaded[0];
    paths().lastTimestamp = "./lastTimestamp.txt";
}

TEST(InspectorFtpLogs, FileNamesKeepOnlySafeCharacters)
{
    EXPECT_EQ(FtpLogs::fileNamePart(""), "system");
    EXPECT_EQ(FtpLogs::fileNamePart("getty@tty1.service"), "getty@tty1.service");
    EXPECT_EQ(FtpLogs::fileNamePart("a/b c;$(x)"), "a_b_c___x_");
}

namespace {

// Mixer elements by card, with chosen ranges; writes are recorded.
struct FakeMixer : Audio::Mixer {
    struct Element {
        long min, max, value;
    };
    std::shared_ptr<std::map<std::string, Element>> elements = std::make_shared<std::map<std::string, Element>>();
    bool read(const std::string& card, const std::string&, long& min, long& max, long& value) override
    {
        const auto it = elements->find(card);
        if (it == elements->end())
            return false;
        min = it->second.min;
        max = it->second.max;
        value = it->second.value;
        return true;
    }
    bool write(const std::string& card, const std::string&, long value) override
    {
        (*elements)[card].value = value;
        return true;
    }
};

class InspectorAudio : public InspectorManager {
protected:
    // Aliases on ALSA's null device, so that aplay and arecord run for real.
    void startAudio()
    {
        auto fake = std::make_unique<FakeMixer>();
        elements = fake->elements;
        (*elements)["null"] = {0, 255, 255};
        (*elements)["hw:wide"] = {-10000, 0, 0};
        (*elements)["hw:flat"] = {3, 3, 3};
        mixer = std::move(fake);
        start({{"audio", {{"alias", {{"headset", {{"card", "null"}}},
                                     {"mic", {{"card", "null"}}},
                                     {"vehicle", {{"card", "hw:wide"}}},
                                     {"internal", {{"card", "hw:flat"}}}}}}}});
    }
    json audioRequest(const std::string& command, const std::string& payload)
    {
        probe->clear();  // earlier statuses of playbacks
        return json::parse(request(command, payload, "audio"));
    }
    std::shared_ptr<std::map<std::string, FakeMixer::Element>> elements;
};

std::string makeWav(const testsupport::TempDir& dir, const std::string& name)
{
    const std::string path = dir.file(name);
    testsupport::runCommand("/usr/bin/python3 -c \"import wave; w = wave.open('" + path +
                            "', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000); "
                            "w.writeframes(bytes(1600)); w.close()\"");
    return path;
}

} // namespace

TEST_F(InspectorAudio, VolumesStayInRangeAndInPercent)
{
    startAudio();
    EXPECT_EQ(audioRequest("audio/get", ""),
              json::parse(R"({"external":{"busy":false,"volume":100},"headset":{"busy":false,"volume":100},
                             "internal":{"busy":false,"volume":0},"mic":{"busy":false,"volume":100},
                             "vehicle":{"busy":false,"volume":100}})"));
    struct Case {
        const char* payload;
        long raw;
        int volume;
    };
    const Case cases[] = {
        {R"({"headset": {"volume": 50}})", 128, 50},   // lround(127.5)
        {R"({"headset": {"volume": 200}})", 255, 100}, // limited to 100 %
        {R"({"headset": {"volume": 300}})", 112, 44},  // low 8 bits: 44
        {R"({"headset": {"volume": -5}})", 112, 44},   // ignored
        {R"({"headset": 50})", 112, 44},               // ignored
    };
    for (const auto& c : cases) {
        const json status = audioRequest("audio/set", c.payload);
        EXPECT_EQ(status["headset"]["volume"], c.volume) << c.payload;
        EXPECT_EQ((*elements)["null"].value, c.raw) << c.payload;
    }
    EXPECT_EQ(audioRequest("audio/set", R"({"vehicle": {"volume": 25}})")["vehicle"]["volume"], 25);
    EXPECT_EQ((*elements)["hw:wide"].value, -7500);  // a range wider than 8 bits
    EXPECT_EQ(audioRequest("audio/set", R"({"internal": {"volume": 25}})")["internal"]["volume"], 0);
    EXPECT_EQ((*elements)["hw:flat"].value, 3);  // an empty range refuses the set
    probe->publish(kBase + "/audio/set", "{oops");
    EXPECT_TRUE(probe->quietOn(kBase + "/audio", 300ms));
}

// Every set takes an object of members: a list, an empty payload, null, a
// text or a number is refused on the error topic and changes nothing (an
// audio set of a list or of nothing was ignored without a word).
TEST_F(InspectorAudio, ASetThatIsNotAnObjectIsRefused)
{
    startAudio();
    const json audio = audioRequest("audio/get", "");
    const std::string file = dir.read("vaduzided.json");
    for (const char* set : {"audio/set", "clock/set", "config/set", "logs/set"}) {
        for (const char* payload : {R"(["A"])", "", "null", R"("A")", "5"}) {
            SCOPED_TRACE(std::string(set) + " " + payload);
            probe->clear();
            const json error = json::parse(request(set, payload, "error"), nullptr, false);
            EXPECT_EQ(error["command"], kBase + "/" + set);
            EXPECT_EQ(error["error"], "(document): expected a JSON object");
            EXPECT_TRUE(probe->quietOn(kBase + "/audio", 200ms)) << "answered as done";
        }
    }
    EXPECT_EQ(audioRequest("audio/get", ""), audio);
    EXPECT_EQ(dir.read("vaduzided.json"), file);
}

TEST_F(InspectorAudio, NoDeviceGivesNull)
{
    start();  // ALSA: no sound card here
    EXPECT_EQ(request("audio/get", "", "audio"), "null");
}

TEST_F(InspectorAudio, PlaybackByRequestEndsWithItsId)
{
    startAudio();
    const std::string wav = makeWav(dir, "-tone.wav");  // must not be read as an option
    const std::string payload = json{{"filepath", wav}, {"device", "headset"}}.dump();
    EXPECT_EQ(request("audio/play/request/7", payload, "audio/play/response/7"), R"({"completed":true})");
    const auto ended = probe->waitFor(kBase + "/audio/play/ended/7", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->payload, "");

    // A file that is missing or no regular file (nor a FIFO, which streams
    // the sound) is refused with a log line naming it and why.
    const std::string folder = dir.file("folder.wav");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const auto& [path, why] : {std::pair{dir.file("none.wav"), "cannot open '" + dir.file("none.wav") + "': "},
                                    std::pair{folder, "'" + folder + "' is not a regular file"}}) {
        testsupport::LogCapture capture;
        EXPECT_EQ(request("audio/play/request/8", json{{"filepath", path}, {"device", "headset"}}.dump(),
                          "audio/play/response/8"),
                  R"({"completed":false})");
        const std::vector<std::string> lines = capture.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(why) != std::string::npos; }))
            << why;
    }
    probe->publish(kBase + "/audio/play/request/9", "");
    probe->publish(kBase + "/audio/play/request/9", json{{"filepath", wav}}.dump());
    EXPECT_TRUE(probe->quietOn(kBase + "/audio/play/response/9", 300ms));
}

TEST_F(InspectorAudio, BusyDeviceRefusesASecondPlayback)
{
    startAudio();
    // aplay blocks reading the FIFO until the test writes the sound into it.
    const std::string fifo = dir.file("held.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string payload = json{{"filepath", fifo}, {"device", "headset"}}.dump();
    EXPECT_EQ(request("audio/play/request/a", payload, "audio/play/response/a"), R"({"completed":true})");
    EXPECT_EQ(request("audio/play/request/b", payload, "audio/play/response/b"), R"({"completed":false})");
    EXPECT_EQ(audioRequest("audio/get", "")["headset"]["busy"], true);
    testsupport::runCommand("cat '" + makeWav(dir, "tone.wav") + "' > '" + fifo + "'");
    EXPECT_TRUE(probe->waitFor(kBase + "/audio/play/ended/a", 10s));
    EXPECT_EQ(audioRequest("audio/get", "")["headset"]["busy"], false);
}

// The end of a playback goes back only to the broker its request came in on:
// one that ends after a move to another broker is dropped there, with a log
// line, never shown to the new broker's clients.
TEST_F(InspectorAudio, APlaybackEndedAfterAMoveNeverShowsOnTheNewBroker)
{
    startAudio();
    const std::string fifo = dir.file("held.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(request("audio/play/request/m", json{{"filepath", fifo}, {"device", "headset"}}.dump(),
                      "audio/play/response/m"),
              R"({"completed":true})");
    testsupport::Mosquitto second;
    MqttProbe other(second.url(), "probe2");
    other.subscribe(kBase + "/#");
    ASSERT_EQ(request("config/set", json{{"mqtt", {{"url", second.url()}}}}.dump(), "config").rfind("<nothing", 0),
              std::string::npos);
    ASSERT_TRUE(other.waitFor(kBase + "/status", 20s)) << "no connection to the second broker";

    testsupport::LogCapture capture;
    const std::string tone = makeWav(dir, "tone.wav");
    testsupport::runCommand("cat '" + tone + "' > '" + fifo + "'");
    // Published as the playback ends, just before its end is answered.
    ASSERT_TRUE(other.waitFor(kBase + "/audio", 20s));
    // The next playback on the device waits for the thread of the last one,
    // so its answer goes out after the end of the first.
    other.publish(kBase + "/audio/play/request/n", json{{"filepath", tone}, {"device", "headset"}}.dump());
    const auto next = other.waitFor(kBase + "/audio/play/response/n", 20s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->payload, R"({"completed":true})");
    EXPECT_TRUE(other.quietOn(kBase + "/audio/play/ended/m", 100ms))
        << "the end of a playback asked on the former broker went out on the new one";
    const std::vector<std::string> lines = capture.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("1 reply dropped: the link is on another broker") != std::string::npos;
    }));
}

namespace {

// Requested uploads and playbacks in one Manager: the two calls whose last
// answer comes after their handler returned.
class InspectorLateAnswers : public InspectorUpload {
protected:
    // A headset alias on ALSA's null device, so that aplay runs for real.
    void startWithHeadset()
    {
        auto fake = std::make_unique<FakeMixer>();
        (*fake->elements)["null"] = {0, 255, 255};
        mixer = std::move(fake);
        start({{"audio", {{"alias", {{"headset", {{"card", "null"}}}}}}}});
    }
};

} // namespace

// The end of a playback and of an upload go back to the base their request
// came in on: a set that moves the service to another base on the same
// broker meanwhile does not take them from their caller.
TEST_F(InspectorLateAnswers, GoToTheBaseTheirRequestCameInOnAfterABaseMove)
{
    // aplay blocks reading the FIFO until the test writes the sound into it;
    // the upload waits on a silent server until it goes.
    const std::string fifo = dir.file("held.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string tone = makeWav(dir, "tone.wav");
    std::optional<BusyFtp> ftp(std::in_place, 3600);
    const std::string url = ftp->url();
    startWithHeadset();
    struct Case {
        std::string call;            // below the base, asked with the id "late"
        json payload;
        std::string answer;          // the one sent after the handler returned
        std::string answered;        // its payload
        std::function<void()> end;   // lets the job end
    };
    const Case cases[] = {
        {"audio/play", {{"filepath", fifo}, {"device", "headset"}}, "audio/play/ended/late", "",
         [&] { testsupport::runCommand("timeout 20 sh -c \"cat '" + tone + "' > '" + fifo + "'\""); }},
        {"logs/upload",
         {{"level", 7}, {"since", "20240101T000000"}, {"until", "20240201T000000"}, {"url", url}},
         "logs/upload/finished/late", R"({"completed":false})", [&] { ftp.reset(); }},
    };
    for (const Case& c : cases)
        ASSERT_EQ(request(c.call + "/request/late", c.payload.dump(), c.call + "/response/late"),
                  R"({"completed":true})")
            << c.call;

    const std::string moved = "ulvo/moved";
    probe->subscribe(moved + "/#");
    ASSERT_EQ(request("config/set", json{{"mqtt", {{"base", moved}}}}.dump(), "config").rfind("<nothing", 0),
              std::string::npos);
    ASSERT_TRUE(answersStatusWithin(*probe, moved, 20s)) << "not served on the new base";

    for (const Case& c : cases) {
        c.end();
        const auto answer = probe->waitFor(kBase + "/" + c.answer, 20s);
        EXPECT_EQ(answer ? answer->payload : "<nothing>", c.answered)
            << c.answer << " on the base its request came in on";
    }
    // Answered on the new base after both ended, so anything sent there
    // before it has arrived.
    probe->publish(moved + "/logs/upload/request/after", "");
    ASSERT_TRUE(probe->waitFor(moved + "/logs/upload/response/after", 20s));
    for (const Case& c : cases)
        EXPECT_TRUE(probe->quietOn(moved + "/" + c.answer, 100ms)) << c.answer << " went to the new base";
}

TEST_F(InspectorAudio, MicrophoneRunsTwoProcessesUntilDisabled)
{
    startAudio();
    probe->publish(kBase + "/audio/microphone/enable", R"({"capture": "mic", "playback": "headset"})");
    const auto status = probe->waitFor(kBase + "/audio/microphone");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->payload), json::parse(R"({"active":true,"capture":"mic","playback":"headset"})"));
    const std::string children = testsupport::runCommand("pgrep -a -P " + std::to_string(getpid()));
    EXPECT_NE(children.find("arecord -D null -f S16_LE -c 1 -r 16000 --buffer-size 1024 -"), std::string::npos)
        << children;
    EXPECT_NE(children.find("aplay -D null -c 1 -r 16000 --buffer-size 1024 -"), std::string::npos) << children;
    EXPECT_EQ(audioRequest("audio/get", "")["mic"]["busy"], true);

    EXPECT_EQ(request("audio/microphone/enable", R"({"capture": "mic", "playback": "headset"})", "audio/microphone"),
              status->payload);  // already active
    probe->publish(kBase + "/audio/microphone/disable", "");
    EXPECT_EQ(json::parse(probe->waitFor(kBase + "/audio/microphone")->payload)["active"], false);
    const std::string after = testsupport::runCommand("pgrep -a -P " + std::to_string(getpid()));
    EXPECT_EQ(after.find("arecord"), std::string::npos) << after;
    EXPECT_EQ(after.find("aplay"), std::string::npos) << after;

    // An unregistered alias leaves it off.
    EXPECT_EQ(json::parse(request("audio/microphone/enable", R"({"capture": "mic", "playback": "nowhere"})",
                                  "audio/microphone"))["active"],
              false);
}

namespace {

// A mixer whose writes wait while it is held: a volume set then holds the
// command lane.
struct HeldMixer : FakeMixer {
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        int waiting = 0;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    bool write(const std::string& card, const std::string& channel, long value) override
    {
        {
            std::unique_lock hold(gate->lock);
            ++gate->waiting;
            gate->changed.notify_all();
            gate->changed.wait(hold, [this] { return !gate->held; });
        }
        return FakeMixer::write(card, channel, value);
    }
};

// The broker interface under load while a volume set holds the command lane.
class InspectorLoad : public InspectorManager {
protected:
    void TearDown() override
    {
        release();
        InspectorManager::TearDown();
    }

    void startHeld()
    {
        auto held = std::make_unique<HeldMixer>();
        gate = held->gate;
        (*held->elements)["null"] = {0, 255, 255};
        mixer = std::move(held);
        start({{"audio", {{"alias", {{"headset", {{"card", "null"}}}}}}}});
        // Only the errors: the probe must not hold the payloads in this process.
        probe = std::make_unique<MqttProbe>(broker.url(), "load-probe");
        probe->subscribe(kBase + "/error", 0);
        {
            std::lock_guard hold(gate->lock);
            gate->held = true;
        }
        probe->publish(kBase + "/audio/set", R"({"headset": {"volume": 50}})");
        std::unique_lock hold(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(hold, 20s, [this] { return gate->waiting > 0; }));
    }

    void release()
    {
        if (!gate)
            return;
        {
            std::lock_guard hold(gate->lock);
            gate->held = false;
        }
        gate->changed.notify_all();
    }

    std::shared_ptr<HeldMixer::Gate> gate;
};

} // namespace

// Requests back to back, on a broker with its default limits: every one is
// answered, with its reply or an error.
TEST_F(InspectorLoad, ABurstOfStatusRequestsIsAnsweredInFull)
{
    startHeld();
    for (const BurstSender sender : {BurstSender::Tool, BurstSender::Probe}) {
        const BurstResult result = burst(broker.url(), kBase, "status/get", "status", 1000, 10s, sender);
        EXPECT_EQ(result.answers(), 1000u) << result.replies << " replies, " << result.errors << " errors";
    }
}

// Payloads past the bound are answered unread; those within it wait behind
// the held command only up to the lane's byte bound and the rest are
// answered with a refusal. So 100 payloads of 3 MB and 100 of 1.5 MB raise
// the peak resident size of the process by less than 64 MiB, and each is
// answered.
TEST_F(InspectorLoad, LargePayloadsAreBoundedInBytesAndEachIsAnswered)
{
    if (!testsupport::kPeaksAreMeaningful)
        GTEST_SKIP() << "the thread checker's own memory grows with every allocation: the peak says nothing";
    startHeld();
    const testsupport::PeakGrowth peak;
    ASSERT_TRUE(peak.ready());
    std::string output;
    ASSERT_EQ(publishLargePayloads(broker.port(), kBase + "/config/set", 100, output), 0) << output;
    std::map<std::string, int> answers;
    const auto collect = [&](std::chrono::milliseconds wait) {
        while (const auto error = probe->waitFor(kBase + "/error", wait)) {
            const std::string what = json::parse(error->payload).at("error");
            ++answers[what.substr(0, what.find(" ("))];
        }
    };
    collect(3s);
    const long long growth = peak.kib();
    release();
    collect(3s);
    RecordProperty("peakGrowthKiB", std::to_string(growth));
    EXPECT_LT(growth, 64 * 1024) << "peak grew by " << growth << " KiB";
    EXPECT_EQ(answers["Invalid payload: larger than 2097152 bytes"], 100);
    const int queued = answers["Invalid JSON"];  // handled once the lane was free
    EXPECT_GE(queued, 1);
    EXPECT_EQ(queued + answers["too many commands waiting"], 100);
    int total = 0;
    for (const auto& [what, count] : answers)
        total += count;
    EXPECT_EQ(total, 200) << testing::PrintToString(answers);
}
