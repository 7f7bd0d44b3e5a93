// How orsine-sim starts: its options, its configuration file beside the
// binary, its scenario, and its main loop without a line.
#include "server_fixture.h"

#include "ProcessCost.h"
#include "RunningCopy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace orsinetest;

nlohmann::json configOf(const OrsineProcess& orsine)
{
    return nlohmann::json::parse(fileText(orsine.dir().file("orsine.json")));
}

TEST(ServerStartup, ConfigurationFileAndOverrides)
{
    struct Case {
        const char* name;
        const char* file;                 // "orsine.json" before the start (null: none)
        std::vector<std::string> options; // before the device argument
        unsigned lineBaud;
        nlohmann::json saved;             // the file after the start
        int flowctrl;                     // as GetConfig reports it
    };
    const nlohmann::json defaults = {{"baud", 115200}, {"device", "/dev/ttyS1"}, {"flowctrl", 0}};
    const Case cases[] = {
        {"no file", nullptr, {}, 115200, defaults, 0},
        {"only baud 9600", R"({"baud": 9600})", {}, 9600,
         {{"baud", 9600}, {"device", "/dev/ttyS1"}, {"flowctrl", 0}}, 0},
        {"-b 57600 for this run", nullptr, {"-b", "57600"}, 57600, defaults, 0},
        {"-x 3 reported", nullptr, {"--flowctrl", "3"}, 115200, defaults, 3},
        // What no setting is (a section of no one, a name holding '/') is
        // named and left out; the good values stay.
        {"unknown section", R"({"baud": 9600, "zzz": {"a/b": 1}})", {}, 9600,
         {{"baud", 9600}, {"device", "/dev/ttyS1"}, {"flowctrl", 0}, {"zzz", nlohmann::json::object()}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialLine line;
        OrsineProcess orsine;
        if (c.file)
            orsine.dir().write("orsine.json", c.file);
        ASSERT_TRUE(orsine.startOn(line, c.options)) << orsine.output() << orsine.errors();
        EXPECT_EQ(line.orsineBaud(), c.lineBaud);
        EXPECT_EQ(configOf(orsine), c.saved);
        Client client(line, c.lineBaud);
        Z2151::Config config;
        ASSERT_EQ(client.reader.getConfig(config), 0);
        EXPECT_EQ(config.baud, int(c.lineBaud));
        EXPECT_EQ(config.flowControl, c.flowctrl);
        EXPECT_EQ(line.orsineBaud(), c.lineBaud) << "flow control is never applied";
    }
}

TEST(ServerStartup, VerbosityChoosesTheLogLevel)
{
    struct Case {
        std::vector<std::string> options;
        bool info;
        bool debug;
    };
    for (const Case& c : {Case{{"-e"}, false, false}, Case{{"-e", "-v"}, true, false},
                          Case{{"-e", "-vv"}, true, true}, Case{{"-e", "-v", "-v", "-v"}, true, true}}) {
        SerialLine line;
        OrsineProcess orsine;
        std::vector<std::string> arguments = c.options;
        arguments.push_back(line.orsinePath());
        ASSERT_TRUE(orsine.start(arguments));
        ASSERT_TRUE(orsine.waitForErrors("terminal: leds 0x00")) << orsine.errors();
        Client client(line);
        ASSERT_TRUE(testsupport::waitFor([&] { return client.result(9, {}, 300) == 0; }, 10s));
        const std::string log = orsine.errors();
        EXPECT_EQ(log.find("Received command : Ping") != std::string::npos, c.info) << c.options.size();
        EXPECT_EQ(log.find("[Protocol] RX Data") != std::string::npos, c.debug) << c.options.size();
    }
}

TEST(ServerStartup, RefusedStartsExitWith255AndKeepTheFile)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* file;       // "orsine.json" before the start (null: none)
        const char* scenario;   // null: the demonstration scenario
        std::string message;    // on standard output
    };
    const Case cases[] = {
        {"unknown option", {"-q"}, nullptr, nullptr, "ERROR: Invalid option.\n"},
        {"missing argument", {"-b"}, nullptr, nullptr, "ERROR: Invalid option.\n"},
        {"not JSON", {}, "{\"baud\": 9600,", nullptr, "is not usable: Invalid JSON"},
        {"unknown card kind", {}, nullptr, "{\n  \"cards\": [\n    {\"kind\": \"calypso\"}\n  ]\n}\n",
         ":3: unknown card kind \"calypso\""},
        {"unknown slot", {}, nullptr, "{\"slots\": {\n \"7\": \"\"}}", ":2: slot \"7\" is outside 0 to 3"},
        {"scenario not JSON", {}, nullptr, "{\n\"cards\": [\n", ":3: does not parse"},
        {"no scenario", {}, nullptr, "", "ERROR: ORSINE_SCENARIO names no scenario file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir scenario;
        const bool named = c.scenario && *c.scenario;
        if (named)
            scenario.write("terminal.json", c.scenario);
        OrsineProcess orsine(!c.scenario ? scenarioDir() + "/demo.json" : named ? scenario.file("terminal.json") : "");
        if (c.file)
            orsine.dir().write("orsine.json", c.file);
        // The device first: "-b" last lacks its argument.
        std::vector<std::string> arguments{"/nonexistent/tty"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(orsine.start(arguments));
        EXPECT_EQ(orsine.wait(), 255) << orsine.output() << orsine.errors();
        EXPECT_NE(orsine.output().find(c.message), std::string::npos) << orsine.output();
        if (c.file) {
            EXPECT_EQ(fileText(orsine.dir().file("orsine.json")), c.file);
        } else {
            EXPECT_FALSE(std::ifstream(orsine.dir().file("orsine.json")).good()) << "nothing written";
        }
        if (named) {
            EXPECT_NE(orsine.output().find(scenario.file("terminal.json") + ":"), std::string::npos)
                << "the scenario file is named";
        }
    }
}

// One copy per settings file and per line: a second one ends at once,
// naming the first, before it opens the line or writes its file.
TEST(ServerStartup, ASecondCopyEndsAtOnce)
{
    SerialLine line;
    {
        OrsineProcess second;
        second.dir().write("orsine.json", R"({"baud": 9600})");
        const testsupport::RunningCopy first(second.dir().file("orsine.json"));
        ASSERT_TRUE(second.start({"-e", "-f", second.dir().file("orsine.json"), line.orsinePath()}));
        const std::optional<int> status = second.wait();
        ASSERT_TRUE(status.has_value()) << second.errors();
        first.expectRefused(*status, second.errors());
    }
    OrsineProcess first;
    ASSERT_TRUE(first.startOn(line)) << first.output() << first.errors();
    OrsineProcess second;
    ASSERT_TRUE(second.start({"-e", line.orsinePath()}));
    EXPECT_EQ(second.wait().value_or(-1), 1) << second.errors();
    EXPECT_NE(second.errors().find("'" + line.orsinePath() + "' is in use by process " + std::to_string(first.pid())),
              std::string::npos)
        << second.errors();
    Client client(line);
    EXPECT_EQ(client.result(9, {}, 300), 0) << "the first copy still answers";
}

TEST(ServerStartup, HelpAndVersionExitAtOnce)
{
    for (const char* option : {"-h", "--help", "-V", "--version"}) {
        OrsineProcess orsine;
        ASSERT_TRUE(orsine.start({option}));
        EXPECT_EQ(orsine.wait(), 0) << option;
        const std::string output = orsine.output();
        EXPECT_EQ(output.rfind("ULVO Orsine v1.0.7 (", 0), 0u) << output;
        const bool help = std::string(option).find('h') != std::string::npos;
        EXPECT_EQ(output.find("A serial server for the Z2151 NFC device\nUsage:\n") != std::string::npos, help);
        EXPECT_EQ(output.find("  -f, --config   : Specifies configuration file. Default is : orsine.json\n") !=
                      std::string::npos,
                  help);
        EXPECT_FALSE(std::ifstream(orsine.dir().file("orsine.json")).good()) << "the configuration is not read";
    }
}

// Numbers on the command line are refused, not wrapped or read as 0, naming
// the option; nothing is read or written.
TEST(ServerStartup, OptionNumbersOutOfRangeAreRefused)
{
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"-b", "x"}, "-b: expected a number from 1 to 4000000\n"},
        {{"-b", "0"}, "-b: expected a number from 1 to 4000000\n"},
        {{"--baud", "99999999999999999999"}, "-b: expected a number from 1 to 4000000\n"},
        {{"-x", "256"}, "-x: expected a number from 0 to 255\n"},
        {{"-x", "1x"}, "-x: expected a number from 0 to 255\n"},
    };
    for (const auto& c : cases) {
        OrsineProcess orsine;
        ASSERT_TRUE(orsine.start(c.options));
        EXPECT_EQ(orsine.wait(), 255) << c.options[1];
        EXPECT_NE(orsine.errors().find(c.message), std::string::npos) << c.options[1] << ": " << orsine.errors();
        EXPECT_FALSE(std::ifstream(orsine.dir().file("orsine.json")).good()) << "nothing written";
    }
}

TEST(ServerStartup, WithoutItsLineTheMainLoopWaitsBetweenPolls)
{
    OrsineProcess orsine;
    ASSERT_TRUE(orsine.start({"-e", "-v", "/nonexistent/tty"}));
    ASSERT_TRUE(orsine.waitForErrors("ERROR No such file or directory'")) << orsine.errors();
    ASSERT_TRUE(orsine.waitForErrors("terminal: leds 0x00"));
    const pid_t pid = orsine.pid();
    const std::string mainThread = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    auto switches = [&] {
        std::ifstream status(mainThread + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(24));
        return -1L;
    };
    const long before = switches();
    std::this_thread::sleep_for(1s);
    // A loop that waits gives up the processor at every pause; a spinning
    // one never does.
    EXPECT_GE(switches() - before, 3);
    EXPECT_TRUE(orsine.running());
}

// The line hangs up under a running Orsine (the other side of its
// pseudo-terminal closes, as when a USB adapter is pulled) and comes back
// later under the same name: Orsine waits between attempts to reopen it,
// logs the loss once and answers on the new line. The line is plugged in
// only after the start (Orsine must not inherit its other side), which
// also shows a line missing at the start being taken once it appears.
TEST(ServerStartup, AHungUpLineIsClosedAndReopened)
{
    testsupport::TempDir links;
    const std::string device = links.file("rfid");
    auto plugIn = [&](const SerialLine& line) {
        ::unlink(device.c_str());
        return ::symlink(line.orsinePath().c_str(), device.c_str()) == 0;
    };
    // The name goes before the line: a freed pseudo-terminal number may be
    // taken by another process at once, and Orsine must not open that.
    auto pullOut = [&](std::unique_ptr<SerialLine>& line) {
        ::unlink(device.c_str());
        line.reset();
    };

    OrsineProcess orsine;
    ASSERT_TRUE(orsine.start({"-e", "-v", device}));
    ASSERT_TRUE(orsine.waitForErrors("ERROR No such file or directory'")) << orsine.errors();
    ASSERT_TRUE(orsine.waitForGreeting());
    auto line = std::make_unique<SerialLine>();
    struct Unplug {
        std::string path;
        ~Unplug() { ::unlink(path.c_str()); } // also on an early return, before the line goes
    } unplug{device};
    ASSERT_TRUE(plugIn(*line));
    {
        Client client(*line);
        ASSERT_TRUE(testsupport::waitFor([&] { return client.result(9, {}, 300) == 0; }, 10s)) << orsine.errors();
    }

    pullOut(line);
    ASSERT_TRUE(orsine.waitForErrors("hung up")) << orsine.errors();
    const pid_t pid = orsine.pid();
    const double cpuBefore = testsupport::cpuSeconds(pid);
    const long long switchesBefore = testsupport::contextSwitches(pid, "voluntary_ctxt_switches");
    std::this_thread::sleep_for(2s);
    // A loop that spins on end of file burns the processor and never gives
    // it up; one that pauses between attempts does both the other way.
    EXPECT_LT(testsupport::cpuSeconds(pid) - cpuBefore, 0.5);
    EXPECT_GE(testsupport::contextSwitches(pid, "voluntary_ctxt_switches") - switchesBefore, 6);
    EXPECT_TRUE(orsine.running());

    line = std::make_unique<SerialLine>();
    ASSERT_TRUE(plugIn(*line));
    Client client(*line);
    EXPECT_TRUE(testsupport::waitFor([&] { return client.result(9, {}, 300) == 0; }, 10s)) << orsine.errors();

    const std::string log = orsine.errors();
    size_t losses = 0;
    for (size_t at = log.find("hung up"); at != std::string::npos; at = log.find("hung up", at + 1))
        ++losses;
    EXPECT_EQ(losses, 1u) << log;
}

} // namespace
