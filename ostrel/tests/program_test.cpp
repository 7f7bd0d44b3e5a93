// The program as started from the command line: options, log levels, the
// settings file it writes and what it lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <QJsonDocument>
#include <QJsonObject>

#include "FreePort.h"
#include "IgnoredSigint.h"
#include "OstrelFixture.h"
#include "RetainedStatus.h"
#include "RunningCopy.h"

using namespace ostreltest;

namespace {

// Keys a freshly written settings file must hold, in the "Group/key" form that iniEntries()
// builds. FirstStartWritesEveryKeyOwnerOnlyAndListsThem also compares the number of entries with
// the size of this table, so a key added to the program's defaults has to be added here too.
const char* const AllKeys[] = {
    "Mqtt/url", "Mqtt/port", "Mqtt/user", "Mqtt/pass", "Mqtt/base",
    "Ethernet/id", "Ethernet/autocon", "Ethernet/method", "Ethernet/address", "Ethernet/mask",
    "Ethernet/gateway", "Ethernet/dns0", "Ethernet/dns1",
    "Wifi/id", "Wifi/autocon", "Wifi/ssid", "Wifi/key", "Wifi/method", "Wifi/address", "Wifi/mask",
    "Wifi/gateway", "Wifi/dns0", "Wifi/dns1",
    "Modem/id", "Modem/autocon", "Modem/username", "Modem/password", "Modem/apn", "Modem/network_id",
    "Modem/pin", "Modem/method", "Modem/address", "Modem/netmask", "Modem/gateway", "Modem/dns0",
    "Modem/dns1", "Modem/usageSec",
};

// The keys of an INI file as "Group/key=value" lines.
std::vector<std::string> iniEntries(const std::string& text)
{
    std::vector<std::string> entries;
    std::istringstream in(text);
    std::string group;
    // A header such as "[Mqtt]" sets the group for the lines after it, so "port=1883" becomes
    // "Mqtt/port=1883". Lines that are neither a header nor contain '=' are dropped. An entry
    // ahead of the first header would come out with an empty group, as "/key=value".
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 2 && line.front() == '[')
            group = line.substr(1, line.size() - 2);
        else if (line.find('=') != std::string::npos)
            entries.push_back(group + "/" + line);
    }
    return entries;
}

// The '=' belongs to the prefix compared, so "Mqtt/pass" is not found in "Mqtt/password=x". An
// empty value still counts as present.
bool hasKey(const std::vector<std::string>& entries, const std::string& key)
{
    for (const auto& e : entries)
        if (e.rfind(key + "=", 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(Program, VersionPrintsOnlyTheBanner)
{
    Ostrel ostrel;
    EXPECT_EQ(ostrel.run({"-V"}), 0);
    // regex_match has to cover the whole output, so one extra line fails the test. The day is a
    // blank or a digit followed by a digit, which takes both " 5" and "15". The version is spelled
    // out and must change together with the program's.
    EXPECT_TRUE(std::regex_match(ostrel.output(), std::regex(R"(ostrel v1\.0\.18 \(\w{3} [ \d]\d \d{4}, \d\d:\d\d:\d\d\)\n)")))
        << ostrel.output();
    EXPECT_EQ(ostrel.errors(), "");
}

TEST(Program, FirstStartWritesEveryKeyOwnerOnlyAndListsThem)
{
    Ostrel ostrel;
    ostrel.start({"-e"});
    // The listing has to be out before stop(), and the log is read only after it, so the searches
    // below work on a finished text.
    ASSERT_TRUE(ostrel.waitForLog("modem.usageSec   : 120"));
    ostrel.stop();
    const std::string log = ostrel.errors();
    EXPECT_NE(log.find("[Config] Config file not found: '" + ostrel.dir().file("ostrel.conf") + "'."), std::string::npos);
    EXPECT_NE(log.find("[Config] Creating file with default values."), std::string::npos);
    // These are substring searches: "modem.netmask    : " shows that the line is there, but says
    // nothing about what follows the colon.
    for (const char* line : {"mqtt.url         : localhost", "mqtt.port        : 1883", "mqtt.base        : ulvo/network",
                             "ethernet.autocon : true", "modem.autocon    : 1", "modem.apn        : internet",
                             "modem.netmask    : ", "wifi.method      : auto"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    const auto entries = iniEntries(ostrel.dir().read("ostrel.conf"));
    for (const char* key : AllKeys)
        EXPECT_TRUE(hasKey(entries, key)) << key;
    // With each key found above, an equal count rules out both extra keys and a key written twice.
    EXPECT_EQ(entries.size(), std::size(AllKeys));
    struct stat st {};
    ASSERT_EQ(stat(ostrel.dir().file("ostrel.conf").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. Owner-only matters because the file holds
    // passwords and the PIN in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Program, SecretsAreMaskedInTheListingAndKeptInTheFile)
{
    Ostrel ostrel;
    // The bad port is there on purpose: the listing must fall back to 1883 while the file keeps
    // "abc", which the comparison at the end checks.
    const std::string content = "[Mqtt]\npass=broker-secret\nport=abc\n[Wifi]\nkey=wifi-secret\n"
                                "[Modem]\npassword=modem-secret\npin=2468\nusageSec=60\n";
    ostrel.dir().write("ostrel.conf", content);
    ostrel.start({"-e"});
    ASSERT_TRUE(ostrel.waitForLog("modem.usageSec   : 60"));
    ostrel.stop();
    const std::string log = ostrel.errors();
    // The mask has eight asterisks whatever the length of the secret: the PIN of four digits looks
    // the same as the longer passwords, so the listing does not give the length away.
    for (const char* line : {"mqtt.pass        : ********", "wifi.key         : ********",
                             "modem.password   : ********", "modem.pin        : ********",
                             "mqtt.port        : 1883",
                             "Setting Mqtt/port of the settings file refused (expected a whole number)"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The whole log is searched, not just the listing, so a secret quoted in any other message
    // fails as well.
    for (const char* secret : {"broker-secret", "wifi-secret", "modem-secret", "2468"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // A file that exists is read, never completed.
    EXPECT_EQ(ostrel.dir().read("ostrel.conf"), content);
}

// Values edited by hand that the file's table refuses: each named (never a
// secret's value), its default listed, and the service still reaches the
// broker under its own base.
TEST(Program, RefusedFileValuesAreNamedAndGiveWayToTheDefaults)
{
    testsupport::Mosquitto broker;
    // The base rows cover a wildcard, a control character, a noncharacter and the broker's own
    // $SYS tree. A comma splits a value into a list in Qt's INI format, and the line end in the
    // listed text for pass makes sure that nothing follows the colon. In the last row the misspelt
    // key itself is named, while the correctly spelt one keeps its default.
    const struct {
        std::string lines;
        const char* key;
        const char* listed;
    } cases[] = {
        {"[Mqtt]\nbase=ulvo/#\n", "Mqtt/base", "mqtt.base        : ulvo/network"},
        {"[Mqtt]\nbase=ulvo/\\x1\n", "Mqtt/base", "mqtt.base        : ulvo/network"},
        {"[Mqtt]\nbase=ulvo/\\xffff\n", "Mqtt/base", "mqtt.base        : ulvo/network"},
        {"[Mqtt]\nbase=$SYS/network\n", "Mqtt/base", "mqtt.base        : ulvo/network"},
        {"[Mqtt]\npass=pw-One, pw-Two\n", "Mqtt/pass", "mqtt.pass        : \n"},
        {"[Wifi]\nautocon=maybe\n", "Wifi/autocon", "wifi.autocon     : true"},
        {"[Modem]\nusageSec=-5\n", "Modem/usageSec", "modem.usageSec   : 120"},
        {"[Modem]\nusageSec=lots\n", "Modem/usageSec", "modem.usageSec   : 120"},
        {"[Modem]\nusgaeSec=60\n", "Modem/usgaeSec", "modem.usageSec   : 120"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        Ostrel ostrel;
        // A row that opens [Mqtt] again continues the same group, so url and port stay in force
        // and Ostrel reaches this test's broker in each case.
        ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n" + c.lines);
        ostrel.start({"-e"});
        // The topic lies under the default base, so a message here shows that the refused base was
        // really replaced, not just reported.
        EXPECT_TRUE(waitUntil([&] { return !broker.subscribe("ulvo/network/info", 1, 1).empty(); }, 10s));
        ostrel.stop();
        const std::string log = ostrel.errors();
        EXPECT_NE(log.find(std::string("Setting ") + c.key + " of the settings file refused"), std::string::npos) << log;
        EXPECT_NE(log.find(c.listed), std::string::npos) << log;
        EXPECT_EQ(log.find("pw-One"), std::string::npos);
        // Starting the broker over keeps the cases apart: an info document retained from one case
        // would end the next wait before the new Ostrel had connected.
        broker.stop();
        broker.start();
    }
}

TEST(Program, ASecondCopyEndsAtOnceAndLeavesTheFileAlone)
{
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\n");
    // Created before run() and alive until the test ends, so that the second copy meets the first
    // one on the same settings file.
    const testsupport::RunningCopy first(ostrel.dir().file("ostrel.conf"));
    // run() is used instead of start() because the program is expected to end by itself; its exit
    // status and error text are then judged together.
    const int status = ostrel.run({"-e", "-f", ostrel.dir().file("ostrel.conf")});
    first.expectRefused(status, ostrel.errors());
}

TEST(Program, EmptyConfigNameUsesConfigIniBesideTheProgram)
{
    Ostrel ostrel;
    // The empty string is an argument of its own, which differs from leaving -f out: without the
    // option the file is ostrel.conf, as the first start test shows.
    ostrel.start({"-e", "-f", ""});
    const std::string path = ostrel.dir().file("config.ini");
    ASSERT_TRUE(ostrel.waitForLog("[Config] Using default config file '" + path + "'"));
    ASSERT_TRUE(ostrel.waitForLog("modem.usageSec"));
    ostrel.stop();
    EXPECT_FALSE(ostrel.dir().read("config.ini").empty());
}

TEST(Program, VerbositySetsTheLevel)
{
    testsupport::Mosquitto broker;
    // Each level includes the quieter ones: 3 shows both lines, 2 drops the debug line and 0 drops
    // both. At level 0 neither line can serve as a sign of progress, so the wait goes by what the
    // broker receives.
    const struct {
        const char* level;
        bool info;
        bool debug;
    } cases[] = {{"3", true, true}, {"2", true, false}, {"0", false, false}};
    for (const auto& c : cases) {
        Ostrel ostrel;
        ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
        ostrel.start({"-e", "-v", c.level});
        // The status document is published once the broker is reached.
        waitUntil([&] { return !broker.subscribe("ulvo/network/info", 1, 1).empty(); }, 10s);
        ostrel.stop();
        const std::string log = ostrel.errors();
        // Comparing the search result with the flag checks both directions: the line must appear
        // where it is expected and be absent where it is not.
        EXPECT_EQ(log.find("[IPC] Connecting to 127.0.0.1:") != std::string::npos, c.info) << c.level << log;
        EXPECT_EQ(log.find("[IPC] Publishing Message") != std::string::npos, c.debug) << c.level;
        broker.stop();
        broker.start();
    }
}

// A level that is no number from 0 to 3 ends the program before it starts,
// naming the option.
TEST(Program, ABadLevelIsRefused)
{
    // Besides values out of range, "2x" and " 2" are listed because a lenient conversion such as
    // strtol would read both as 2. The whole text has to be the number.
    for (const char* level : {"-1", "4", "9", "abc", "", "2x", " 2"}) {
        Ostrel ostrel;
        EXPECT_EQ(ostrel.run({"-e", "-v", level}), 1) << level;
        EXPECT_NE(ostrel.errors().find("-v: expected a number from 0 to 3\n"), std::string::npos)
            << level << ostrel.errors();
        // access() failing means that no settings file was created: the option is checked before
        // the defaults are written.
        EXPECT_NE(access(ostrel.dir().file("ostrel.conf").c_str(), F_OK), 0) << level << ": the settings were written";
    }
}

// Started where no system bus listens: one line says so, naming the bus,
// and the broker side still runs.
TEST(Program, WithoutASystemBusOneLineNamesIt)
{
    testsupport::Mosquitto broker;
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
    // The second argument is the bus address. It names a socket in the test's own folder that
    // nothing creates, so the machine's real bus plays no part.
    ostrel.start({"-e"}, "unix:path=" + ostrel.dir().file("no-bus-socket"));
    // The status document is published once the broker is reached.
    EXPECT_TRUE(waitUntil([&] { return !broker.subscribe("ulvo/network/info", 1, 1).empty(); }, 10s));
    ostrel.stop();
    const std::string log = ostrel.errors();
    const std::string line = "No system bus at 'unix:path=" + ostrel.dir().file("no-bus-socket") + "' (";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from one past the first hit finds a repeated line. If there was no first hit,
    // npos + 1 wraps to 0 and the search runs over the whole log again, so only the check above
    // fails.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("network devices are neither seen nor steered."), std::string::npos) << log;
}

// A broker address the file cannot use gives way to the default, named; a
// broker that refuses the connection is named with the cause.
TEST(Program, BrokerAddressesAreCheckedWholeAndFailuresNamed)
{
    // An address with a port attached is refused as a whole, not cut at the colon. 70000 is above
    // 65535, the largest port, and 0 is refused too.
    const struct {
        const char* lines;
        const char* key;
    } cases[] = {
        {"[Mqtt]\nurl=999.1.1.1\n", "Mqtt/url"},
        {"[Mqtt]\nurl=127.0.0.1:1883\n", "Mqtt/url"},
        {"[Mqtt]\nport=70000\n", "Mqtt/port"},
        {"[Mqtt]\nport=0\n", "Mqtt/port"},
        {"[Mqtt]\nport=x\n", "Mqtt/port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        Ostrel ostrel;
        ostrel.dir().write("ostrel.conf", c.lines);
        ostrel.start({"-e"});
        EXPECT_TRUE(ostrel.waitForLog(std::string("Setting ") + c.key + " of the settings file refused"))
            << ostrel.errors();
        // Only the attempt is awaited, so the test does not depend on a broker listening on the
        // default port of this machine.
        EXPECT_TRUE(ostrel.waitForLog("[IPC] Connecting to localhost:1883")) << ostrel.errors();
        ostrel.stop();
    }
    // Nothing listens on this port, so the connection is refused at once instead of running into a
    // timeout.
    const uint16_t nobody = testsupport::freeLoopbackPort();
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(nobody) + "\n");
    ostrel.start({"-e"});
    EXPECT_TRUE(ostrel.waitForLog("[IPC] ERROR: TransportInvalid (256): connection refused by 127.0.0.1:" +
                                  std::to_string(nobody) + "."))
        << ostrel.errors();
    ostrel.stop();
}

// Started with SIGINT ignored, as a job a shell starts in the background.
TEST(Program, EndsOnSigintWhenStartedWithItIgnored)
{
    testsupport::Mosquitto broker;
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
    {
        // An ignored signal stays ignored across exec, so the program inherits this state. The
        // block limits it to start(), which keeps the rest of the test out of it.
        const testsupport::IgnoredSigint ignored;
        ostrel.start({"-e"});
    }
    ASSERT_TRUE(waitUntil([&] { return !broker.subscribe("ulvo/network/info", 1, 1).empty(); }, 10s));
    EXPECT_TRUE(ostrel.endsOn(SIGINT, 10s)) << "still running 10 s after SIGINT";
    EXPECT_NE(ostrel.errors().find("Signal caught: Interrupt [2]"), std::string::npos) << ostrel.errors();
}

// Either stop signal leaves the retained status saying the service is gone;
// while it runs, the status says so.
TEST(Program, AStopSignalLeavesServiceFalseRetained)
{
    testsupport::Mosquitto broker;
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
    // The line received is the topic, a space and the payload. Without a message the result is an
    // undefined value, equal to neither true nor false, so both checks below need a real document.
    const auto service = [&] {
        const std::string line = broker.subscribe("ulvo/network/status", 1, 1);
        const size_t space = line.find(' ');
        const QJsonDocument status =
            QJsonDocument::fromJson(QByteArray::fromStdString(space == std::string::npos ? "" : line.substr(space + 1)));
        return status.object().value("service");
    };
    // The second round starts with the false that the first one left retained, so waiting for true
    // shows that a new start replaces it.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        ostrel.start({"-e"});
        ASSERT_TRUE(waitUntil([&] { return service() == QJsonValue(true); }, 10s)) << ostrel.errors();
        EXPECT_TRUE(ostrel.endsOn(signal, 10s)) << "still running 10 s after the signal";
        // Read once, without waiting: the false must have reached the broker by the time the
        // process is gone.
        EXPECT_EQ(service(), QJsonValue(false));
    }
}

// Gone without its last status reaching the broker (stopped while the
// broker is stalled, or killed), the service still leaves its retained
// status saying it is gone: the broker publishes its will.
TEST(Program, GoneWithoutItsLastStatusTheWillSaysServiceFalse)
{
    testsupport::Mosquitto broker;
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "SIGTERM while the broker is stalled" : "SIGKILL");
        ostrel.start({"-e"});
        // Seeing true first is essential in both rounds. Otherwise the false left by the round
        // before would satisfy the last wait straight away.
        ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/network/status", true, 30s)) << ostrel.errors();
        if (stalled) {
            broker.hold();
            EXPECT_TRUE(ostrel.endsOn(SIGTERM, 10s)) << "still running 10 s after SIGTERM";
            // Only a running broker can notice that the connection has gone and publish the will,
            // so it must be resumed before the wait below.
            broker.resume();
        } else {
            // SIGKILL cannot be caught, so Ostrel gets no chance to publish anything itself and
            // the false has to come from the will.
            EXPECT_TRUE(ostrel.endsOn(SIGKILL, 10s));
        }
        std::string last;
        EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/network/status", false, 30s, &last)) << last;
    }
}

TEST(Program, ColoursWrapTheTextBehindTheTimeStamp)
{
    Ostrel ostrel;
    ostrel.start({"-e", "-c"});
    ASSERT_TRUE(ostrel.waitForLog("modem.usageSec"));
    ostrel.stop();
    const std::string log = ostrel.errors();
    // The time stamp stays outside the colour codes. Here the text turns yellow (33) and returns
    // to the default colour (39); the ordinary line checked next has 39 at both ends.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[ *\d+\.\d{3}\] \x1b\[33m\[Config\] Config file not found: '[^']*'\.\x1b\[39m)")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[ *\d+\.\d{3}\] \x1b\[39m\[Config\] Application Settings\x1b\[39m)")));
}
