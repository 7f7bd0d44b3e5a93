// Topics as the broker takes them, host names, logins that can log in, and
// the settings a file may keep when some of its values are bad.
#include <gtest/gtest.h>

#include <netdb.h>

#include "LogCapture.h"
#include "TempDir.h"

#include <nlohmann/json.hpp>

#include "MQTT/Login.h"
#include "MQTT/Schema.h"
#include "MQTT/Topic.h"

using nlohmann::json;

namespace {

TEST(Topic, BrokerRulesForPublishingAndSubscribing)
{
    const struct {
        std::string topic;
        bool publish;
        bool subscribe;
    } cases[] = {
        {"ulvo/gps/status", true, true},
        {"ulvo/\xCE\xB1\xCE\xB2/x", true, true},  // Greek letters
        {"ulvo/\xC2\xA0", true, true},             // U+00A0, just past the C1 controls
        {"ulvo/\xF0\x9F\x9A\x8C", true, true},     // U+1F68C, four bytes
        {"a//b/", true, true},
        {std::string(MQTT::MaxTopicBytes, 'a'), true, true},
        {std::string(MQTT::MaxTopicBytes + 1, 'a'), false, false},
        {std::string(70000, 'a'), false, false},
        {"", false, false},
        {std::string("a\0b", 3), false, false},
        {"a\x01", false, false},
        {"a\x1F", false, false},
        {"a\x7F", false, false},
        {"a\xC2\x80", false, false},      // U+0080
        {"a\xC2\x9F", false, false},      // U+009F
        {"a\xC0\xAF", false, false},      // overlong '/'
        {"a\xED\xA0\x80", false, false},  // a surrogate
        {"a\xE2\x82", false, false},      // cut short
        {"a\xF5\x80\x80\x80", false, false},
        {"a\xFF", false, false},
        // Noncharacters: U+FDD0-U+FDEF and U+FFFE, U+FFFF of every plane.
        {"a\xEF\xB7\x90", false, false},      // U+FDD0
        {"a\xEF\xB7\xAF", false, false},      // U+FDEF
        {"a\xEF\xBF\xBE", false, false},      // U+FFFE
        {"a\xEF\xBF\xBF/#", false, false},    // U+FFFF
        {"a\xF0\x9F\xBF\xBE", false, false}, // U+1FFFE
        {"a\xF4\x8F\xBF\xBF", false, false}, // U+10FFFF
        {"a\xEF\xB7\x8F", true, true},        // U+FDCF
        {"a\xEF\xB7\xB0", true, true},        // U+FDF0
        {"a\xEF\xBF\xBD", true, true},        // U+FFFD
        {"a\xF0\x9F\xBF\xBD", true, true},   // U+1FFFD
        {"$SYS/broker", false, false},
        {"$share/g/t", false, false},
        {"ulvo/+/x", false, true},
        {"ulvo/#", false, true},
        {"#", false, true},
        {"ulvo/a+", false, false},
        {"ulvo/#/x", false, false},
        {"ulvo/x#", false, false},
    };
    for (const auto& c : cases) {
        const std::string shown = c.topic.substr(0, 30);
        EXPECT_EQ(!MQTT::topicFault(c.topic, MQTT::TopicUse::Publish), c.publish) << shown;
        EXPECT_EQ(!MQTT::topicFault(c.topic, MQTT::TopicUse::Subscribe), c.subscribe) << shown;
    }
}

TEST(Topic, HostNamesAndAddresses)
{
    for (const char* host :
         {"localhost", "broker.example", "192.168.17.40", "::1", "fe80::1", "a-b.c9", "x", "1a.2", "my_broker"})
        EXPECT_TRUE(MQTT::usableHost(host)) << host;
    for (const std::string& host : {std::string(), std::string("no such"), std::string("u:p@host"),
                                   std::string("-a.b"), std::string("a..b"), std::string("a/b"),
                                   std::string("tcp://host"), std::string(64, 'a') + ".b", std::string(254, 'a'),
                                   std::string("999.1.1.1"), std::string("10.1")})
        EXPECT_FALSE(MQTT::usableHost(host)) << host.substr(0, 30);
}

// A setting that takes a host alone is read by the resolver the services
// connect and listen with: an IPv6 address goes there without brackets.
TEST(Topic, HostsAreWrittenAsTheResolverTakesThem)
{
    const struct {
        const char* host;
        bool taken;
    } cases[] = {{"::1", true}, {"127.0.0.1", true}, {"localhost", true}, {"[::1]", false}, {"[127.0.0.1]", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(MQTT::usableHost(c.host), c.taken) << c.host;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        EXPECT_EQ(getaddrinfo(c.host, "1883", &hints, &found) == 0, c.taken) << c.host;
        if (found)
            freeaddrinfo(found);
    }
}

TEST(Address, CheckedWholeBySchemeHostAndPort)
{
    const MQTT::AddressForm& ftp = MQTT::ftpFolder();
    const struct {
        std::string address;
        const MQTT::AddressForm& form;
        bool taken;
    } cases[] = {
        {"127.0.0.1:1883", MQTT::brokerAddress(), true},
        {"tcp://broker.example:1883", MQTT::brokerAddress(), true},
        {"MQTT://broker:65535", MQTT::brokerAddress(), true},
        {"tcp://my_broker:1883", MQTT::brokerAddress(), true},
        {"localhost", MQTT::brokerAddress(), true},
        {"[::1]:1883", MQTT::brokerAddress(), true},
        {"[fe80::1]", MQTT::brokerAddress(), true},
        {"127.0.0.1:70000", MQTT::brokerAddress(), false},
        {"127.0.0.1:0", MQTT::brokerAddress(), false},
        {"127.0.0.1:x", MQTT::brokerAddress(), false},
        {"127.0.0.1:", MQTT::brokerAddress(), false},
        {"127.0.0.1:01883", MQTT::brokerAddress(), false},
        {"127.0.0.1:-1", MQTT::brokerAddress(), false},
        {"127.0.0.1:99999999999999999999", MQTT::brokerAddress(), false},
        {"127.0.0.1:1883 ", MQTT::brokerAddress(), false},
        {"::1:1883", MQTT::brokerAddress(), false},
        {"[::1", MQTT::brokerAddress(), false},
        {"[::1]1883", MQTT::brokerAddress(), false},
        {"[broker]:1883", MQTT::brokerAddress(), false},
        {"999.1.1.1:1883", MQTT::brokerAddress(), false},
        {"no such:1883", MQTT::brokerAddress(), false},
        {":1883", MQTT::brokerAddress(), false},
        {"://127.0.0.1:1883", MQTT::brokerAddress(), false},
        {"", MQTT::brokerAddress(), false},
        {"ssl://broker:8883", MQTT::brokerAddress(), false},
        {"http://broker:1883", MQTT::brokerAddress(), false},
        {"tcp://u:p@broker:1883", MQTT::brokerAddress(), false},
        {"tcp://broker:1883/path", MQTT::brokerAddress(), false},
        {"logs.example:514", MQTT::hostAndPort(), true},
        {"[2001:db8::5]:514", MQTT::hostAndPort(), true},
        {"logs.example:99999", MQTT::hostAndPort(), false},
        {"udp://logs.example", MQTT::hostAndPort(), false},
        {"://logs.example:514", MQTT::hostAndPort(), false},
        {"://[::1]:514", MQTT::hostAndPort(), false},
        {"logs.example\n*.* @evil", MQTT::hostAndPort(), false},
        {"ftp://u:p%40w%2Fd@ftp.example:21/up/${device.serialnumber}", ftp, true},
        {"ftp://u:p@w@ftp.example:21/up", ftp, false},
        {"ftp.example/up", ftp, false},
        {"ftps://ftp.example/up", ftp, true},
        {"://ftp.example/up", ftp, false},
        {"", ftp, true},
        {"ftp://ftp.example:0/up", ftp, false},
        {"file:///etc/passwd", ftp, false},
        {"ftp://u:p@/up", ftp, false},
        // An escaped control character in the path, query or fragment:
        // libcurl refuses an FTP transfer of it, a web server would get it.
        {"ftp://ftp.example/a%00b", ftp, false},
        {"ftp://ftp.example/a%0Ab", ftp, false},
        {"ftp://ftp.example/up%0d%0aDELE%20x", ftp, false},
        {"ftp://ftp.example/up/%1F", ftp, false},
        {"ftp://ftp.example/up%7F", ftp, false},
        {"ftp://ftp.example/up?%09", ftp, false},
        {"http://agps.example/x%0D%0AHost:%20y", MQTT::webAddress(), false},
        {"https://agps.example/x#%00", MQTT::webAddress(), false},
        {"ftp://ftp.example/a%20b%2F%25%7E%zz", ftp, true},
        {"http://agps.example/x%20%80?y=%3D", MQTT::webAddress(), true},
        // A query or a fragment: libcurl leaves both out of an FTP folder,
        // and sends the query of a web address.
        {"ftp://ftp.example/logs/?x", ftp, false},
        {"ftp://ftp.example/logs#x", ftp, false},
        {"ftps://u:p@ftp.example/d/e?x#y", ftp, false},
        {"ftp://ftp.example?x", ftp, false},
        {"ftp://ftp.example/a%3Fb%23c", ftp, true},
        {"https://agps.example/x?y=1#z", MQTT::webAddress(), true},
    };
    for (const auto& c : cases) {
        const auto fault = MQTT::addressFault(c.address, c.form);
        EXPECT_EQ(!fault, c.taken) << "'" << c.address << "' " << fault.value_or("");
        if (fault) {
            EXPECT_EQ(fault->find(c.address.empty() ? "\x01" : c.address), std::string::npos) << *fault;
        }
    }
}

TEST(Login, OnlyLoginsThatCanLogInPass)
{
    const struct {
        MQTT::Login login;
        const char* key;  // empty: accepted
    } cases[] = {
        {{"127.0.0.1:1883", "svc", "pw"}, ""},
        {{"tcp://broker:1883", "", ""}, ""},
        {{"tcp://broker:1883/a@b", "", ""}, ""},
        {{"", "svc", "pw"}, "mqtt/url"},
        {{"tcp://svc:pw@broker:1883", "", ""}, "mqtt/url"},
        {{"svc@broker:1883", "", ""}, "mqtt/url"},
        {{"tcp://broker:1883", "", "pw"}, "mqtt/password"},
    };
    for (const auto& c : cases) {
        const auto fault = MQTT::loginFault(c.login, "mqtt");
        EXPECT_EQ(fault ? fault->key : "", c.key) << c.login.url << " " << c.login.username;
        if (fault) {
            EXPECT_EQ(fault->text().find("pw"), std::string::npos) << fault->text();
        }
    }
    // A block's members over the current login.
    const MQTT::Login current{"127.0.0.1:1883", "svc", "pw"};
    EXPECT_FALSE(MQTT::loginFault(json{{"url", "broker:1"}}, current));
    EXPECT_EQ(MQTT::loginFault(json{{"username", ""}}, current)->key, "password");
    EXPECT_FALSE(MQTT::loginFault(json{{"username", ""}, {"password", ""}}, current));
}

TEST(Schema, KeptLeavesOutEachBadMemberAndNamesIt)
{
    const MQTT::Schema schema({
        {.key = "screen/port", .kind = MQTT::Kind::Integer, .min = 1, .max = 65535},
        {.key = "screen/address", .kind = MQTT::Kind::Host},
        {.key = "screen/mode", .kind = MQTT::Kind::Choice, .choices = {"a", "b"}, .nullable = true},
        {.key = "screen/code", .kind = MQTT::Kind::Integer, .check = [](const json& v) -> std::optional<std::string> {
             return v == 7 ? std::nullopt : std::optional<std::string>("not a known code");
         }},
    });
    const json file = json::parse(R"({"screen":{"port":70000,"address":"screen.local","mode":null,"code":8,
                                     "deep":{"a":{"b":1}},"x/y":1}})");
    std::vector<MQTT::Refusal> refused;
    EXPECT_EQ(schema.kept(file, refused), json::parse(R"({"screen":{"address":"screen.local","mode":null}})"));
    std::vector<std::string> keys;
    for (const auto& refusal : refused)
        keys.push_back(refusal.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"screen/code", "screen/deep", "screen/port", "screen"}));
    EXPECT_EQ(refused.back().reason, "the setting's name \"x/y\" holds '/'");
    EXPECT_EQ(schema.check(json::parse(R"({"screen":{"code":7,"mode":"b","port":1}})")), std::nullopt);
    EXPECT_EQ(schema.check(json::parse(R"({"screen":{"mode":"c"}})"))->key, "screen/mode");
}

// A hand-edited file keeps every value but the bad ones, each named in a
// warning: a misspelt key of a section and a name holding '/' are left out,
// a section no rule knows is kept as it is (what no reader uses).
TEST(Schema, ASettingsFileKeepsEveryGoodValue)
{
    const MQTT::Schema schema({
        {.key = "mqtt/url", .kind = MQTT::Kind::Text},
        {.key = "mqtt/base", .kind = MQTT::Kind::Topic},
        {.key = "mqtt/keepAliveSec", .kind = MQTT::Kind::Integer, .min = 1, .max = 65535},
        {.key = "device", .kind = MQTT::Kind::Text},
    });
    const struct {
        const char* file;
        const char* kept;
        std::vector<std::string> warned;  // the key, reason and outcome named
    } cases[] = {
        {R"({"mqtt":{"url":"127.0.0.1:18830","bsae":"ulvo/tenvik"}})", R"({"mqtt":{"url":"127.0.0.1:18830"}})",
         {"mqtt/bsae: unknown setting; ignored"}},
        {R"({"mqtt":{"url":"h:1","keepAliveSec":0,"base":"b"}})", R"({"mqtt":{"url":"h:1","base":"b"}})",
         {"mqtt/keepAliveSec: ", "; the value in force stays"}},
        {R"({"device":"/dev/null","zzz":{"a/b":1,"c":[{"d/e":2}]}})", R"({"device":"/dev/null","zzz":{"c":[{}]}})",
         {"zzz: unknown setting, kept as it is\n", R"(zzz: the setting's name "a/b" holds '/'; ignored)",
          R"(zzz/c/0: the setting's name "d/e" holds '/'; ignored)"}},
        {R"({"device":"/dev/null","mqtt":{"a/b":1,"url":"h:1"}})", R"({"device":"/dev/null","mqtt":{"url":"h:1"}})",
         {R"(mqtt: the setting's name "a/b" holds '/'; ignored)"}},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        dir.write("s.json", c.file);
        testsupport::LogCapture log;
        const MQTT::SettingsFile read = MQTT::readSettingsFile(dir.file("s.json"), schema);
        std::string lines;
        for (const std::string& line : log.messages())
            lines += line + "\n";
        EXPECT_EQ(read.state, MQTT::SettingsFile::State::Read);
        EXPECT_EQ(read.settings, json::parse(c.kept));
        for (const std::string& warning : c.warned)
            EXPECT_NE(lines.find(warning), std::string::npos) << warning << "\n" << lines;
    }
}

} // namespace
