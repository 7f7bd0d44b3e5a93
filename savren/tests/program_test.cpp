// The savren program: options, settings file, signals, with the simulated
// screen and a private broker.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FreePort.h"
#include "IgnoredSigint.h"
#include "RetainedStatus.h"
#include "RunningCopy.h"
#include "TempDir.h"
#include "TimeFactor.h"
#include "WaitFor.h"
#include "mqtt_probe.h"
#include "savren_test_support.h"

using namespace std::chrono_literals;
using savren_test::screenSettings;

namespace {

// One run of the program in a folder, its output in files there.
class Program {
public:
    Program(const testsupport::TempDir& dir, std::vector<std::string> args) : m_dir(dir)
    {
        // Created empty before the start, so no output of an earlier run is read.
        dir.write("stdout.txt", "");
        dir.write("stderr.txt", "");
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(dir.path().c_str()) != 0)
                _exit(120);
            const int out = open("stdout.txt", O_WRONLY | O_APPEND);
            const int err = open("stderr.txt", O_WRONLY | O_APPEND);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(SAVREN_PROGRAM)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(SAVREN_PROGRAM, argv.data());
            _exit(121);
        }
    }
    ~Program()
    {
        if (m_pid > 0 && m_status < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // Exit status, or -1 when it is still running after the time.
    int wait(std::chrono::milliseconds timeout = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (m_status < 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
            else
                std::this_thread::sleep_for(10ms);
        }
        return m_status;
    }
    int signal(int number)
    {
        kill(m_pid, number);
        return wait();
    }
    std::string out() const { return m_dir.read("stdout.txt"); }
    std::string err() const { return m_dir.read("stderr.txt"); }

private:
    const testsupport::TempDir& m_dir;
    pid_t m_pid = -1;
    int m_status = -1;
};

class ProgramTest : public ::testing::Test {
protected:
    void writeSettings(const std::string& name, nlohmann::json settings = nlohmann::json::object())
    {
        settings["screen"].update(screenSettings(screen));
        settings["mqtt"]["url"] = "127.0.0.1:" + std::to_string(broker.port());
        dir.write(name, settings.dump());
    }

    // Waits until the program (run with -vv -e) runs its service loop.
    static bool serving(const Program& p)
    {
        for (int i = 0; i < 500; ++i) {
            if (p.err().find("[MQTT::Service] Running service") != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testsupport::Mosquitto broker;
    sim::Screen screen;
    testsupport::TempDir dir;
};

TEST_F(ProgramTest, HelpVersionAndInvalidOptions)
{
    {
        Program p(dir, {"-h"});
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.out().rfind("Savren v1.0.4 (", 0), 0u) << p.out();
        EXPECT_NE(p.out().find("Usage:\n  savren [options]\nOptions:\n"), std::string::npos);
        EXPECT_NE(p.out().find("  -f, --conf    : Configuration file. Default is './savren.json'.\n"
                               "Example:\n  savren -vvv -e\n\n"),
                  std::string::npos);
    }
    {
        Program p(dir, {"--version"});
        EXPECT_EQ(p.wait(), 0);
        const std::string out = p.out();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    // An unknown option, or a value no option takes.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-x"}, {"--verbose", "9"}, {"-v", "2"}}) {
        Program p(dir, args);
        EXPECT_EQ(p.wait(), 255) << args.back();
        EXPECT_NE(p.out().find("ERROR: Invalid option.\n"), std::string::npos) << args.back();
    }
    EXPECT_EQ(screen.connections(), 0u);
}

TEST_F(ProgramTest, ConfFileInEveryFormIsReadAndRewritten)
{
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-f", "a.json"}, {"--conf", "b.json"}, {"--conf=c.json"}}) {
        const std::string name = args.size() == 2 ? args[1] : "c.json";
        SCOPED_TRACE(name);
        writeSettings(name, {{"keep", "me"}});
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-vv", "-e"});
        Program p(dir, all);
        EXPECT_TRUE(serving(p));
        EXPECT_NE(dir.read(name).find("\"retransmit\": 3"), std::string::npos);
        EXPECT_EQ(p.signal(SIGINT), 0);
        EXPECT_EQ(nlohmann::json::parse(dir.read(name))["keep"], "me");
    }
}

TEST_F(ProgramTest, SettingsFileThatIsNotJsonEndsWithStatus255)
{
    dir.write("savren.json", "{\"screen\": {\"address\": ");
    Program p(dir, {});
    EXPECT_EQ(p.wait(), 255);
    EXPECT_NE(p.out().find("ERROR: "), std::string::npos);
    EXPECT_EQ(dir.read("savren.json"), "{\"screen\": {\"address\": ");
}

// A log written by -e into a file holds no colour codes; -c asks for them.
// Started with SIGINT ignored (as a background job), SIGINT still ends it.
TEST_F(ProgramTest, ColourCodesOnlyWhenAskedAndSigintEndsItWhenStartedIgnored)
{
    writeSettings("savren.json");
    {
        std::optional<Program> p;
        {
            const testsupport::IgnoredSigint ignored;
            p.emplace(dir, std::vector<std::string>{"-vv", "-e"});
        }
        EXPECT_TRUE(serving(*p));
        EXPECT_EQ(p->signal(SIGINT), 0) << "not ended within 5 s of SIGINT";
        EXPECT_EQ(p->err().find("\x1b["), std::string::npos) << p->err();
    }
    Program p(dir, {"-vv", "-e", "-c"});
    EXPECT_TRUE(serving(p));
    EXPECT_EQ(p.signal(SIGTERM), 0);
    EXPECT_NE(p.err().find("\x1b[39m"), std::string::npos) << p.err();
}

TEST_F(ProgramTest, ASecondCopyEndsAtOnceAndLeavesTheFileAlone)
{
    writeSettings("savren.json");
    const testsupport::RunningCopy first(dir.file("savren.json"));
    Program p(dir, {"-e", "-f", dir.file("savren.json")});
    const int status = p.wait(10s);
    first.expectRefused(status, p.err() + p.out());
}

TEST_F(ProgramTest, VerbosityStopsAtDebug)
{
    writeSettings("savren.json");
    for (const auto& [flags, debugShown] : std::vector<std::pair<std::string, bool>>{{"-vv", false}, {"-vvvv", true}}) {
        SCOPED_TRACE(flags);
        Program p(dir, {flags, "-e"});
        EXPECT_TRUE(serving(p));
        EXPECT_EQ(p.signal(SIGTERM), 0);
        EXPECT_EQ(p.err().find("Updating 'mqtt' section.") != std::string::npos, debugShown) << p.err();
        EXPECT_NE(p.err().find("Savren started"), std::string::npos);
    }
}

// A misspelt key of the settings file is named once at the default level,
// though it is not kept.
TEST_F(ProgramTest, AMisspeltKeyIsNamedAtTheDefaultLevel)
{
    writeSettings("savren.json", {{"mqtt", {{"bsae", "ulvo/savren"}}}});
    MqttProbe probe(broker.url(), "program-probe");
    probe.subscribe("ulvo/savren/status", 2);
    Program p(dir, {"-e"});
    ASSERT_TRUE(probe.waitFor("ulvo/savren/status", 10s)) << p.err();
    EXPECT_EQ(p.signal(SIGTERM), 0);
    const std::string err = p.err();
    const std::string line = "Settings file './savren.json': mqtt/bsae: unknown setting; ignored\n";
    const size_t first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("mqtt/bsae", first + line.size()), std::string::npos) << err;
    EXPECT_FALSE(nlohmann::json::parse(dir.read("savren.json"))["mqtt"].contains("bsae"));
}

// Either stop signal leaves the retained status saying the service is gone.
TEST_F(ProgramTest, AStopSignalLeavesServiceFalseRetained)
{
    writeSettings("savren.json");
    MqttProbe probe(broker.url(), "program-probe");
    probe.subscribe("ulvo/savren/status", 2);
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        Program p(dir, {"-vv", "-e"});
        const auto up = probe.waitFor("ulvo/savren/status", 10s);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->payload, R"({"device":{"active":true},"service":true})");
        EXPECT_EQ(p.signal(signal), 0);
        EXPECT_NE(p.err().find(std::string(name) + " caught"), std::string::npos);
        const auto down = probe.waitFor("ulvo/savren/status", 10s);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->payload, R"({"device":{"active":true},"service":false})");

        MqttProbe late(broker.url(), std::string("late-probe-") + name);
        late.subscribe("ulvo/savren/status", 2);
        const auto kept = late.waitFor("ulvo/savren/status");
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->retained);
        EXPECT_EQ(kept->payload, R"({"device":{"active":true},"service":false})");
    }
}

// Gone without its last status reaching the broker (stopped while the
// broker is stalled, or killed), the service still leaves its retained
// status saying it is gone: the broker publishes its will.
TEST_F(ProgramTest, GoneWithoutItsLastStatusTheWillSaysServiceFalse)
{
    writeSettings("savren.json");
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "SIGTERM while the broker is stalled" : "SIGKILL");
        auto p = std::make_unique<Program>(dir, std::vector<std::string>{"-vv", "-e"});
        ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/savren/status", true, 30s)) << p->err();
        if (stalled) {
            broker.hold();
            EXPECT_EQ(p->signal(SIGTERM), 0) << p->err();
            broker.resume();
        }
        p.reset();  // SIGKILL when still running
        std::string last;
        ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/savren/status", false, 30s, &last)) << last;
        // The status's own form: the screen as last known.
        EXPECT_TRUE(nlohmann::json::parse(last, nullptr, false).contains("device")) << last;
    }
}

// Asks for the status until the service answers it, at most the limit.
bool answersStatus(MqttProbe& probe, const std::string& base, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(limit);
    do {
        probe.publish(base + "/status/get", "", 1);
        for (auto status = probe.waitFor(base + "/status", 500ms); status; status = probe.waitFor(base + "/status", 0ms))
            if (status->payload.find(R"("service":true)") != std::string::npos)
                return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The settings that connected are kept beside the settings file: with a
// hand-edited broker in its file that is not up, the program answers on the
// kept one within the bound (14 s), says so naming the start, and leaves the
// operator's edit in the file; started again once that broker is up, it
// connects there.
TEST_F(ProgramTest, AHandEditedBrokerThatIsNotUpGivesWayToTheKeptOneAndStaysInTheFile)
{
    writeSettings("savren.json");
    MqttProbe probe(broker.url(), "move-probe");
    probe.subscribe("ulvo/savren/#", 1);
    auto program = std::make_unique<Program>(dir, std::vector<std::string>{"-vv", "-e"});
    ASSERT_TRUE(answersStatus(probe, "ulvo/savren", 30s)) << program->err();
    EXPECT_TRUE(testsupport::waitFor([&] { return !dir.read("savren.json.broker").empty(); }, 10s));
    program.reset();

    testsupport::Mosquitto edited;
    edited.stop();
    const std::string there = "127.0.0.1:" + std::to_string(edited.port());
    nlohmann::json settings = nlohmann::json::parse(dir.read("savren.json"));
    settings["mqtt"]["url"] = there;
    dir.write("savren.json", settings.dump(4));
    const auto fileUrl = [&] { return nlohmann::json::parse(dir.read("savren.json"), nullptr, false)["mqtt"]["url"]; };

    probe.clear();
    program = std::make_unique<Program>(dir, std::vector<std::string>{"-vv", "-e"});
    EXPECT_TRUE(answersStatus(probe, "ulvo/savren", 14s + 20s)) << program->err();
    const auto said = probe.waitFor("ulvo/savren/error", 10s);
    ASSERT_TRUE(said) << program->err();
    EXPECT_EQ(nlohmann::json::parse(said->payload).value("command", ""), "ulvo/savren/start") << said->payload;
    EXPECT_EQ(fileUrl(), there);
    // A set of another key keeps the broker in force and the edit in the file.
    probe.clear();
    probe.publish("ulvo/savren/config/set", R"({"statusPeriod":4321})", 1);
    const auto set = probe.waitFor("ulvo/savren/config", 10s);
    ASSERT_TRUE(set) << program->err();
    EXPECT_EQ(nlohmann::json::parse(set->payload).value("statusPeriod", 0), 4321) << set->payload;
    EXPECT_EQ(nlohmann::json::parse(dir.read("savren.json"), nullptr, false).value("statusPeriod", 0), 4321);
    EXPECT_EQ(fileUrl(), there);
    EXPECT_TRUE(answersStatus(probe, "ulvo/savren", 10s)) << program->err();
    program.reset();
    EXPECT_EQ(fileUrl(), there);

    edited.start();
    MqttProbe onEdited(edited.url(), "edited-probe");
    onEdited.subscribe("ulvo/savren/#", 1);
    program = std::make_unique<Program>(dir, std::vector<std::string>{"-vv", "-e"});
    EXPECT_TRUE(answersStatus(onEdited, "ulvo/savren", 20s)) << program->err();
}

// A move to a second broker leaves the status on the broker left saying the
// service is gone there, though the move's orderly disconnect makes that
// broker drop the will: under the base it leaves, and under a new base set
// with the broker, whose status it may have published there before it left.
TEST_F(ProgramTest, AMoveLeavesTheStatusOnTheBrokerLeftSayingServiceFalse)
{
    const struct {
        const char* name;
        std::string base;
    } cases[] = {
        {"the same base", "ulvo/savren"},
        {"a new base in the same set", "ulvo/moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Mosquitto second;
        const testsupport::Mosquitto& first = broker;
        writeSettings("savren.json");
        MqttProbe probe(first.url(), "move-probe");
        probe.subscribe("ulvo/#", 1);
        Program p(dir, {"-vv", "-e"});
        ASSERT_TRUE(answersStatus(probe, "ulvo/savren", 30s)) << p.err();
        ASSERT_TRUE(testsupport::waitForRetainedStatus(first, "ulvo/savren/status", true, 10s));
        const std::string there = "127.0.0.1:" + std::to_string(second.port());
        probe.publish("ulvo/savren/config/set", nlohmann::json{{"mqtt", {{"url", there}, {"base", c.base}}}}.dump(),
                      1);
        // On the new broker: the connection to the one left is over.
        ASSERT_TRUE(testsupport::waitForRetainedStatus(second, c.base + "/status", true, 30s)) << p.err();
        std::string left;
        EXPECT_TRUE(testsupport::waitForRetainedStatus(first, "ulvo/savren/status", false, 10s, &left)) << left;
        const std::string underNewBase = testsupport::retainedPayload(first, c.base + "/status");
        EXPECT_FALSE(testsupport::saysRunning(underNewBase, true)) << underNewBase;
        EXPECT_EQ(p.signal(SIGTERM), 0);
    }
}

// A screen that takes the connection and never answers, with the most
// transmissions the service accepts: status requests are still answered and
// SIGTERM ends the program within 5 s.
TEST_F(ProgramTest, SilentScreenWithTheLargestRetransmitStillAnswersAndStops)
{
    writeSettings("savren.json");
    MqttProbe probe(broker.url(), "program-probe");
    probe.subscribe("ulvo/savren/#", 2);
    Program p(dir, {"-e"});
    ASSERT_TRUE(probe.waitFor("ulvo/savren/info", 10s));
    screen.setMode(sim::Screen::Mode::Never);
    constexpr int largest = 5;
    probe.clear();
    probe.publish("ulvo/savren/config/set", R"({"screen":{"retransmit":6}})");
    ASSERT_TRUE(probe.waitFor("ulvo/savren/error", 20s)) << "the largest accepted is " << largest;
    const nlohmann::json set = {{"screen", {{"retransmit", largest}}}};
    probe.clear();
    probe.publish("ulvo/savren/config/set", set.dump());
    const auto config = probe.waitFor("ulvo/savren/config", 5s);
    ASSERT_TRUE(config);
    EXPECT_EQ(nlohmann::json::parse(config->payload)["screen"]["retransmit"], set["screen"]["retransmit"]);
    for (int round = 0; round < 2; ++round) {
        probe.clear();
        probe.publish("ulvo/savren/route/set", R"({"lang1":"A"})");
        probe.publish("ulvo/savren/status/get", "");
        EXPECT_TRUE(probe.waitFor("ulvo/savren/status", 10s)) << "status/get unanswered";
    }
    probe.publish("ulvo/savren/route/set", R"({"lang1":"B"})");
    std::this_thread::sleep_for(200ms);  // the exchange has begun
    EXPECT_EQ(p.signal(SIGTERM), 0) << "not ended within 5 s of SIGTERM";
}

} // namespace

// A FIFO that nothing writes to, in place of the kept broker file or of the
// settings file, is refused naming it (opening it to read would wait for
// good): the program goes on as without that file, answers, and SIGTERM ends
// it.
TEST_F(ProgramTest, AFifoAsTheKeptOrTheSettingsFileIsRefusedAndTheProgramRuns)
{
    writeSettings("savren.json");
    ASSERT_EQ(mkfifo(dir.file("savren.json.broker").c_str(), 0600), 0);
    MqttProbe probe(broker.url(), "fifo-probe");
    probe.subscribe("ulvo/savren/#", 1);
    {
        Program p(dir, {"-vv", "-e"});
        EXPECT_TRUE(answersStatus(probe, "ulvo/savren", 30s)) << p.err();
        EXPECT_EQ(p.signal(SIGTERM), 0) << "not ended within 5 s of SIGTERM";
        EXPECT_NE(p.err().find("'./savren.json.broker' is not a regular file"), std::string::npos) << p.err();
    }
    ASSERT_EQ(mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    Program p(dir, {"-vv", "-e", "-f", "fifo.json"});
    EXPECT_TRUE(serving(p)) << p.err();
    EXPECT_EQ(p.signal(SIGTERM), 0) << "not ended within 5 s of SIGTERM";
    EXPECT_NE(p.err().find("'fifo.json' is not a regular file"), std::string::npos) << p.err();
}
