// The rivane program from a folder of its own: command line, configuration
// file (Python's json module as the oracle of its written form) and
// start-up with overrides.
#include <gtest/gtest.h>

#include <signal.h>
#include <cstring>
#include <sys/stat.h>

#include "IgnoredSigint.h"
#include "Mosquitto.h"
#include "ProgramRun.h"
#include "RetainedStatus.h"
#include "RunningCopy.h"
#include "TempDir.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

std::string pythonDump(const std::string& path)
{
    return testsupport::runCommand("/usr/bin/python3 -c 'import json,sys; "
                                   "sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=4, "
                                   "sort_keys=True, ensure_ascii=False))' " +
                                   path);
}

class Program : public testing::Test {
protected:
    std::string conf() const { return dir.read("rivane.conf"); }
    bool exists(const std::string& name) const { return ::access(dir.file(name).c_str(), F_OK) == 0; }

    // Starts rivane and waits until its log shows `line` (then it is stopped).
    // With the mqtt section enabled, the program waits for its broker before
    // it opens the reader: "Connecting to MQTT broker" shows it got that far.
    bool runUntil(const std::vector<std::string>& arguments, const std::string& line)
    {
        if (!program.start(arguments))
            return false;
        const bool seen =
            testsupport::waitFor([&] { return program.errors().find(line) != std::string::npos; }, 20s);
        program.kill();
        return seen;
    }

    testsupport::TempDir dir;
    testsupport::ProgramRun program{RIVANE_PROGRAM, dir.path()};
};

TEST_F(Program, FirstStartWritesTheDefaults)
{
    ASSERT_TRUE(runUntil({"-e", "/dev/none-rivane"}, "Connecting to MQTT broker"));
    const std::string written = conf();
    EXPECT_EQ(written, pythonDump(dir.file("rivane.conf")));
    const auto defaults = nlohmann::json::parse(written);
    EXPECT_EQ(defaults["mqtt"], (nlohmann::json{{"base", "ulvo/rfid"}, {"enabled", true}, {"password", ""},
                                                {"url", "localhost:1883"}, {"username", ""}}));
    EXPECT_EQ(defaults["tcp"], (nlohmann::json{{"enabled", false}, {"listen_port", 1415}, {"localonly", true}}));
    EXPECT_EQ(defaults["rfid"]["device"], "/dev/rfid");
    EXPECT_EQ(defaults["rfid"]["samServer"]["topics"].size(), 3u);
    EXPECT_FALSE(defaults["rfid"].contains("keyStoreKey"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("rivane.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string log = program.errors();
    EXPECT_NE(log.find("[Config] | mqtt.base"), std::string::npos);
    EXPECT_NE(log.find("\"ulvo/rfid\""), std::string::npos);
    EXPECT_NE(log.find("| tcp.listen_port"), std::string::npos);
    EXPECT_NE(log.find("Creating configuration file with default values."), std::string::npos);
    EXPECT_FALSE(exists("rivane.conf.bak"));
}

TEST_F(Program, SecretsAreMaskedInTheSettingsTableAndKeptInTheFile)
{
    nlohmann::json file{{"mqtt", {{"password", "broker-pass-7"}, {"username", "bus"}}},
                        {"tcp", nlohmann::json::object()},
                        {"rfid",
                         {{"keyStoreKey", "00112233445566778899AABBCCDDEEFF0011223344556677"},
                          {"samUnlockKeys", {{"KEY1", {{"position", 2}, {"version", 0}, {"data", "A1B2C3"}}}}},
                          {"samServer", {{"broker", ""}, {"password", ""}}}}}};
    dir.write("rivane.conf", file.dump());
    ASSERT_TRUE(runUntil({"-e", "/dev/none-rivane"}, "Connecting to MQTT broker"));
    const std::string log = program.errors();
    for (const char* secret : {"broker-pass-7", "00112233445566778899", "A1B2C3"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_NE(log.find("| mqtt.password"), std::string::npos);
    EXPECT_NE(log.find("********"), std::string::npos);
    EXPECT_NE(log.find("\"bus\""), std::string::npos);
    EXPECT_EQ(conf(), file.dump());  // loaded, not rewritten
}

TEST_F(Program, VersionHelpAndBadOptions)
{
    ASSERT_TRUE(program.start({"-V"}));
    EXPECT_EQ(program.wait(10s), 0);
    const std::string banner = program.output();
    EXPECT_EQ(banner.rfind("ULVO Rivane v1.2.10 (", 0), 0u);
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 1);

    ASSERT_TRUE(program.start({"-h", "-x"}));
    EXPECT_EQ(program.wait(10s), 0);
    EXPECT_NE(program.output().find("  rivane [options] /path/to/rfid/device\n"), std::string::npos);
    EXPECT_NE(program.output().find("  -c, --color   : Use colors for log messages. Default is OFF.\n"),
              std::string::npos);

    ASSERT_TRUE(program.start({"-x"}));
    EXPECT_EQ(program.wait(10s), 255);
    EXPECT_NE(program.output().find("ERROR: Invalid option.\n"), std::string::npos);
    ASSERT_TRUE(program.start({"-b"}));
    EXPECT_EQ(program.wait(10s), 255);
    EXPECT_FALSE(exists("rivane.conf"));
    // Numbers are refused, not wrapped or cut, naming the option.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } numbers[] = {
        {{"-p", "99999"}, "-p: expected a number from 1 to 65535\n"},
        {{"-p", "0"}, "-p: expected a number from 1 to 65535\n"},
        {{"-p", "x"}, "-p: expected a number from 1 to 65535\n"},
        {{"-p", "80x"}, "-p: expected a number from 1 to 65535\n"},
        {{"--baud", "-9600"}, "-b: expected a number from 1 to 4000000\n"},
    };
    for (const auto& c : numbers) {
        ASSERT_TRUE(program.start(c.arguments));
        EXPECT_EQ(program.wait(10s), 255) << c.arguments[1];
        EXPECT_NE(program.errors().find(c.message), std::string::npos) << c.arguments[1] << ": " << program.errors();
    }
    EXPECT_FALSE(exists("rivane.conf"));

    const std::string file = R"({"mqtt": {"enabled": 1}, "tcp": {}, "rfid": {}})";
    dir.write("rivane.conf", file);
    // A mistyped value gives way to its default with a warning naming it; the
    // file stays as it was.
    ASSERT_TRUE(program.start({"-e"}));
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return (program.output() + program.errors()).find("mqtt/enabled") != std::string::npos; }, 20s))
        << program.output() << program.errors();
    program.kill();
    EXPECT_EQ(conf(), file);
}

// Started with SIGINT ignored (as scripts/run starts it in the background),
// Rivane still ends on SIGINT, by its own stop (exit status 0): while it
// waits for its broker, and once the engine runs.
TEST_F(Program, EndsOnSigintWhenStartedWithItIgnored)
{
    const struct {
        const char* file;
        const char* ready;
    } cases[] = {
        {R"({"mqtt": {"url": "127.0.0.1:1"}})", "Connecting to MQTT broker"},
        {R"({"mqtt": {"enabled": false}})", "Opening RFID reader device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        dir.write("rivane.conf", c.file);
        {
            const testsupport::IgnoredSigint ignored;
            ASSERT_TRUE(program.start({"-e", "/dev/none-rivane"}));
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return program.errors().find(c.ready) != std::string::npos; }, 20s))
            << program.errors();
        ::kill(program.pid(), SIGINT);
        EXPECT_EQ(program.wait(10s), 0) << program.errors();
        program.kill();
    }
}

// A stop signal before the reader is opened is an orderly stop as well: while
// the broker is still awaited, exit status 0 and the start ended in order;
// once connected (no reader there), the retained status then says the
// service is gone.
TEST_F(Program, AStopBeforeTheReaderOpensIsAnOrderlyStop)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        dir.write("rivane.conf", R"({"mqtt": {"url": "127.0.0.1:1"}})");
        ASSERT_TRUE(program.start({"-e", "/dev/none-rivane"}));
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return program.errors().find("Connecting to MQTT broker") != std::string::npos; }, 20s))
            << program.errors();
        ::kill(program.pid(), signal);
        EXPECT_EQ(program.wait(10s), 0) << program.errors();
        EXPECT_NE(program.errors().find("Stopped before the reader was opened."), std::string::npos)
            << program.errors();
        program.kill();
    }
    // Connected, its reader not there: the status it published goes false.
    testsupport::Mosquitto broker;
    dir.write("rivane.conf", R"({"mqtt": {"url": ")" + broker.url() + R"("}})");
    ASSERT_TRUE(program.start({"-e", "/dev/none-rivane"}));
    ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/rfid/status", true, 20s)) << program.errors();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(10s), 0) << program.errors();
    std::string last;
    EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/rfid/status", false, 10s, &last)) << last;
}

TEST_F(Program, FileCases)
{
    const nlohmann::json defaults = [&] {
        testsupport::TempDir other;
        testsupport::ProgramRun first(RIVANE_PROGRAM, other.path());
        first.start({"-e"});
        testsupport::waitFor([&] { return first.errors().find("Connecting to MQTT broker") != std::string::npos; }, 20s);
        first.kill();
        return nlohmann::json::parse(other.read("rivane.conf"));
    }();
    const struct {
        const char* name;
        std::string file;
        std::optional<nlohmann::json> rewritten;  // nothing: left as it was
    } cases[] = {
        // Sections left out take their defaults; the file stays as written.
        {"empty object", "{}", std::nullopt},
        {"mqtt only", R"({"mqtt": {"base": "bus/7/rfid"}})", std::nullopt},
        {"no tcp", R"({"mqtt": {"username": "u"}, "rfid": {"device": "/dev/x"}})", std::nullopt},
        {"tcp with only enabled", R"({"mqtt": {}, "tcp": {"enabled": true}, "rfid": {}})", std::nullopt},
        {"trailing comma", R"({"mqtt": {}, "tcp": {}, "rfid": {},})", defaults},
        {"key outside the sections", R"({"mqtt": {}, "tcp": {}, "rfid": {}, "extra": 1})", std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::TempDir folder;
        testsupport::ProgramRun run(RIVANE_PROGRAM, folder.path());
        folder.write("rivane.conf", c.file);
        ASSERT_TRUE(run.start({"-e", "/dev/none-rivane"}));
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return run.errors().find("Connecting to MQTT broker") != std::string::npos; }, 20s))
            << c.name;
        run.kill();
        const std::string after = folder.read("rivane.conf");
        if (!c.rewritten) {
            EXPECT_EQ(after, c.file) << c.name;
            continue;
        }
        EXPECT_EQ(nlohmann::json::parse(after), *c.rewritten) << c.name;
        // The user's file is kept aside.
        EXPECT_EQ(folder.read("rivane.conf.bak"), c.file) << c.name;
    }
}

TEST_F(Program, AMisspeltKeyIsNamedAndTheOthersAreKept)
{
    const std::string file = R"({"mqtt": {"enabled": false}, "tcp": {},
                                 "rfid": {"device": "/dev/file-rfid", "samCommandEnabled": false}})";
    dir.write("rivane.conf", file);
    ASSERT_TRUE(runUntil({"-e"}, "Opening RFID reader device"));
    const std::string log = program.errors();
    EXPECT_NE(log.find("rfid/samCommandEnabled: unknown setting"), std::string::npos) << log;
    EXPECT_NE(log.find("Opening RFID reader device : /dev/file-rfid"), std::string::npos) << log;
    EXPECT_EQ(conf(), file);
}

TEST_F(Program, ASecondCopyEndsAtOnceAndLeavesTheFileAlone)
{
    dir.write("rivane.conf", R"({"mqtt": {"enabled": false}, "tcp": {}, "rfid": {}})");
    const testsupport::RunningCopy first(dir.file("rivane.conf"));
    ASSERT_TRUE(program.start({"-e", "-f", dir.file("rivane.conf"), "/dev/none-rivane"}));
    const std::optional<int> status = program.wait(10s);
    ASSERT_TRUE(status.has_value()) << program.errors();
    first.expectRefused(*status, program.errors());
}

TEST_F(Program, CommandLineWinsOverTheFileWhichKeepsItsValues)
{
    const std::string file =
        R"({"mqtt": {"enabled": false}, "tcp": {}, "rfid": {"device": "/dev/file-rfid", "baudrate": 57600}})";
    dir.write("rivane.conf", file);
    ASSERT_TRUE(runUntil({"-e", "-b", "9600", "/dev/arg-rfid"}, "Opening RFID reader device"));
    const std::string log = program.errors();
    EXPECT_NE(log.find("Opening RFID reader device : /dev/arg-rfid @ 9600 baud"), std::string::npos) << log;
    EXPECT_NE(log.find("\"/dev/file-rfid\""), std::string::npos);  // the table shows the file's value
    EXPECT_EQ(conf(), file);
}

} // namespace

// A FIFO that nothing writes to, in place of the settings file or of the kept
// broker file, is refused naming it (opening it to read would wait for
// good): the program goes on as without that file, and SIGTERM ends it.
TEST(ProgramFiles, AFifoAsTheSettingsOrTheKeptFileIsRefusedAndTheProgramRuns)
{
    for (const std::string fifo : {"rivane.conf", "rivane.conf.broker"}) {
        SCOPED_TRACE(fifo);
        testsupport::TempDir folder;
        testsupport::ProgramRun run(RIVANE_PROGRAM, folder.path());
        ASSERT_EQ(::mkfifo(folder.file(fifo).c_str(), 0600), 0);
        ASSERT_TRUE(run.start({"-e", "/dev/none-rivane"}));
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                return run.errors().find("Connecting to MQTT broker") != std::string::npos &&
                       run.errors().find(fifo + "' is not a regular file") != std::string::npos;
            },
            20s))
            << run.errors();
        ::kill(run.pid(), SIGTERM);
        (void)run.wait(10s);
        EXPECT_FALSE(run.running()) << "still running 10 s after SIGTERM";
    }
}
