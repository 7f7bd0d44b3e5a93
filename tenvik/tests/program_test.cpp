// The tenvik program against the simulated board on a pty and a private
// mosquitto: retained status, info and config, board events, the settable
// nodes, the TCP line protocol, configuration over MQTT and the stop.
#include "DeepPayloads.h"
#include "TenvikTestSupport.h"
#include "lpc/LpcBoard.h"
#include "mqtt/ConfigMqttAdaptor.h"
#include "tcp/Service.h"
#include "Version.h"

#include "FreePort.h"
#include "IgnoredSigint.h"
#include "ProcessEnd.h"
#include "Mosquitto.h"
#include "MQTTOutbox.h"
#include "PtyPair.h"
#include "RefusedTopics.h"
#include "RetainedStatus.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "mqtt_probe.h"
#include "ToolStubs.h"
#include "mqtt_burst.h"
#include "mqtt_config_race.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <future>
#include <sstream>

extern char** environ;

using namespace std::chrono_literals;

namespace {

using testsupport::waitFor;

// The program as a child process with its standard error in a file.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::string& logPath)
    {
        std::vector<std::string> all = {TENVIK_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_APPEND, 0600);
        posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // The exit status after SIGINT (or signal), or -1 (a failure added) when
    // it is still running 10 s later (then it is killed).
    int interrupt(int signal = SIGINT)
    {
        bool killed = false;
        const int status = testsupport::endProcess(m_pid, signal, std::chrono::seconds(10), {}, &killed);
        m_pid = -1;
        if (killed)
            ADD_FAILURE() << "still running 10 s after " << strsignal(signal);
        return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return m_pid; }
    // The exit status once it ended by itself within the limit.
    std::optional<int> ended(std::chrono::milliseconds limit)
    {
        int status = 0;
        if (!waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit))
            return std::nullopt;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The exit status after SIGTERM (or after it ended by itself).
    int terminate(bool signal = true)
    {
        if (signal)
            kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (WIFSIGNALED(status))
            ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

using tenviktest::LineClient;

struct ProgramTest : ::testing::Test {
    explicit ProgramTest(testsupport::Mosquitto::Options brokerOptions = {}) : broker(std::move(brokerOptions)) {}
    testsupport::ToolStubs stubs;
    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    testsupport::PtyPair line;
    sim::LpcBoard board{line};
    uint16_t tcpPort = testsupport::freeLoopbackPort();
    uint16_t portOption = tcpPort; // -p: the default one (1414) leaves the port to the file
    std::unique_ptr<Program> program;
    std::string written;  // the file as start() wrote it

    // The file names the broker; extra is merged over it.
    void start(const std::string& verbosity = "3", const nlohmann::json& extra = nlohmann::json::object())
    {
        nlohmann::json file{{"mqtt", {{"url", "127.0.0.1:" + std::to_string(broker.port())}, {"base", "ulvo/tenvik"},
                                      {"password", "secret"}, {"username", "svc"}}}};
        file.merge_patch(extra);
        written = file.dump();
        dir.write("tenvik.json", written);
        program = std::make_unique<Program>(
            std::vector<std::string>{"-d", line.slavePath(), "-f", dir.file("tenvik.json"), "-p",
                                     std::to_string(portOption), "-e", "--verbose", verbosity},
            dir.file("log"));
        // (a debug line: below debug the caller waits for what it needs)
        if (verbosity == "3") {
            ASSERT_TRUE(waitFor([&] { return log().find("[TCP::Server] Started") != std::string::npos; }, 20s))
                << log();
        }
    }
    std::string log() const { return dir.read("log"); }
    size_t occurrences(const std::string& text) const { return count_of(log(), text); }
    static size_t count_of(const std::string& all, const std::string& text)
    {
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    nlohmann::json retained(const std::string& topic)
    {
        const std::string out = broker.subscribe("ulvo/tenvik/" + topic, 1, 5);
        const auto space = out.find(' ');
        if (space == std::string::npos)
            return nullptr;
        return nlohmann::json::parse(out.substr(space + 1), nullptr, false);
    }
};

TEST_F(ProgramTest, RetainedStatusInfoConfigAndEvents)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    const auto status = retained("status");
    EXPECT_EQ(status["service"], true);
    EXPECT_EQ(status["device"]["active"], true);
    EXPECT_EQ(status["device"]["poleId"], "POLE-0042");
    EXPECT_EQ(retained("info")["service"], (nlohmann::json{{"type", "tenvik"}, {"version", "1.0.13"}}));
    const auto config = retained("config");
    EXPECT_EQ(config["mqtt"]["password"], "********");
    EXPECT_FALSE(config["mqtt"].contains("log") && config["mqtt"]["log"].contains("published"));
    EXPECT_EQ(config["tcp"]["port"], 1414);
    // The file keeps the password itself, mode 0600.
    EXPECT_EQ(nlohmann::json::parse(dir.read("tenvik.json"))["mqtt"]["password"], "secret");

    auto watch = broker.subscribeAsync("ulvo/tenvik/event", 1, 5);
    board.sendIgnition(true);
    const std::string events = watch.get();
    const auto payload = nlohmann::json::parse(events.substr(events.find(' ') + 1));
    EXPECT_EQ(payload["name"], "IgnitionChanged");
    EXPECT_EQ(payload["data"], "1");
    EXPECT_EQ(payload["timestamp"].get<std::string>().size(), 14u);

    EXPECT_EQ(program->terminate(), 0);
    EXPECT_EQ(retained("status")["service"], false);
    EXPECT_NE(log().find("Signal caught: Terminated [15]"), std::string::npos);
}

// A board event that changes a member of the status publishes the retained
// status again: a later subscriber reads the ignition as it is.
TEST_F(ProgramTest, TheRetainedStatusFollowsAnIgnitionChange)
{
    start();
    const auto ignition = [&] {
        const nlohmann::json status = retained("status");
        return status.is_object() ? status["device"]["ignition"] : nlohmann::json();
    };
    ASSERT_TRUE(waitFor([&] { return ignition() == true; }, 10s)) << retained("status").dump();
    for (const bool on : {false, true}) {
        board.withState([on](sim::LpcBoard::State& s) { s.ignition = on ? 1 : 0; });
        board.sendIgnition(on);
        EXPECT_TRUE(waitFor([&] { return ignition() == on; }, 20s)) << on << ": " << retained("status").dump();
    }
}

// Either stop signal leaves the retained status saying the service is gone.
TEST_F(ProgramTest, AStopSignalLeavesServiceFalseRetained)
{
    const auto service = [&] {
        const auto status = retained("status");
        return status.is_object() ? status.value("service", nlohmann::json()) : nlohmann::json();
    };
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        start();
        ASSERT_TRUE(waitFor([&] { return service() == true; }, 10s));
        EXPECT_EQ(signal == SIGTERM ? program->terminate() : program->interrupt(), 0);
        EXPECT_EQ(service(), false);
    }
}

// Gone without its last status reaching the broker (stopped while the
// broker is stalled, or killed), the service still leaves its retained
// status saying it is gone: the broker publishes its will.
TEST_F(ProgramTest, GoneWithoutItsLastStatusTheWillSaysServiceFalse)
{
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "SIGTERM while the broker is stalled" : "SIGKILL");
        start("2");
        ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/tenvik/status", true, 30s)) << log();
        if (stalled) {
            broker.hold();
            kill(program->pid(), SIGTERM);
            EXPECT_EQ(program->ended(20s), 0) << log();
            broker.resume();
        }
        program.reset();  // SIGKILL when still running
        std::string last;
        EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/tenvik/status", false, 30s, &last)) << last;
    }
}

TEST_F(ProgramTest, FailingTemperatureIsNullInStatus)
{
    board.setError(4, 0, 1);
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    const auto status = retained("status");
    EXPECT_TRUE(status["device"]["temperature"].is_null());
    EXPECT_EQ(status["device"]["uptime"], 3600);
}

TEST_F(ProgramTest, AudioMuteSetReachesBoardAndIsPublished)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    board.withState([](sim::LpcBoard::State& s) { s.mute = 1; });
    auto watch = broker.subscribeAsync("ulvo/tenvik/audio/#", 2, 5);
    broker.publish("ulvo/tenvik/audio/mute/set", "false");
    const std::string out = watch.get();
    EXPECT_EQ(board.state().mute, 0);
    // The node set is published again with its new value.
    EXPECT_NE(out.find("ulvo/tenvik/audio/mute false\n"), std::string::npos) << out;
}

TEST_F(ProgramTest, TcpHelloRepliesEscapesAndEvents)
{
    start();
    LineClient client(tcpPort);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.line(), "Tenvik 1.0.13");
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"getPoleID\n", "ok,POLE-0042"},
        {"getPoleID\r\n", "ok,POLE-0042"},
        {",getPoleID\n", "ok,POLE-0042"},
        {"getFWVer\n", "ok,2.3.1"},
        {"GetPoleID\n", "error,3,The requested API ID is invalid, or not supported"},
        {"getPoleID \n", "error,3,The requested API ID is invalid, or not supported"},
        {"\\\n", "error,3,The requested API ID is invalid, or not supported"},
        {"nosuchcommand,1\n", "error,3,The requested API ID is invalid, or not supported"},
        {"getHWID\n", "ok,0123456789AB"},
        {"getAudioMute,ignored\n", "ok,0"},
        {"getCaseTemperature\n", "ok,23.500000"},
        {"getSystemVoltage\n", "ok,12.000000"},
        {"getSystemUptime\n", "ok,3600"},
        {"getBacklightLevel\n", "ok,80"},
        {"getAudioJackState\n", "ok,0,0"},
        {"screenSize\n", "ok,240,64"},
        {"screenStatus\n", "ok,2"},
        {"heartbeat\n", "ok"},
    };
    for (const auto& c : cases) {
        client.send(c.request);
        EXPECT_EQ(client.reply(), c.reply) << c.request;
    }
    client.send("help\n");
    std::vector<std::string> names;
    for (std::string l = client.reply(); l != "ok" && !l.empty(); l = client.reply())
        names.push_back(l);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "getPoleID"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "help"), names.end());

    client.send(std::string(70000, 'x') + "\ngetFWVer\n");
    EXPECT_EQ(client.reply(), "error,2,Malformed packet received");
    EXPECT_EQ(client.reply(), "ok,2.3.1");

    board.sendSystemOff();
    const std::string event = client.line();
    EXPECT_EQ(event.rfind("event,1,SystemOff,", 0), 0u) << event;
    EXPECT_EQ(std::count(event.begin(), event.end(), ','), 3);
    ASSERT_TRUE(waitFor([&] { return stubs.calls("shutdown").size() == 1; }, 20s));

    LineClient second(tcpPort);
    EXPECT_EQ(second.line(), "Tenvik 1.0.13");
    EXPECT_EQ(client.line(), ""); // the first one was closed
}

TEST_F(ProgramTest, ConfigOverMqttKeepsMaskedPasswordAndRestartsOnChange)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s));
    nlohmann::json config = retained("config");
    ASSERT_EQ(config["mqtt"]["password"], "********");

    // Get, edit nothing, set: the masked password stands for the stored one.
    broker.publish("ulvo/tenvik/config/set", config.dump());
    ASSERT_TRUE(waitFor([&] { return occurrences("Notified of config set") == 2; }, 10s)); // start and set
    ASSERT_TRUE(waitFor([&] { return occurrences("Saving updated config file") == 2; }, 10s));
    EXPECT_EQ(occurrences("Difference in mqtt config detected"), 1u); // the start only
    EXPECT_EQ(nlohmann::json::parse(dir.read("tenvik.json"))["mqtt"]["password"], "secret");

    // A new keep-alive restarts the client, which publishes "config" again.
    config["mqtt"]["keepAliveSec"] = 30;
    config["tcp"]["port"] = 1414;
    broker.publish("ulvo/tenvik/config/set", config.dump());
    ASSERT_TRUE(waitFor([&] { return retained("config")["mqtt"]["keepAliveSec"] == 30; }, 15s)) << log();
    EXPECT_EQ(occurrences("Difference in mqtt config detected"), 2u);
    const auto file = nlohmann::json::parse(dir.read("tenvik.json"));
    EXPECT_EQ(file["mqtt"]["password"], "secret");
    EXPECT_EQ(file["mqtt"]["keepAliveSec"], 30);
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
}

// Gets beside sets of the settings tree: every published document is one
// whole state of the program's sections.
TEST_F(ProgramTest, ConfigGetsBesideSetsSeeWholeSettings)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s));
    const uint16_t ports[] = {testsupport::freeLoopbackPort(), testsupport::freeLoopbackPort()};
    ConfigRace race(broker.url(), "ulvo/tenvik");
    race.rounds = 20;
    race.sets = {nlohmann::json{{"tcp", {{"port", ports[0]}}}}.dump(), nlohmann::json{{"tcp", {{"port", ports[1]}}}}.dump()};
    race.state = [](const nlohmann::json& d) {
        const nlohmann::json mqtt = d.value("mqtt", nlohmann::json::object());
        return nlohmann::json{d.value("tcp", nlohmann::json::object()).value("port", nlohmann::json()),
                              mqtt.value("password", nlohmann::json()), mqtt.value("base", nlohmann::json())};
    };
    race.states = {race.state(retained("config")), {ports[0], "********", "ulvo/tenvik"},
                   {ports[1], "********", "ulvo/tenvik"}};
    const ConfigRaceResult result = runConfigRace(race);
    EXPECT_GE(result.documents, race.rounds * (1 + race.getsPerSet)) << result.errors << " errors";  // a notice may come too
    EXPECT_EQ(result.errors, 0u);
    EXPECT_TRUE(result.bad.empty()) << result.bad.size() << " torn, the first: " << result.bad.front();
}

// Each set carrying only "mqtt" leaves the file with that section, in the
// order the sets came; a refused section changes nothing; no password sent
// shows in the log or in any message the service publishes.
TEST_F(ProgramTest, MqttSectionsAreSavedInOrderRefusedOnesChangeNothingAndSecretsStayOut)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s));
    nlohmann::json section = retained("config")["mqtt"];
    auto everything = broker.subscribeAsync("ulvo/tenvik/#", 100000, 25);
    // Each change restarts the client: the next set waits for its subscriptions.
    const auto subscriptions = [&] { return count_of(broker.log(), "\tulvo/tenvik/config/set (QoS"); };
    for (int i = 1; i <= 5; ++i) {
        const size_t saved = occurrences("Saving updated config file");
        const size_t subscribed = subscriptions();
        section["password"] = "pw-Tenvik-" + std::to_string(i);
        broker.publish("ulvo/tenvik/config/set", nlohmann::json{{"mqtt", section}}.dump());
        ASSERT_TRUE(waitFor([&] { return occurrences("Saving updated config file") > saved; }, 15s)) << i;
        // The file holds this set's section (the log line comes just before the write).
        EXPECT_TRUE(waitFor([&] {
            return nlohmann::json::parse(dir.read("tenvik.json"), nullptr, false)["mqtt"]["password"] ==
                   section["password"];
        }, 5s)) << i << " " << dir.read("tenvik.json");
        ASSERT_TRUE(waitFor([&] { return subscriptions() > subscribed; }, 15s)) << i;
    }
    const std::string file = dir.read("tenvik.json");
    const struct {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"base", "#"}, {"base", "ulvo/+"}, {"base", ""}, {"keepAliveSec", -5}, {"keepAliveSec", "x"},
        {"password", 1234}, {"colour", "red"},
    };
    for (const auto& c : cases) {
        nlohmann::json wrong = section;
        wrong[c.key] = c.value;
        wrong["username"] = "pw-Refused-6";
        const size_t refused = occurrences("Refused: mqtt/");
        broker.publish("ulvo/tenvik/config/set", nlohmann::json{{"mqtt", wrong}}.dump());
        ASSERT_TRUE(waitFor([&] { return occurrences("Refused: mqtt/" + std::string(c.key)) > 0 &&
                                         occurrences("Refused: mqtt/") > refused; }, 10s)) << c.key;
    }
    broker.publish("ulvo/tenvik/config/set", R"({"mqtt": {"password": "pw-Broken-7)");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dir.read("tenvik.json"), file);
    const std::string published = everything.get();
    const std::string all = log();
    for (const char* secret : {"pw-Tenvik-", "pw-Broken-7"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
        // Only the sets themselves, as the broker relays them, may carry it.
        std::istringstream lines(published);
        for (std::string line; std::getline(lines, line);) {
            const bool relayedSet = line.rfind("ulvo/tenvik/config/set ", 0) == 0;
            EXPECT_TRUE(relayedSet || line.find(secret) == std::string::npos) << line;
        }
    }
}

// Password rotations sent in a row by one connected sender, each while the
// client would still be restarting after the one before: every set reaches
// the file, in order, and the client then serves again.
TEST_F(ProgramTest, SetsSentInARowAreAllSavedInOrder)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s));
    nlohmann::json section = retained("config")["mqtt"];
    const size_t saved = occurrences("Saving updated config file");
    const auto subscriptions = [&] { return count_of(broker.log(), "\tulvo/tenvik/status/get (QoS"); };
    const size_t subscribed = subscriptions();
    MqttProbe sender(broker.url(), "rotation-sender");
    constexpr int kSets = 12;
    for (int i = 1; i <= kSets; ++i) {
        section["password"] = "pw-Rotation-" + std::to_string(i);
        ASSERT_TRUE(sender.publish("ulvo/tenvik/config/set", nlohmann::json{{"mqtt", section}}.dump()));
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(waitFor([&] { return occurrences("Saving updated config file") >= saved + kSets; }, 20s))
        << occurrences("Saving updated config file") - saved << " of " << kSets << " sets saved";
    // The last one stays (the log line comes just before the write).
    const auto password = [&] { return nlohmann::json::parse(dir.read("tenvik.json"), nullptr, false)["mqtt"]["password"]; };
    EXPECT_TRUE(waitFor([&] { return password() == section["password"]; }, 20s)) << password();
    EXPECT_TRUE(waitFor([&] { return subscriptions() > subscribed; }, 15s)) << "not served again";
    EXPECT_EQ(password(), section["password"]);
    EXPECT_EQ(log().find("pw-Rotation-"), std::string::npos);
}

// A payload nested 100,000 deep (200 KB) is refused on a command topic and
// on config/set, at the default and the highest log level; status/get is
// answered after each.
TEST_F(ProgramTest, DeeplyNestedPayloadsAreRefusedAndStatusIsStillAnswered)
{
    for (const char* verbosity : {"2", "3"}) {
        SCOPED_TRACE(std::string("--verbose ") + verbosity);
        start(verbosity);
        // The retained status may be the previous run's: an answered
        // status/get shows this one serves.
        ASSERT_TRUE(waitFor([&] {
            auto status = broker.subscribeAsync("ulvo/tenvik/status", 2, 2);
            broker.publish("ulvo/tenvik/status/get", "");
            return count_of(status.get(), "ulvo/tenvik/status {") == 2;
        }, 20s));
        const std::string file = dir.read("tenvik.json");
        for (const char* topic : {"led/color/set/request/1", "config/set"}) {
            for (const std::string& payload : testsupport::deepPayloads()) {
                auto error = broker.subscribeAsync("ulvo/tenvik/error", 1, 10);
                ASSERT_EQ(broker.publish(std::string("ulvo/tenvik/") + topic, payload), 0);
                const std::string refused = error.get();
                EXPECT_NE(refused.find("nested deeper than"), std::string::npos) << topic << ": " << refused;
                auto status = broker.subscribeAsync("ulvo/tenvik/status", 2, 10);  // the retained one, the answer
                broker.publish("ulvo/tenvik/status/get", "");
                EXPECT_EQ(count_of(status.get(), "ulvo/tenvik/status {"), 2u) << topic;
            }
        }
        EXPECT_EQ(dir.read("tenvik.json"), file);
        EXPECT_EQ(program->terminate(), 0);
    }
}

// A thousand status gets back to back, each read afresh from the board, get
// a thousand answers: replies, or refusals when the reply lane is full.
TEST_F(ProgramTest, ABurstOfStatusRequestsIsAnsweredInFull)
{
    // No status of the period's own among the answers counted.
    start("3", {{"device", {{"statusPeriod", 0}}}});
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    const BurstResult result = burst(broker.url(), "ulvo/tenvik", "status/get", "status", 1000);
    EXPECT_EQ(result.answers(), 1000u) << result.replies << " replies, " << result.errors << " errors";
    EXPECT_EQ(program->terminate(), 0);
}

// A flood of board commands does not hold the gets of the status, info and
// config trees: each is answered while thousands of commands wait for the
// board (no speed asserted: a generous deadline, answers counted).
TEST_F(ProgramTest, StatusGetsAreAnsweredDuringAFloodOfBoardCommands)
{
    constexpr int Commands = 20000;
    constexpr int Gets = 5;
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    std::atomic<int> answers{0};
    MqttProbe probe(broker.url(), "status-watch");
    probe.onMessage = [&](const ProbeMessage& message) {
        if (!message.retained && message.topic == "ulvo/tenvik/status")
            ++answers;
    };
    probe.subscribe("ulvo/tenvik/status", 0);

    std::string lines;
    for (int i = 0; i < Commands; ++i)
        lines += "{\"r\":" + std::to_string(i % 256) + ",\"g\":0,\"b\":0}\n";
    dir.write("commands", lines);
    int status = -1;
    const std::string output = testsupport::runCommand("timeout 60 mosquitto_pub -h 127.0.0.1 -p "
                                                           + std::to_string(broker.port())
                                                           + " -q 1 -t ulvo/tenvik/led/color/set/request/1 -l < "
                                                           + dir.file("commands") + " 2>&1",
                                                       &status);
    ASSERT_EQ(status, 0) << output;
    for (int i = 0; i < Gets; ++i)
        probe.publish("ulvo/tenvik/status/get", "", 0);
    // The gets share the board link with the commands: answered, not at once.
    EXPECT_TRUE(waitFor([&] { return answers == Gets; }, 90s)) << answers << " of " << Gets << " answered";
    EXPECT_EQ(program->terminate(), 0);
}

// A set whose broker address holds a password (any character in it, with or
// without a scheme) and whose device and tcp sections hold secret-named keys
// they do not know is refused; neither the log nor any published message,
// the refusal included, shows a secret, and the file keeps none.
TEST_F(ProgramTest, AddressPasswordsAndSectionSecretsStayOut)
{
    auto everything = broker.subscribeAsync("ulvo/tenvik/#", 100000, 12);
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s));
    nlohmann::json config = retained("config");
    config["mqtt"]["url"] = "svc:pw/Url?1#@127.0.0.1:" + std::to_string(broker.port());
    config["tcp"]["Password"] = "pw-Tcp-2";
    config["device"]["serviceKey"] = "pw-Device-3";
    const std::string before = dir.read("tenvik.json");
    const size_t refused = occurrences("ulvo/tenvik/error");
    broker.publish("ulvo/tenvik/config/set", config.dump());
    ASSERT_TRUE(waitFor([&] { return occurrences("ulvo/tenvik/error") > refused; }, 15s)) << log();
    const std::string published = everything.get();
    const std::string all = log();
    EXPECT_EQ(dir.read("tenvik.json"), before);
    for (const char* secret : {"pw/Url?1#", "pw-Tcp-2", "pw-Device-3", "\"secret\""}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
        std::istringstream lines(published);
        for (std::string line; std::getline(lines, line);) {
            const bool relayedSet = line.rfind("ulvo/tenvik/config/set ", 0) == 0;
            EXPECT_TRUE(relayedSet || line.find(secret) == std::string::npos) << line;
        }
    }
}

// On a broker that takes no packet past 2000 bytes, a set that makes the
// published settings (QoS 0, retained, at every connection) larger costs a
// bounded number of connections: the document is given up and said on the
// error topic, and the program stays connected, answers, and takes a set
// that shrinks it.
struct ProgramSizeLimitTest : ProgramTest {
    ProgramSizeLimitTest() : ProgramTest(testsupport::Mosquitto::packetsUpTo(2000)) {}
};

TEST_F(ProgramSizeLimitTest, SettingsTooLargeToPublishLeaveTheProgramAnsweringAndASetShrinksThem)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s));
    const size_t before = occurrences("Connected to MQTT Broker");
    auto error = broker.subscribeAsync("ulvo/tenvik/error", 1, 60);
    const std::string longMode(1500, 'm');
    broker.publish("ulvo/tenvik/config/set", nlohmann::json{{"device", {{"display", {{"mode", longMode}}}}}}.dump());
    const std::string reported = error.get();
    ASSERT_NE(reported.find("given up"), std::string::npos) << reported << log();
    EXPECT_NE(reported.find("ulvo/tenvik/config"), std::string::npos) << reported;
    EXPECT_NE(log().find("Publication on 'ulvo/tenvik/config' ("), std::string::npos);

    // A set sent while a connection is cut is lost (QoS 0, no session):
    // sent again until its answer, the settings published, shows it.
    EXPECT_TRUE(waitFor(
        [&] {
            auto config = broker.subscribeAsync("ulvo/tenvik/config", 2, 3);
            broker.publish("ulvo/tenvik/config/set", R"({"device":{"display":{"mode":"night"}}})");
            return config.get().find(R"("mode":"night")") != std::string::npos;
        },
        60s))
        << log();
    EXPECT_TRUE(waitFor(
        [&] { return nlohmann::json::parse(dir.read("tenvik.json"))["device"]["display"]["mode"] == "night"; }, 10s));
    // The retained one, then the answer.
    auto info = broker.subscribeAsync("ulvo/tenvik/info", 2, 20);
    broker.publish("ulvo/tenvik/info/get", "");
    EXPECT_EQ(count_of(info.get(), "ulvo/tenvik/info "), 2u) << "info/get unanswered";
    EXPECT_TRUE(waitFor([&] { return retained("status")["service"] == true; }, 10s));
    // The set's answer and the document published at each connection differ
    // a little: each costs its connections, then one stays.
    EXPECT_LE(occurrences("Connected to MQTT Broker") - before, size_t(2 * MQTTOutbox::DefaultGiveUpAfter + 1))
        << log();
}

TEST_F(ProgramTest, AnswersAgainAfterBrokerRestart)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    broker.stop();
    broker.start(); // no persistence: the retained messages are gone
    // The reconnection publishes "status" and "info" again.
    ASSERT_TRUE(waitFor([&] { return retained("info").is_object(); }, 15s));
    auto watch = broker.subscribeAsync("ulvo/tenvik/audio/#", 2, 5);
    broker.publish("ulvo/tenvik/audio/mute/set", "true");
    const std::string out = watch.get();
    EXPECT_NE(out.find("ulvo/tenvik/audio/mute true"), std::string::npos) << out;
    EXPECT_EQ(board.state().mute, 1);
}

// Hand-edited settings files: each bad value gives way to the one in force
// with a warning naming the key, the rest of its section stands (the
// service reaches the broker the file names), and a later set is saved.
TEST_F(ProgramTest, HandEditedFileValuesGiveWayToTheDefaultsNamed)
{
    const struct {
        const char* members;
        const char* key;
    } cases[] = {
        {R"({"mqtt": {"keepAliveSec": "abc"}})", "mqtt/keepAliveSec"},
        {R"({"mqtt": {"base": "ulvo/tenvik/\uffff"}})", "mqtt/base"},
        {R"({"mqtt": {"base": "$SYS/tenvik"}})", "mqtt/base"},
        {R"({"mqtt": {"log": {"payload": [1]}}})", "mqtt/log/payload"},
        {R"({"tcp": {"port": "abc"}})", "tcp/port"},
        {R"({"tcp": 5})", "tcp"},
        // The other members of the block (the broker's address) stay.
        {R"({"mqtt": {"bsae": "ulvo/tenvik"}})", "mqtt/bsae"},
        {R"({"mqtt": {"base": "ulvo/tenvik", "a/b": 1}})", "mqtt"},
        {R"({"mqtt": {"username": ""}})", "mqtt/password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        start("3", nlohmann::json::parse(c.members));
        // Only on the file's own broker address.
        ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s)) << log();
        EXPECT_NE(log().find(std::string(c.key) + ": "), std::string::npos) << log();
        EXPECT_EQ(dir.read("tenvik.json.bak"), written);  // the hand-edited file, kept
        broker.publish("ulvo/tenvik/config/set", R"({"tcp": {"port": 1999}})");
        EXPECT_TRUE(waitFor(
            [&] { return nlohmann::json::parse(dir.read("tenvik.json"), nullptr, false)["tcp"]["port"] == 1999; }, 10s))
            << log();
        program->terminate();
        program.reset();
        broker.stop();  // no retained config of this run for the next
        broker.start();
    }
}

// A second copy started by mistake ends at once, naming the first one, and
// touches neither the board's line nor the settings file.
TEST_F(ProgramTest, ASecondCopyEndsBeforeTouchingTheLineOrTheFile)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s)) << log();
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("tenvik.json").c_str(), &before), 0);
    const std::string file = dir.read("tenvik.json");
    const size_t badFrames = board.badFrames();
    const unsigned baud = line.slaveBaud();
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"same file and line", {"-d", line.slavePath(), "-f", dir.file("tenvik.json")}},
        {"same line, other file", {"-d", line.slavePath(), "-f", dir.file("other.json")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-p", std::to_string(testsupport::freeLoopbackPort()), "-e"});
        Program second(args, dir.file("second.log"));
        const std::optional<int> status = second.ended(5s);
        ASSERT_TRUE(status.has_value()) << "still running: " << dir.read("second.log");
        EXPECT_EQ(*status, 1);
        EXPECT_NE(dir.read("second.log").find("is in use by process " + std::to_string(program->pid())),
                  std::string::npos)
            << dir.read("second.log");
    }
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("tenvik.json").c_str(), &after), 0);
    EXPECT_EQ(dir.read("tenvik.json"), file);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.json")));
    EXPECT_EQ(board.badFrames(), badFrames);
    EXPECT_EQ(line.slaveBaud(), baud);
    EXPECT_EQ(program->terminate(), 0);
}

// A line in pieces, each pause past the 300 ms read time-out, is one line:
// a command sent in two parts, and one typed a byte at a time. A line not
// finished within its time is dropped and answered once, and its tail with it.
TEST_F(ProgramTest, ALineInPiecesIsOneLineAndOneOutOfTimeIsRefused)
{
    start();
    LineClient client(tcpPort);
    ASSERT_EQ(client.line(), "Tenvik 1.0.13");
    client.send("getF");
    std::this_thread::sleep_for(600ms);
    client.send("WVer\n");
    EXPECT_EQ(client.reply(), "ok,2.3.1");
    for (const char c : std::string("getFWVer\n")) {
        client.send(std::string(1, c));
        std::this_thread::sleep_for(350ms);
    }
    EXPECT_EQ(client.reply(), "ok,2.3.1");
    client.send("\n");
    client.send("getFWVer\n");
    EXPECT_EQ(client.reply(), "ok,2.3.1"); // the empty line got no reply

    client.send("getF");
    std::this_thread::sleep_for(std::chrono::seconds(LineAssembler::LINE_TIME) + 1s);
    client.send("WVer\ngetFWVer\n");
    EXPECT_EQ(client.reply(), "error,2,Malformed packet received");
    EXPECT_EQ(client.reply(), "ok,2.3.1");
    EXPECT_EQ(occurrences("Request line dropped: not finished within 10 s"), 1u) << log();
}

TEST_F(ProgramTest, TcpSetReopens)
{
    start();
    LineClient client(tcpPort);
    ASSERT_EQ(client.line(), "Tenvik 1.0.13");

    // A "tcp" section restarts the server (the command-line port wins) and
    // closes the client.
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s)); // subscribed
    broker.publish("ulvo/tenvik/config/set", R"({"tcp": {"port": 1999}})");
    EXPECT_EQ(client.line(), "");
    ASSERT_TRUE(waitFor([&] { return occurrences("[TCP::Server] Started") == 2; }, 10s));
    LineClient again(tcpPort);
    EXPECT_EQ(again.line(), "Tenvik 1.0.13");
    EXPECT_TRUE(waitFor([&] { return nlohmann::json::parse(dir.read("tenvik.json"), nullptr, false)["tcp"]["port"] == 1999; }, 20s));
}

// A set of a port another program holds is refused: the old port and its
// client serve on, and the file, the retained config and what listens
// agree; a later set of a free port moves there.
TEST_F(ProgramTest, ATcpPortThatCannotBeHadIsRefusedAndTheOldOneServesOn)
{
    const uint16_t first = tcpPort;
    const uint16_t taken = testsupport::freeLoopbackPort();
    const uint16_t third = testsupport::freeLoopbackPort();
    TCPServer holder;
    holder.listen(taken, "127.0.0.1");
    portOption = ulvo::getDefaultPort();
    start("3", {{"tcp", {{"port", first}}}});
    MqttProbe probe(broker.url(), "tenvik-port-probe");
    probe.subscribe("ulvo/tenvik/#", 1);
    ASSERT_TRUE(probe.waitFor("ulvo/tenvik/config", 10s));
    LineClient client(first);
    ASSERT_EQ(client.line(), "Tenvik 1.0.13");
    const auto setPort = [&](uint16_t port, const std::string& id) {
        probe.clear();
        probe.publish("ulvo/tenvik/config/set/request/" + id, nlohmann::json{{"tcp", {{"port", port}}}}.dump());
        const auto answer = probe.waitFor("ulvo/tenvik/config/set/response/" + id, 20s);
        return answer ? nlohmann::json::parse(answer->payload, nullptr, false) : nlohmann::json();
    };
    const auto filePort = [&] { return nlohmann::json::parse(dir.read("tenvik.json"), nullptr, false)["tcp"]["port"]; };

    const nlohmann::json refused = setPort(taken, "1");
    EXPECT_EQ(refused.value("completed", true), false) << refused.dump();
    EXPECT_NE(refused.dump().find("Address already in use"), std::string::npos) << refused.dump();
    EXPECT_EQ(occurrences("refused, listening on as before"), 1u) << log();
    client.send("getFWVer\n"); // the same client, on the old port
    EXPECT_EQ(client.reply(), "ok,2.3.1");
    EXPECT_TRUE(testsupport::listening(first));
    EXPECT_EQ(filePort(), first);
    probe.clear();
    probe.publish("ulvo/tenvik/config/get", "");
    const auto config = probe.waitFor("ulvo/tenvik/config", 10s);
    ASSERT_TRUE(config);
    EXPECT_EQ(nlohmann::json::parse(config->payload)["tcp"]["port"], first);
    EXPECT_EQ(retained("config")["tcp"]["port"], first);

    const nlohmann::json moved = setPort(third, "2");
    EXPECT_EQ(moved.value("completed", false), true) << moved.dump();
    LineClient there(third);
    EXPECT_EQ(there.line(), "Tenvik 1.0.13");
    there.send("getFWVer\n");
    EXPECT_EQ(there.reply(), "ok,2.3.1");
    EXPECT_FALSE(testsupport::listening(first));
    EXPECT_TRUE(waitFor([&] { return filePort() == third; }, 10s));
    EXPECT_TRUE(waitFor([&] { return retained("config")["tcp"]["port"] == third; }, 10s));
}

// "ota" answers at once; the download runs in the background with progress
// events on "event", and the board holds the image with its checksum.
TEST_F(ProgramTest, OtaCallAnswersAtOnceAndReportsProgress)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    const std::string image = tenviktest::makeImage(dir.file("fw.img"), "--size 12000 --seed 9");
    auto replies = broker.subscribeAsync("ulvo/tenvik/ota/response/#", 1, 10);
    auto progress = broker.subscribeAsync("ulvo/tenvik/event", 4, 30); // 0, 34, 68, 100
    broker.publish("ulvo/tenvik/ota/request/7", nlohmann::json{{"path", image}}.dump());
    const std::string reply = replies.get();
    const std::string events = progress.get();
    EXPECT_EQ(reply, "ulvo/tenvik/ota/response/7 {\"completed\":true}\n");
    std::vector<int> percents;
    std::istringstream lines(events);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line.substr(line.find(' ') + 1));
        EXPECT_EQ(event["name"], "downloadProgress");
        percents.push_back(std::stoi(event["data"].get<std::string>()));
    }
    ASSERT_EQ(percents.size(), 4u) << events;
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    ASSERT_TRUE(waitFor([&] { return board.state().firmware.size() == 1; }, 10s));
    const auto state = board.state();
    const std::vector<uint8_t> bytes = tenviktest::fileBytes(image);
    EXPECT_EQ(state.firmware[0].image, bytes);
    EXPECT_EQ(state.firmware[0].checksum, sim::LpcBoard::imageChecksum(bytes));
}

// A drawing call over the broker: the reply carries the new object's id.
TEST_F(ProgramTest, LcdDrawTextCallOverBroker)
{
    board.withState([](sim::LpcBoard::State& s) { s.nextObjectId = 5; });
    start();
    ASSERT_TRUE(waitFor([&] { return retained("status").is_object(); }, 10s));
    auto replies = broker.subscribeAsync("ulvo/tenvik/lcd/draw/text/response/#", 1, 10);
    broker.publish("ulvo/tenvik/lcd/draw/text/request/3", R"({"text": "Hello", "x": 2})");
    const std::string reply = replies.get();
    EXPECT_EQ(reply, "ulvo/tenvik/lcd/draw/text/response/3 {\"completed\":true,\"data\":{\"objectId\":5}}\n");
    EXPECT_EQ(board.state().texts.back().text, "Hello");
}

// Wrong-type members of the "mqtt" section are reported by key and keep
// their values; a section that is no object is reported and changes nothing.
// A hand-edited broker address with a port that cannot exist gives way to
// the address in force (the default at start), named in the log: the
// impossible port is never tried.
TEST_F(ProgramTest, FileBrokerAddressWithABadPortGivesWayNamed)
{
    for (const char* url : {"127.0.0.1:70000", "127.0.0.1:0", "127.0.0.1:x"}) {
        SCOPED_TRACE(url);
        start("3", {{"mqtt", {{"url", url}}}});
        EXPECT_TRUE(waitFor([&] { return log().find("Connecting to broker:127.0.0.1:1883 ") != std::string::npos; }, 10s))
            << log();
        EXPECT_NE(log().find("url: the port must be a number from 1 to 65535"), std::string::npos) << log();
        EXPECT_EQ(log().find(std::string("Connecting to broker:") + url), std::string::npos) << log();
        program->terminate();
        program.reset();
    }
}

// A log written by -e into a file holds no colour codes; -c asks for them.
// Started with SIGINT ignored (as a background job), SIGINT still stops it.
TEST_F(ProgramTest, ColourCodesOnlyWhenAskedAndSigintEndsItWhenStartedIgnored)
{
    {
        const testsupport::IgnoredSigint ignored;
        start();
    }
    EXPECT_EQ(program->interrupt(), 0) << log();
    EXPECT_NE(log().find("Signal caught: Interrupt [2]"), std::string::npos) << log();
    EXPECT_EQ(log().find("\x1b["), std::string::npos) << log();
    program = std::make_unique<Program>(
        std::vector<std::string>{"-d", line.slavePath(), "-f", dir.file("tenvik.json"), "-p", std::to_string(tcpPort),
                                 "-e", "-c"},
        dir.file("log"));
    ASSERT_TRUE(waitFor([&] { return log().find("Tenvik started") != std::string::npos; }, 20s)) << log();
    EXPECT_NE(log().find("\x1b[39m"), std::string::npos) << log();
    program->terminate();
}

TEST_F(ProgramTest, MqttSectionMembersOfWrongTypeRefuseTheSet)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s));
    ASSERT_TRUE(waitFor([&] { return occurrences("Saving updated config file") == 1; }, 10s));
    const std::string before = dir.read("tenvik.json");
    nlohmann::json config = retained("config");
    config["mqtt"]["keepAliveSec"] = "thirty";
    config["mqtt"]["log"]["payload"] = 1;
    broker.publish("ulvo/tenvik/config/set", config.dump());
    ASSERT_TRUE(waitFor([&] { return occurrences("Refused: mqtt/keepAliveSec: expected a whole number") == 1; }, 10s))
        << log();
    broker.publish("ulvo/tenvik/config/set", R"({"mqtt": 5})");
    ASSERT_TRUE(waitFor([&] { return occurrences("Refused: mqtt: expected an object of settings") == 1; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(occurrences("Saving updated config file"), 1u);  // the start only
    EXPECT_EQ(occurrences("Difference in mqtt config detected"), 1u);
    EXPECT_EQ(dir.read("tenvik.json"), before);
}

// Each bad value of the tcp, device and mqtt sections, a base the broker
// would refuse and a login that cannot log in refuse the whole set by name:
// the file stays as it was, nothing of a mixed set applies, and config/get
// and status/get are still answered after each.
TEST_F(ProgramTest, BadValuesOfEverySectionRefuseTheWholeSetAndTheServiceGoesOn)
{
    start();
    ASSERT_TRUE(waitFor([&] { return occurrences("Saving updated config file") == 1; }, 10s));
    MqttProbe probe(broker.url(), "tenvik-probe");
    probe.subscribe("ulvo/tenvik/#", 1);
    ASSERT_TRUE(probe.waitFor("ulvo/tenvik/config", 10s));
    const std::string before = dir.read("tenvik.json");
    const std::string url = "127.0.0.1:" + std::to_string(broker.port());
    const auto mqtt = [&](const std::string& members) {
        return R"({"mqtt":{"url":")" + url + R"(",)" + members + "}}";
    };
    const std::string deep = testsupport::nestedObjects(200);
    std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"tcp":{"port":0}})", "tcp/port"},
        {R"({"tcp":{"port":70000}})", "tcp/port"},
        {R"({"tcp":{"port":"x"}})", "tcp/port"},
        {R"({"tcp":{"address":5}})", "tcp/address"},
        {R"({"tcp":{"port":1999,"address":5}})", "tcp/address"},
        {R"({"tcp":{"backlog":3}})", "tcp/backlog"},
        {R"({"device":{"statusPeriod":-1}})", "device/statusPeriod"},
        {R"({"device":{"statusPeriod":4294967296}})", "device/statusPeriod"},
        {R"({"device":{"statusPeriod":"x"}})", "device/statusPeriod"},
        {R"({"device":{"display":{"brightness":256}}})", "device/display/brightness"},
        {R"({"device":{"power":{"printer":"on"}}})", "device/power/printer"},
        {R"({"device":{"power":{"toaster":true}}})", "device/power/toaster"},
        {R"({"device":{"gpio":{"1":{"mode":"bogus"}}}})", "device/gpio/1/mode"},
        {R"({"device":{"serial":{"0":{"protocol":"rs999"}}}})", "device/serial/0/protocol"},
        {R"({"device":{"statusPeriod":1000,"x":)" + deep + "}}", "nested deeper than"},
        {mqtt(R"("base":"ulvo/tenvik","password":"pw")"), "mqtt/password"},
        {mqtt(R"("base":"ulvo/tenvik","username":"svc","password":"secret","url":"tcp://svc:secret@127.0.0.1:1")"),
         "mqtt/url"},
        {R"({"mqtt":{"base":"ulvo/tenvik","url":""}})", "mqtt/url"},
        {R"({"mqtt":{"base":"ulvo/tenvik","url":"127.0.0.1:0"}})", "mqtt/url"},
        {R"({"mqtt":{"base":"ulvo/tenvik","url":"127.0.0.1:70000"}})", "mqtt/url"},
        {R"({"mqtt":{"base":"ulvo/tenvik","url":"127.0.0.1:x"}})", "mqtt/url"},
        {R"({"mqtt":{"base":"ulvo/tenvik","url":"tcp://[::1"}})", "mqtt/url"},
        {R"({"tcp":{"address":"999.0.0.1"}})", "tcp/address"},
    };
    for (const std::string& topic : testsupport::refusedTopicsJson())
        cases.emplace_back(mqtt(R"("base":)" + topic), "mqtt/base");
    for (const auto& [payload, key] : cases) {
        const std::string shown = payload.substr(0, 100);
        probe.clear();
        probe.publish("ulvo/tenvik/config/set", payload);
        const auto error = probe.waitFor("ulvo/tenvik/error", 5s);
        ASSERT_TRUE(error) << shown;
        EXPECT_NE(error->payload.find(key), std::string::npos) << shown << ": " << error->payload;
        EXPECT_EQ(dir.read("tenvik.json"), before) << shown;
        probe.publish("ulvo/tenvik/config/get", "");
        ASSERT_TRUE(probe.waitFor("ulvo/tenvik/config", 20s)) << "config/get unanswered after " << shown;
        probe.publish("ulvo/tenvik/status/get", "");
        ASSERT_TRUE(probe.waitFor("ulvo/tenvik/status", 20s)) << "status/get unanswered after " << shown;
    }
    EXPECT_EQ(occurrences("Saving updated config file"), 1u);  // the start only
    EXPECT_EQ(retained("config")["tcp"]["port"], 1414);
}

// The retained config follows every set, whichever node or form it came
// by: a client that subscribes afterwards sees the settings in force.
TEST_F(ProgramTest, TheRetainedConfigFollowsEverySet)
{
    start();
    const auto brightness = [&] {
        const nlohmann::json config = retained("config");
        return config.is_object() ? config["device"]["display"]["brightness"] : nlohmann::json();
    };
    ASSERT_TRUE(waitFor([&] { return brightness() == 100; }, 10s)) << retained("config").dump() << log();
    const struct {
        const char* topic;
        const char* payload;
        int brightness;
    } sets[] = {
        {"config/set", R"({"device":{"display":{"brightness":37}}})", 37},
        {"config/device/display/brightness/set", "55", 55},
        {"config/set/request/7", R"({"device":{"display":{"brightness":61}}})", 61},
        {"config/device/display/set/request/8", R"({"brightness":44})", 44},
        {"set", R"({"config":{"device":{"display":{"brightness":23}}}})", 23},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.topic);
        broker.publish(std::string("ulvo/tenvik/") + set.topic, set.payload);
        EXPECT_TRUE(waitFor([&] { return brightness() == set.brightness; }, 10s))
            << retained("config").dump() << log();
        EXPECT_EQ(nlohmann::json::parse(dir.read("tenvik.json"))["device"]["display"]["brightness"],
                  set.brightness);
    }
}

// A set naming what the service does not have, at any depth (a section,
// a block at the wrong depth, a node of the tree, a read-only node), is
// refused naming it, in either form, and changes nothing: neither the file,
// nor the settings in force, nor the board.
TEST_F(ProgramTest, SetsNamingWhatTheServiceLacksAreRefusedByNameAndChangeNothing)
{
    start();
    ASSERT_TRUE(waitFor([&] { return retained("config").is_object(); }, 10s)) << log();
    ASSERT_TRUE(waitFor([&] { return occurrences("Saving updated config file") == 1; }, 10s));
    MqttProbe probe(broker.url(), "tenvik-probe");
    probe.subscribe("ulvo/tenvik/#", 1);
    const auto read = [&](const std::string& node) {
        probe.clear();
        probe.publish("ulvo/tenvik/" + node + "/get", "");
        const auto answer = probe.waitFor("ulvo/tenvik/" + node, 10s);
        return answer ? nlohmann::json::parse(answer->payload, nullptr, false) : nlohmann::json();
    };
    const std::string file = dir.read("tenvik.json");
    const nlohmann::json config = read("config");
    const nlohmann::json display = read("display");
    ASSERT_TRUE(config.is_object() && display.is_object()) << log();
    const struct {
        const char* command;
        const char* payload;
        const char* named;
    } cases[] = {
        {"config/set", R"({"nosuchblock":{"a":1}})", "nosuchblock: unknown setting"},
        {"config/set", R"({"display":{"brightness":3}})", "display: unknown setting"},
        {"config/set", R"({"tcp":{"port":1999},"nosuchblock":{}})", "nosuchblock: unknown setting"},
        {"config/set", R"({"device":{"nosuchkey":1}})", "device/nosuchkey: unknown setting"},
        {"config/set", R"({"device":{"display":{"brightness":3,"x":1}}})", "device/display/x: unknown setting"},
        {"config/set", "[1]", "(document): expected an object"},
        {"config/set", "null", "(document): expected an object"},
        {"config/set", R"("A")", "(document): expected an object"},
        {"config/set", "5", "(document): expected an object"},
        {"display/set", R"(["A"])", R"("display":"MalformedRequest")"},
        {"display/set", "null", R"("display":"MalformedRequest")"},
        {"display/set", "5", R"("display":"MalformedRequest")"},
        {"config/device/set", R"({"display":{"nosuch":1}})", "device/display/nosuch: unknown setting"},
        {"set", R"({"nosuchblock":{"a":1}})", R"("nosuchblock":"unknown member")"},
        {"set", R"({"brightness":3})", R"("brightness":"unknown member")"},
        {"set", R"({"display":{"brightness":3},"status":{"service":false}})", R"("status/service":"read-only")"},
        {"set", R"({"display":{"brightness":3},"info":5})", R"("info":"expected an object of members")"},
        {"set", R"({"config":{"nosuchblock":{"a":1}}})", "nosuchblock: unknown setting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        const std::string topic = std::string("ulvo/tenvik/") + c.command;
        probe.clear();
        probe.publish(topic, c.payload);
        const auto error = probe.waitFor("ulvo/tenvik/error", 10s);
        ASSERT_TRUE(error) << log();
        EXPECT_NE(error->payload.find(c.named), std::string::npos) << error->payload;
        probe.publish(topic + "/request/9", c.payload);
        const auto answer = probe.waitFor(topic + "/response/9", 10s);
        ASSERT_TRUE(answer) << log();
        const nlohmann::json reply = nlohmann::json::parse(answer->payload, nullptr, false);
        EXPECT_EQ(reply["completed"], false) << answer->payload;
        EXPECT_NE(reply["error"].dump().find(c.named), std::string::npos) << answer->payload;
        EXPECT_EQ(dir.read("tenvik.json"), file);
        EXPECT_EQ(read("config"), config);
        EXPECT_EQ(read("display"), display);
    }
    EXPECT_EQ(occurrences("Saving updated config file"), 1u);  // the start only
    EXPECT_EQ(retained("config"), config);
}

// Whether a TCP connection to host:port is accepted (loopback addresses only).
bool accepts(const char* host, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host, &addr.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The command-line port 1414 yields to the file's port; any other wins over
// it. -g listens on every address (127.0.0.2 reaches it), else only the
// file's address. The device may be given without -d.
TEST_F(ProgramTest, PortRulesGlobalFlagAndPositionalDevice)
{
    const uint16_t filePort = testsupport::freeLoopbackPort();
    const auto run = [&](const std::string& commandPort, bool global) {
        dir.write("tenvik.json",
                  nlohmann::json{{"mqtt", {{"url", "127.0.0.1:" + std::to_string(broker.port())}, {"base", "ulvo/tenvik"}}},
                                 {"tcp", {{"port", filePort}}}}
                      .dump());
        std::vector<std::string> args = {line.slavePath(), "-f", dir.file("tenvik.json"), "-p", commandPort, "-e", "--verbose", "3"};
        if (global)
            args.push_back("-g");
        program = std::make_unique<Program>(args, dir.file("log"));
        ASSERT_TRUE(waitFor([&] { return log().find("[TCP::Server] Started") != std::string::npos; }, 20s)) << log();
    };
    run("1414", true);
    EXPECT_TRUE(accepts("127.0.0.1", filePort));
    EXPECT_TRUE(accepts("127.0.0.2", filePort));
    EXPECT_EQ(program->terminate(), 0);

    run(std::to_string(tcpPort), false);
    EXPECT_TRUE(accepts("127.0.0.1", tcpPort));
    EXPECT_FALSE(accepts("127.0.0.2", tcpPort));
    EXPECT_FALSE(accepts("127.0.0.1", filePort));
    EXPECT_EQ(program->terminate(), 0);
}

TEST(TokenizeTest, EscapesCommasAndBackslashes)
{
    using S = ulvo::Board::TCP::Service;
    EXPECT_EQ(S::tokenize("setParameter,name,a\\,b"), (S::Tokens{"setParameter", "name", "a,b"}));
    EXPECT_EQ(S::tokenize("a,,b"), (S::Tokens{"a", "", "b"}));
    EXPECT_EQ(S::tokenize("cmd,"), (S::Tokens{"cmd", ""}));
    EXPECT_EQ(S::tokenize("x\\\\y"), (S::Tokens{"x\\y"}));
    EXPECT_EQ(S::tokenize(",getPoleID"), (S::Tokens{"getPoleID"}));
    EXPECT_EQ(S::tokenize("abc\\"), (S::Tokens{"abc"}));
    EXPECT_TRUE(S::tokenize("\\").empty());
}

TEST(ProgramOptions, BadOptionAndNoBoard)
{
    testsupport::TempDir dir;
    int status = -1;
    testsupport::runCommand(std::string(TENVIK_PROGRAM) + " --nosuch 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    // -V prints the version alone (also after other options), not the help.
    for (const char* arguments : {" -V", " -vvv --verbose 3 -e -g --version"}) {
        const std::string version = testsupport::runCommand(std::string(TENVIK_PROGRAM) + arguments, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(version.rfind("LPC Tenvik v1.0.13 (", 0), 0u) << version;
        EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 1) << version;
    }
    const std::string out = testsupport::runCommand(std::string(TENVIK_PROGRAM) + " -e -d " + dir.file("none") + " -f " +
                                                        dir.file("t.json") + " 2>&1",
                                                    &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Could not open device " + dir.file("none") + " ."), std::string::npos) << out;
}

// Help, version and refused arguments end the program before it starts:
// the text, the stream and the exit status.
TEST(ProgramOptions, HelpAndRefusedArguments)
{
    struct Case {
        const char* arguments;
        int status;
        std::vector<std::string> out;  // on stdout
        std::string err;               // all of stderr
    };
    const std::string more = "Run with --help for more information.\n";
    const Case cases[] = {
        {"--help", 0,
         {"LPC Tenvik v1.0.13 (", "[OPTIONS] [device]", "device TEXT                 Device. Default is '/dev/lpc'.",
          "-f,--conf TEXT              Configuration file. Default is './tenvik.json'.",
          "-p,--port UINT:UINT in [1 - 65535]", "Listen on this port. Default is '1414'.",
          "--verbose INT:INT in [0 - 3]",
          "-g,--global                 Listen on any address, not just localhost."},
         ""},
        {"-p 99999", 105, {}, "--port: Value 99999 not in range 1 to 65535\n" + more},
        {"-p 0", 105, {}, "--port: Value 0 not in range 1 to 65535\n" + more},
        {"-p x", 104, {}, "Could not convert: --port = x\n" + more},
        {"--port", 114, {}, "--port: 1 required UINT:UINT in [1 - 65535] missing\n" + more},
        {"-p abc", 104, {}, "Could not convert: --port = abc\n" + more},
        {"-p -1", 105, {}, "--port: Value -1 not in range 1 to 65535\n" + more},
        {"-p 99999999999", 105, {}, "--port: Value 99999999999 not in range 1 to 65535\n" + more},
        {"--verbose x", 104, {}, "Could not convert: --verbose = x\n" + more},
        {"--verbose 9", 105, {}, "--verbose: Value 9 not in range 0 to 3\n" + more},
        {"--verbose 4", 105, {}, "--verbose: Value 4 not in range 0 to 3\n" + more},
        {"--verbose -1", 105, {}, "--verbose: Value -1 not in range 0 to 3\n" + more},
        {"-f a -f b", 114, {}, "--conf: At Most 1 required but received 2\n" + more},
        {"dev1 dev2", 109, {}, "The following argument was not expected: dev2\n" + more},
        {"--nosuch -V", 109, {}, "The following argument was not expected: --nosuch\n" + more},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        int status = -1;
        const std::string out = testsupport::runCommand(
            std::string(TENVIK_PROGRAM) + " " + c.arguments + " 2>" + dir.file("err"), &status);
        EXPECT_EQ(status, c.status) << c.arguments;
        for (const std::string& text : c.out)
            EXPECT_NE(out.find(text), std::string::npos) << c.arguments << ": " << text << "\n" << out;
        if (c.out.empty()) {
            EXPECT_EQ(out, "") << c.arguments;
        }
        std::ifstream errFile(dir.file("err"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(errFile), {}), c.err) << c.arguments;
    }
}

// The log level: -v counted up to 3, else --verbose, else 2; the device may
// be given without -d.
TEST(ProgramOptions, VerbosityAndPositionalDevice)
{
    testsupport::TempDir dir;
    struct Case {
        const char* options;
        const char* level;
    };
    const Case cases[] = {
        {"", "Log level is 2."},           {"-v", "Log level is 1."},
        {"-v -v -v -v", "Log level is 3."}, {"-vvv", "Log level is 3."},
        {"--verbose 0", "Log level is 0."}, {"--verbose 0 -v -v", "Log level is 2."},
    };
    // Each run ends after the board search: run them side by side, each on a
    // settings file of its own (one copy per file).
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [&dir, options = std::string(c.options), n = runs.size()] {
            int status = -1;
            const std::string file = dir.file("t" + std::to_string(n) + ".json");
            const std::string out = testsupport::runCommand(
                std::string(TENVIK_PROGRAM) + " -e " + options + " " + dir.file("dev") + " -f " + file + " 2>&1",
                &status);
            return std::make_pair(status, out);
        }));
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [status, out] = runs[i].get();
        EXPECT_EQ(status, 1) << cases[i].options;
        EXPECT_NE(out.find(cases[i].level), std::string::npos) << cases[i].options << ": " << out;
        EXPECT_NE(out.find("Could not open device " + dir.file("dev") + " ."), std::string::npos) << out;
    }
}

// Asks for the status until it is answered.
// Sends a set of the mqtt section until it is answered (the program may
// still be subscribing): the answer, or none after ten seconds.
std::optional<ProbeMessage> setMqtt(MqttProbe& probe, const std::string& url, const std::string& base, int id)
{
    const std::string request = "ulvo/tenvik/config/set/request/" + std::to_string(id);
    const std::string response = "ulvo/tenvik/config/set/response/" + std::to_string(id);
    std::optional<ProbeMessage> answer;
    for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
        probe.publish(request, nlohmann::json{{"mqtt", {{"url", url}, {"base", base}}}}.dump(), 1);
        answer = probe.waitFor(response, 500ms);
    }
    return answer;
}

bool answersStatus(MqttProbe& probe)
{
    for (int attempt = 0; attempt < 40; ++attempt) {
        probe.publish("ulvo/tenvik/status/get", "", 1);
        if (const auto status = probe.waitFor("ulvo/tenvik/status", 500ms); status && !isGoneStatus(status->payload))
            return true;
    }
    return false;
}

// A set of the mqtt section whose broker cannot be reached is answered,
// saved, tried, and undone within the bound: the service answers again on
// its broker and base, says why on its error topic, and its file holds the
// settings that connected, so the next start reaches the broker too.
TEST_F(ProgramTest, AMoveToABrokerItCannotReachIsUndoneAlsoForTheNextStart)
{
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const struct {
        const char* name;
        nlohmann::json mqtt;
    } cases[] = {
        // Members left out take their defaults: 127.0.0.1:1883, no login.
        {"the address left out", {{"base", "ulvo/tenvik"}}},
        {"an address where no broker listens",
         {{"url", nowhere}, {"base", "ulvo/tenvik"}, {"username", "svc"}, {"password", "secret"}}},
        {"a new base there", {{"url", nowhere}, {"base", "ulvo/elsewhere"}}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.mqtt.contains("url") && testsupport::listening(1883)) {
            ADD_FAILURE() << "a broker listens on 127.0.0.1:1883: this case cannot be shown here";
            continue;
        }
        MqttProbe probe(broker.url(), "move-probe-" + std::to_string(id));
        probe.subscribe("ulvo/#", 1);
        start("2");
        ASSERT_TRUE(answersStatus(probe)) << log();
        const nlohmann::json before = nlohmann::json::parse(dir.read("tenvik.json"))["mqtt"];

        // Sent again until answered: its subscription may come after the status's.
        const std::string request = "ulvo/tenvik/config/set/request/" + std::to_string(++id);
        std::optional<ProbeMessage> answer;
        for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
            probe.publish(request, nlohmann::json{{"mqtt", c.mqtt}}.dump(), 1);
            answer = probe.waitFor("ulvo/tenvik/config/set/response/" + std::to_string(id), 500ms);
        }
        ASSERT_TRUE(answer) << log();
        EXPECT_EQ(nlohmann::json::parse(answer->payload).value("completed", false), true) << answer->payload;

        const auto undone = probe.waitFor("ulvo/tenvik/error", ulvo::Config::MqttAdaptor::RestartLatest + 30s);
        ASSERT_TRUE(undone) << log();
        EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
        EXPECT_EQ(undone->payload.find("secret"), std::string::npos) << undone->payload;
        EXPECT_TRUE(answersStatus(probe)) << log();
        EXPECT_NE(log().find("the broker settings are back to"), std::string::npos) << log();
        const nlohmann::json after = nlohmann::json::parse(dir.read("tenvik.json"))["mqtt"];
        for (const char* key : {"url", "username", "password", "base"})
            EXPECT_EQ(after[key], before[key]) << key;

        // The next start reads the settings that connected.
        ASSERT_EQ(program->terminate(), 0);
        probe.clear();
        program = std::make_unique<Program>(
            std::vector<std::string>{"-d", line.slavePath(), "-f", dir.file("tenvik.json"), "-p",
                                     std::to_string(portOption), "-e", "--verbose", "2"},
            dir.file("log"));
        EXPECT_TRUE(answersStatus(probe)) << log();
        ASSERT_EQ(program->terminate(), 0);
    }
}

// A set that moves the service to a second working broker and base is
// answered on the broker and base it came on, and the service stays there.
TEST_F(ProgramTest, AMoveToASecondBrokerIsAnsweredAndKept)
{
    testsupport::Mosquitto other;
    MqttProbe probe(broker.url(), "move-probe");
    probe.subscribe("ulvo/#", 1);
    MqttProbe there(other.url(), "move-there");
    there.subscribe("ulvo/#", 1);
    start("2");
    ASSERT_TRUE(answersStatus(probe)) << log();

    const std::optional<ProbeMessage> answer =
        setMqtt(probe, "127.0.0.1:" + std::to_string(other.port()), "ulvo/tenvik", 7);
    ASSERT_TRUE(answer) << log();
    EXPECT_EQ(nlohmann::json::parse(answer->payload).value("completed", false), true) << answer->payload;
    ASSERT_TRUE(waitFor([&] { return answersStatus(there); }, 30s)) << log();
    // The broker left says the service is gone there.
    std::string left;
    EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/tenvik/status", false, 10s, &left)) << left;
    // Well past the bound it is still there, and nothing was undone.
    std::this_thread::sleep_for(testsupport::scaled(ulvo::Config::MqttAdaptor::MoveBound * 2));
    EXPECT_TRUE(answersStatus(there)) << log();
    EXPECT_TRUE(there.quietOn("ulvo/tenvik/error", 100ms));
    EXPECT_EQ(nlohmann::json::parse(dir.read("tenvik.json"))["mqtt"]["url"],
              "127.0.0.1:" + std::to_string(other.port()));
}

// A move to another base on the same broker leaves the base it leaves saying
// the service is gone there, as a move to another broker does.
TEST_F(ProgramTest, AMoveToAnotherBaseLeavesTheBaseLeftSayingServiceFalse)
{
    MqttProbe probe(broker.url(), "base-probe");
    probe.subscribe("ulvo/#", 1);
    start("2");
    ASSERT_TRUE(answersStatus(probe)) << log();

    const std::optional<ProbeMessage> answer =
        setMqtt(probe, "127.0.0.1:" + std::to_string(broker.port()), "ulvo/elsewhere", 8);
    ASSERT_TRUE(answer) << log();
    ASSERT_TRUE(waitFor(
        [&] {
            probe.publish("ulvo/elsewhere/status/get", "", 1);
            return probe.waitFor("ulvo/elsewhere/status", 500ms).has_value();
        },
        30s))
        << log();
    std::string left;
    EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/tenvik/status", false, 10s, &left)) << left;
}

// A FIFO that nothing writes to, in place of the kept broker file or of the
// settings file, is refused naming it (opening it to read would wait for
// good): the program goes on as without that file, answers, and SIGTERM ends
// it.
TEST_F(ProgramTest, AFifoAsTheKeptOrTheSettingsFileIsRefusedAndTheProgramRuns)
{
    const std::string kept = dir.file("tenvik.json") + ".broker";
    ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
    MqttProbe probe(broker.url(), "fifo-probe");
    probe.subscribe("ulvo/#", 1);
    start();
    EXPECT_TRUE(answersStatus(probe)) << log();
    EXPECT_NE(log().find("'" + kept + "' is not a regular file"), std::string::npos) << log();
    EXPECT_EQ(program->interrupt(SIGTERM), 0);

    const std::string settings = dir.file("fifo.json");
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
    program = std::make_unique<Program>(std::vector<std::string>{"-d", line.slavePath(), "-f", settings, "-p",
                                                                 std::to_string(tcpPort), "-e", "--verbose", "3"},
                                        dir.file("log"));
    EXPECT_TRUE(waitFor([&] { return log().find("[TCP::Server] Started") != std::string::npos; }, 20s)) << log();
    EXPECT_NE(log().find("'" + settings + "' is not a regular file"), std::string::npos) << log();
    EXPECT_EQ(program->interrupt(SIGTERM), 0);
}

// The settings that connected are kept beside the settings file: a program
// killed while a move is on trial, its file holding the move, answers again
// on the broker that connected within the bound after its next start, says
// so naming the start, and leaves the file as it was for the start after.
TEST_F(ProgramTest, AProgramKilledDuringAMoveComesBackOnTheKeptBroker)
{
    MqttProbe probe(broker.url(), "kill-probe");
    probe.subscribe("ulvo/#", 1);
    start("2");
    ASSERT_TRUE(answersStatus(probe)) << log();
    const std::string kept = dir.file("tenvik.json") + ".broker";
    EXPECT_TRUE(waitFor([&] { return std::ifstream(kept).good(); }, 10s)) << log();
    struct stat status {};
    EXPECT_EQ(stat(kept.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the kept settings hold the password";

    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const std::optional<ProbeMessage> answer = setMqtt(probe, nowhere, "ulvo/tenvik", 1);
    ASSERT_TRUE(answer) << log();
    ASSERT_EQ(nlohmann::json::parse(dir.read("tenvik.json"))["mqtt"]["url"], nowhere);
    program.reset();  // SIGKILL: no undo, the file keeps the move

    probe.clear();
    program = std::make_unique<Program>(std::vector<std::string>{"-d", line.slavePath(), "-f", dir.file("tenvik.json"),
                                                                 "-p", std::to_string(tcpPort), "-e", "--verbose", "2"},
                                        dir.file("log"));
    EXPECT_TRUE(answersStatusWithin(probe, "ulvo/tenvik", ulvo::Config::MqttAdaptor::MoveBound + 15s)) << log();
    const auto said = probe.waitFor("ulvo/tenvik/error", 10s);
    ASSERT_TRUE(said) << log();
    EXPECT_NE(said->payload.find("No connection to the broker"), std::string::npos) << said->payload;
    EXPECT_NE(said->payload.find("start"), std::string::npos) << said->payload;
    EXPECT_EQ(said->payload.find("config/set"), std::string::npos) << said->payload;
    EXPECT_EQ(nlohmann::json::parse(dir.read("tenvik.json"))["mqtt"]["url"], nowhere);
}

// A hand-edited broker in the file that is not up gives way to the kept one,
// in force only; a later set of another key is answered there and leaves
// the operator's edit in the file, with the new value.
TEST_F(ProgramTest, AfterAFallbackAtStartASetOfAnotherKeyKeepsTheEditedBrokerInTheFile)
{
    MqttProbe probe(broker.url(), "fallback-probe");
    probe.subscribe("ulvo/#", 1);
    start("2");
    ASSERT_TRUE(answersStatus(probe)) << log();
    EXPECT_TRUE(waitFor([&] { return std::ifstream(dir.file("tenvik.json") + ".broker").good(); }, 10s)) << log();
    program.reset();

    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    nlohmann::json edited = nlohmann::json::parse(dir.read("tenvik.json"));
    edited["mqtt"]["url"] = nowhere;
    dir.write("tenvik.json", edited.dump(4));
    probe.clear();
    program = std::make_unique<Program>(std::vector<std::string>{"-d", line.slavePath(), "-f", dir.file("tenvik.json"),
                                                                 "-p", std::to_string(tcpPort), "-e", "--verbose", "2"},
                                        dir.file("log"));
    ASSERT_TRUE(answersStatusWithin(probe, "ulvo/tenvik", ulvo::Config::MqttAdaptor::MoveBound + 15s)) << log();

    const uint16_t port = testsupport::freeLoopbackPort();
    std::optional<ProbeMessage> answer;
    for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
        probe.publish("ulvo/tenvik/config/set/request/7", nlohmann::json{{"tcp", {{"port", port}}}}.dump(), 1);
        answer = probe.waitFor("ulvo/tenvik/config/set/response/7", 500ms);
    }
    ASSERT_TRUE(answer) << log();
    EXPECT_EQ(nlohmann::json::parse(answer->payload, nullptr, false).value("completed", false), true) << answer->payload;
    const nlohmann::json file = nlohmann::json::parse(dir.read("tenvik.json"), nullptr, false);
    EXPECT_EQ(file["tcp"].value("port", 0), port) << file;
    EXPECT_EQ(file["mqtt"].value("url", ""), nowhere) << file;
    EXPECT_TRUE(answersStatus(probe)) << log();
}

// The bound covers two whole attempts to the new address, the connect
// time-out included: a broker that is merely late is kept. Each case is a
// program of its own on a board of its own, all at once; the move's
// restart comes once the broker was quiet for the settle time after the
// set, and the late brokers start that long plus the case's delay after it.
TEST(ProgramMoveTest, ABrokerThatIsMerelyLateIsKept)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds late;
        bool answersLate;  // listens from the start but answers nothing until then
    };
    const Case cases[] = {
        {"starts 3 s after the restart", 3000ms, false},
        {"starts 4 s after the restart", 4000ms, false},
        {"starts 4.5 s after the restart", 4500ms, false},
        {"starts 5 s after the restart", 5000ms, false},
        {"starts 6 s after the restart", 6000ms, false},
        {"answers 6 s after the restart: the first attempt takes the connect time-out", 6000ms, true},
    };
    testsupport::ToolStubs stubs;
    testsupport::Mosquitto home;
    MqttProbe probe(home.url(), "late-probe");
    probe.subscribe("ulvo/#", 1);
    struct Instance {
        testsupport::PtyPair line;
        sim::LpcBoard board{line};
        testsupport::TempDir dir;
        testsupport::Mosquitto late;
        std::string base;
        std::unique_ptr<Program> program;
    };
    std::vector<std::unique_ptr<Instance>> running;
    while (running.size() < std::size(cases)) {
        auto i = std::make_unique<Instance>();
        i->base = "ulvo/late" + std::to_string(running.size());
        i->dir.write("tenvik.json",
                     nlohmann::json{{"mqtt", {{"url", "127.0.0.1:" + std::to_string(home.port())}, {"base", i->base}}}}
                         .dump());
        i->program = std::make_unique<Program>(
            std::vector<std::string>{"-d", i->line.slavePath(), "-f", i->dir.file("tenvik.json"), "-p",
                                     std::to_string(testsupport::freeLoopbackPort()), "-e", "--verbose", "2"},
            i->dir.file("log"));
        running.push_back(std::move(i));
    }
    for (const auto& i : running)
        ASSERT_TRUE(answersStatusWithin(probe, i->base, 30s)) << i->dir.read("log");
    // Only now: no port handed out above is a late broker's.
    for (size_t n = 0; n < running.size(); ++n) {
        if (cases[n].answersLate)
            running[n]->late.hold();
        else
            running[n]->late.stop();
    }
    const auto set = std::chrono::steady_clock::now();
    for (const auto& i : running)
        probe.publish(i->base + "/config/set/request/move",
                      nlohmann::json{{"mqtt", {{"url", "127.0.0.1:" + std::to_string(i->late.port())}, {"base", i->base}}}}
                          .dump(),
                      1);
    for (const auto& i : running)
        ASSERT_TRUE(probe.waitFor(i->base + "/config/set/response/move", 10s)) << i->dir.read("log");
    std::vector<size_t> order(running.size());
    for (size_t n = 0; n < order.size(); ++n)
        order[n] = n;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cases[a].late < cases[b].late; });
    const auto restart = set + ulvo::Config::MqttAdaptor::RestartSettle;
    for (size_t n : order) {
        std::this_thread::sleep_until(restart + cases[n].late);
        if (cases[n].answersLate)
            running[n]->late.resume();
        else
            running[n]->late.start();
    }
    // Well past the bound from the restart, each is still on its late broker.
    std::this_thread::sleep_until(restart + ulvo::Config::MqttAdaptor::MoveBound + 2s);
    for (size_t n = 0; n < running.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        const Instance& i = *running[n];
        MqttProbe there(i.late.url(), "late-there" + std::to_string(n));
        there.subscribe("ulvo/#", 1);
        EXPECT_TRUE(answersStatusWithin(there, i.base, 10s)) << i.dir.read("log");
        EXPECT_EQ(nlohmann::json::parse(i.dir.read("tenvik.json"))["mqtt"]["url"],
                  "127.0.0.1:" + std::to_string(i.late.port()));
    }
    EXPECT_TRUE(probe.quietOn("ulvo/+/error", 100ms)) << "a late broker was given up";
}

} // namespace
