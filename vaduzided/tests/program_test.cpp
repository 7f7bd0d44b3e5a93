// The vaduzided program in the private mount namespace of
// tests/support/system/sandbox, against a private broker.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FreePort.h"
#include "MQTTOutbox.h"
#include "Mosquitto.h"
#include "RetainedStatus.h"
#include "RunningCopy.h"
#include "TempDir.h"
#include "TimeFactor.h"
#include "WaitFor.h"
#include "mqtt_probe.h"

extern char** environ;

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kProgramBase = "ulvo/vaduzided";

// One run of the program in the sandbox; output in the run folder.
class Program {
public:
    Program(const testsupport::TempDir& dir, std::vector<std::string> options) : m_dir(dir)
    {
        std::vector<std::string> argv = {std::string(STUB_DIR) + "/sandbox", dir.file("state"), "--", VADUZIDED_BIN};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("output.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void signal(int number) { kill(m_pid, number); }
    // Exit status, or -signal when killed; waits up to 30 s.
    int wait()
    {
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1000;
    }
    std::string output() const { return m_dir.read("output.log"); }

private:
    const testsupport::TempDir& m_dir;
    pid_t m_pid = -1;
};

class InspectorProgram : public testing::Test {
protected:
    explicit InspectorProgram(testsupport::Mosquitto::Options brokerOptions = {}) : broker(std::move(brokerOptions)) {}
    void SetUp() override
    {
        dir.write("vaduzided.json", json{{"mqtt", {{"url", broker.url()}}}}.dump());
        probe.subscribe(kProgramBase + "/status");
    }
    std::vector<std::string> options(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> all = {"-f", dir.file("vaduzided.json"), "-e"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::string changed(const std::string& path) const { return dir.read("state/etc.upper" + path); }

    testsupport::TempDir dir;
    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url()};
};

// On a broker that takes no packet past 3000 bytes.
class InspectorSizeLimit : public InspectorProgram {
protected:
    InspectorSizeLimit() : InspectorProgram(testsupport::Mosquitto::packetsUpTo(3000)) {}
    // Connections the broker logged of the program.
    std::size_t connections() const
    {
        const std::string log = broker.log();
        std::size_t count = 0;
        for (auto at = log.find(" as vaduzided_"); at != std::string::npos; at = log.find(" as vaduzided_", at + 1))
            ++count;
        return count;
    }
};

} // namespace

TEST_F(InspectorProgram, TermSignalEndsWithStatusFalseAndExitZero)
{
    Program program(dir, options({"-v", "-v", "-v", "-v"}));
    const auto up = probe.waitFor(kProgramBase + "/status", 30s);
    ASSERT_TRUE(up) << program.output();
    EXPECT_EQ(up->payload, R"({"service":true})");
    program.signal(SIGTERM);
    const auto down = probe.waitFor(kProgramBase + "/status", 15s);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->payload, R"({"service":false})");
    EXPECT_EQ(program.wait(), 0);
    const std::string output = program.output();
    EXPECT_NE(output.find("Log level is 3."), std::string::npos);
    EXPECT_NE(output.find("Signal caught: Terminated [15]"), std::string::npos);

    // The start-up settings landed in the private /etc, the tools were stand-ins.
    const std::string conf = changed("/systemd/journald.conf");
    for (const char* line : {"\nSystemMaxFileSize=5M\n", "\nForwardToSyslog=no\n", "\nSystemMaxUse=350M\n",
                             "\nMaxLevelStore=7\n", "\nMaxLevelSyslog=7\n"})
        EXPECT_NE(conf.find(line), std::string::npos) << line;
    EXPECT_EQ(changed("/rsyslog.d/redirect.conf"), "");
    EXPECT_EQ(dir.read("state/calls.log"),
              "journalctl\t--flush\t--rotate\njournalctl\t--vacuum-size=345M\n"
              "systemctl\trestart\tsystemd-journald\nsystemctl\trestart\trsyslog\n");
}

TEST_F(InspectorProgram, ASecondCopyEndsAtOnceAndLeavesTheFileAlone)
{
    const testsupport::RunningCopy first(dir.file("vaduzided.json"));
    Program program(dir, options());
    const int status = program.wait();
    first.expectRefused(status, program.output());
    EXPECT_EQ(dir.read("state/calls.log"), "") << "no tool was run";
}

// Either stop signal leaves the retained status saying the service is gone,
// though the broker drops the will with an orderly disconnect.
TEST_F(InspectorProgram, AStopSignalLeavesServiceFalseRetained)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        Program program(dir, options());
        // (the last run's status may come first)
        auto up = probe.waitFor(kProgramBase + "/status", 30s);
        while (up && up->payload != R"({"service":true})")
            up = probe.waitFor(kProgramBase + "/status", 30s);
        ASSERT_TRUE(up) << program.output();
        program.signal(signal);
        EXPECT_EQ(program.wait(), 0);
        MqttProbe late(broker.url(), "late-probe-" + std::to_string(signal));
        late.subscribe(kProgramBase + "/status", 1);
        const auto kept = late.waitFor(kProgramBase + "/status");
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->retained);
        EXPECT_EQ(kept->payload, R"({"service":false})");
    }
}

TEST_F(InspectorProgram, WillCoversTheFirstConnection)
{
    Program program(dir, options());
    ASSERT_TRUE(probe.waitFor(kProgramBase + "/status", 30s)) << program.output();
    program.signal(SIGKILL);
    EXPECT_EQ(program.wait(), -SIGKILL);
    // The broker notices the dead connection and publishes the will.
    const auto will = probe.waitFor(kProgramBase + "/status", 15s);
    ASSERT_TRUE(will);
    EXPECT_EQ(will->payload, R"({"service":false})");
}

// Stopped where its last status cannot go, the service still leaves its
// retained status saying it is gone: with the broker stalled (the broker
// publishes the will), and during a move's trial to an address where no
// broker listens (it told the broker it left before it went).
TEST_F(InspectorProgram, StoppedWhereItsLastStatusCannotGoTheStatusSaysServiceFalse)
{
    const std::string status = kProgramBase + "/status";
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "SIGTERM while the broker is stalled" : "SIGTERM during a move's trial");
        Program program(dir, options());
        ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, status, true, 30s)) << program.output();
        if (stalled) {
            broker.hold();
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait(), 0) << program.output();
            broker.resume();
        } else {
            const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
            // Sent again until it leaves: its subscription may come after the status's.
            ASSERT_TRUE(testsupport::waitFor(
                [&] {
                    probe.publish(kProgramBase + "/config/set", json{{"mqtt", {{"url", nowhere}}}}.dump(), 1);
                    return testsupport::waitForRetainedStatus(broker, status, false, 3s);
                },
                30s))
                << program.output();
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait(), 0) << program.output();
        }
        std::string last;
        EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, status, false, 30s, &last)) << last;
    }
}

// The settings that connected are kept beside the settings file: killed
// while a move is on trial, its file holding the move, the program answers
// again on the broker that connected within the bound (14 s) after its
// next start. That fallback puts them in force only: the file keeps what it
// held, for the start after to try again.
TEST_F(InspectorProgram, KilledDuringAMoveItComesBackOnTheKeptBroker)
{
    auto program = std::make_unique<Program>(dir, options());
    ASSERT_TRUE(probe.waitFor(kProgramBase + "/status", 30s)) << program->output();
    EXPECT_TRUE(testsupport::waitFor([&] { return !dir.read("vaduzided.json.broker").empty(); }, 10s));
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const auto fileUrl = [&] { return json::parse(dir.read("vaduzided.json"), nullptr, false)["mqtt"]["url"]; };
    // Sent again until saved: its subscription may come after the status's.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            probe.publish(kProgramBase + "/config/set", json{{"mqtt", {{"url", nowhere}}}}.dump(), 1);
            return testsupport::waitFor([&] { return fileUrl() == nowhere; }, 500ms);
        },
        10s))
        << program->output();
    program.reset();  // SIGKILL: no undo, the file keeps the move

    probe.clear();
    program = std::make_unique<Program>(dir, options());
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(14s + 20s);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
        probe.publish(kProgramBase + "/status/get", "", 1);
        const auto status = probe.waitFor(kProgramBase + "/status", 500ms);
        answered = status && status->payload == R"({"service":true})";
    }
    EXPECT_TRUE(answered) << program->output();
    EXPECT_EQ(fileUrl(), nowhere);
}

// A hand-edited broker in the file that is not up gives way to the kept one,
// in force only; a later set of another key is answered there and leaves
// the operator's edit in the file, with the new value.
TEST_F(InspectorProgram, AfterAFallbackAtStartASetOfAnotherKeyKeepsTheEditedBrokerInTheFile)
{
    auto program = std::make_unique<Program>(dir, options());
    ASSERT_TRUE(probe.waitFor(kProgramBase + "/status", 30s)) << program->output();
    EXPECT_TRUE(testsupport::waitFor([&] { return !dir.read("vaduzided.json.broker").empty(); }, 10s));
    program.reset();

    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    json edited = json::parse(dir.read("vaduzided.json"));
    edited["mqtt"]["url"] = nowhere;
    dir.write("vaduzided.json", edited.dump(4));
    probe.clear();
    program = std::make_unique<Program>(dir, options());
    const auto answers = [&](std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(within);
        while (std::chrono::steady_clock::now() < end) {
            probe.publish(kProgramBase + "/status/get", "", 1);
            if (const auto status = probe.waitFor(kProgramBase + "/status", 500ms);
                status && status->payload == R"({"service":true})")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(answers(14s + 20s)) << program->output();

    probe.subscribe(kProgramBase + "/config");
    std::optional<ProbeMessage> answer;
    for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
        probe.publish(kProgramBase + "/config/set", R"({"logsThresholdPercent":77})", 1);
        answer = probe.waitFor(kProgramBase + "/config", 500ms);
    }
    ASSERT_TRUE(answer) << program->output();
    EXPECT_EQ(json::parse(answer->payload, nullptr, false).value("logsThresholdPercent", 0), 77) << answer->payload;
    const json file = json::parse(dir.read("vaduzided.json"), nullptr, false);
    EXPECT_EQ(file.value("logsThresholdPercent", 0), 77) << file;
    EXPECT_EQ(file["mqtt"].value("url", ""), nowhere) << file;
    EXPECT_TRUE(answers(10s)) << program->output();
}

TEST_F(InspectorProgram, VersionAndBadOptions)
{
    {
        Program program(dir, {"-V"});
        EXPECT_EQ(program.wait(), 0);
        // The version alone, not the help.
        const std::string version = program.output();
        EXPECT_EQ(version.rfind("Vaduzided Manager v1.0.17 (", 0), 0u) << version;
        EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 1) << version;
    }
    Program program(dir, {"--no-such-option"});
    EXPECT_NE(program.wait(), 0);
    EXPECT_EQ(dir.read("state/calls.log"), "");

    // Help and refused arguments: the text and the exit status; nothing runs.
    struct Case {
        std::vector<std::string> options;
        int status;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"--help"}, 0,
         {"Vaduzided Manager v1.0.17 (", "Usage:", "[OPTIONS]\n",
          "-f,--conf TEXT              Configuration file. Default is './vaduzided.json'.", "--verbose UINT:UINT in [0 - 3]",
          "-v                          Increases verbosity level of log messages by 1."}},
        {{"-vvv", "-e", "-V", "-V"}, 0, {"Vaduzided Manager v1.0.17 ("}},
        {{"--verbose", "x"}, 104, {"Could not convert: --verbose = x"}},
        {{"--verbose"}, 114, {"--verbose: 1 required UINT:UINT in [0 - 3] missing"}},
        {{"--verbose", "-1"}, 105, {"--verbose: Value -1 not in range 0 to 3"}},
        {{"--verbose", "9"}, 105, {"--verbose: Value 9 not in range 0 to 3"}},
        {{"-f", "a", "--conf", "b"}, 114, {"--conf: At Most 1 required but received 2"}},
        {{"extra"}, 109, {"The following argument was not expected: extra"}},
    };
    for (const Case& c : cases) {
        Program run(dir, c.options);
        EXPECT_EQ(run.wait(), c.status) << c.options.front();
        for (const std::string& text : c.expected)
            EXPECT_NE(run.output().find(text), std::string::npos) << text << "\n" << run.output();
    }
    EXPECT_EQ(dir.read("state/calls.log"), "");
}

TEST_F(InspectorProgram, ClockAndPowerReachOnlyTheirStandIns)
{
    dir.write("vaduzided.json",
              json{{"mqtt", {{"url", broker.url()}}}, {"allowSystemShutdown", true}}.dump());
    setenv("ULVO_SANDBOX_PRELOAD", CLOCK_SHIM, 1);
    setenv("ULVO_CLOCK_SHIM_LOG", dir.file("clock.log").c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    setenv("TZ", "UTC0", 1);  // the program's zone
    Program program(dir, options());
    unsetenv("ULVO_SANDBOX_PRELOAD");
    unsetenv("ULVO_CLOCK_SHIM_LOG");
    unsetenv("TZ");
    ASSERT_TRUE(probe.waitFor(kProgramBase + "/status", 30s)) << program.output();

    probe.subscribe(kProgramBase + "/clock");
    probe.subscribe(kProgramBase + "/power/shutdown/response/p1");
    probe.publish(kProgramBase + "/clock/set", R"({"local": "20240105T134501+0000"})");
    ASSERT_TRUE(probe.waitFor(kProgramBase + "/clock", 20s));
    probe.publish(kProgramBase + "/power/shutdown/request/p1", "");
    const auto reply = probe.waitFor(kProgramBase + "/power/shutdown/response/p1", 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"completed":true})");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    // Local 13:45:01 in UTC.
    EXPECT_EQ(dir.read("clock.log"), "1704462301\n");
    EXPECT_NE(dir.read("state/calls.log").find("poweroff\n"), std::string::npos);
}

// A FIFO that nothing writes to, in place of the kept broker file or of the
// settings file, is refused naming it (opening it to read would wait for
// good): the program goes on as without that file, answers, and SIGTERM ends
// it.
TEST_F(InspectorProgram, AFifoAsTheKeptOrTheSettingsFileIsRefusedAndTheProgramRuns)
{
    const std::string kept = dir.file("vaduzided.json.broker");
    ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
    {
        Program program(dir, options({"-v", "-v", "-v", "-v"}));
        EXPECT_TRUE(probe.waitFor(kProgramBase + "/status", 30s)) << program.output();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0);
        EXPECT_NE(program.output().find("'" + kept + "' is not a regular file"), std::string::npos)
            << program.output();
    }
    const std::string settings = dir.file("fifo.json");
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
    Program program(dir, {"-f", settings, "-e", "-v", "-v", "-v", "-v"});
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return program.output().find("[Vaduzided::Syslog] Restarting rsyslog") != std::string::npos; }, 30s))
        << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    EXPECT_NE(program.output().find("'" + settings + "' is not a regular file"), std::string::npos)
        << program.output();
}

// A set that makes the settings (published at QoS 0, not retained, at every
// connection) larger than the broker takes costs a bounded number of
// connections: the document is given up and named on the error topic, the
// same one made again at the next connection is not sent, so the program
// stays connected, answers, and takes a set that shrinks it.
TEST_F(InspectorSizeLimit, SettingsTooLargeToPublishCostBoundedConnectionsAndASetShrinksThem)
{
    Program program(dir, options());
    ASSERT_TRUE(probe.waitFor(kProgramBase + "/status", 30s)) << program.output();
    probe.subscribe(kProgramBase + "/error");
    probe.subscribe(kProgramBase + "/config");
    ASSERT_TRUE(broker.waitForSubscription("probe"));
    const std::size_t before = connections();
    const json large = {{"logs", {{"remoteStoragePath", "/" + std::string(2900, 'p')}}}};
    ASSERT_TRUE(probe.publish(kProgramBase + "/config/set", large.dump(), 1));

    std::optional<ProbeMessage> error;
    do
        error = probe.waitFor(kProgramBase + "/error", 60s);
    while (error && error->payload.find("given up") == std::string::npos);
    ASSERT_TRUE(error) << "the loss was not reported\n" << program.output();
    EXPECT_NE(error->payload.find(kProgramBase + "/config"), std::string::npos) << error->payload;
    // No connection after the one that stays, over a while.
    std::this_thread::sleep_for(testsupport::scaled(10s));
    EXPECT_LE(connections() - before, std::size_t(MQTTOutbox::DefaultGiveUpAfter)) << broker.log();

    probe.clear();
    ASSERT_TRUE(probe.publish(kProgramBase + "/status/get", "", 1));
    const auto status = probe.waitFor(kProgramBase + "/status", 10s);
    ASSERT_TRUE(status) << "status/get unanswered\n" << program.output();
    EXPECT_EQ(status->payload, R"({"service":true})");

    ASSERT_TRUE(probe.publish(kProgramBase + "/config/set", R"({"logs":{"remoteStoragePath":"/short"}})", 1));
    std::optional<ProbeMessage> config;
    do
        config = probe.waitFor(kProgramBase + "/config", 10s);
    while (config && json::parse(config->payload, nullptr, false)["logs"].value("remoteStoragePath", "") != "/short");
    ASSERT_TRUE(config) << "the shrinking set was not answered\n" << program.output();
    const json file = json::parse(dir.read("vaduzided.json"), nullptr, false);
    EXPECT_EQ(file["logs"].value("remoteStoragePath", ""), "/short") << file;
}
