// The reader section: defaults, the merge over them, and typed reading.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Config.h"
#include "LogCapture.h"
#include "MQTTConfig.h"
#include "RFIDConfig.h"
#include "TempDir.h"

namespace {

using nlohmann::json;
using Templates = std::map<int32_t, std::string>;
using Names = std::vector<std::string>;

RFID::Config merged(const char* text)
{
    return RFID::Config(json::parse(text));
}

TEST(RFIDConfig, DefaultsWithoutAFile)
{
    const RFID::Config config;
    EXPECT_EQ(config.device(), "/dev/rfid");
    EXPECT_EQ(config.baudrate(), 115200u);
    EXPECT_EQ(config.tagTypesHF(), 1u);
    EXPECT_EQ(config.tagTypesLF(), 0u);
    EXPECT_EQ(config.samCheckPeriod(), 600000u);
    EXPECT_TRUE(config.samEnabled());
    EXPECT_EQ(config.firmwarePath(), ".");
    EXPECT_EQ(config.ultralightCardTemplates(), (Names{"UlvoLUC", "UlvoLUCv2"}));
    EXPECT_EQ(config.desfireCardTemplates(), (Templates{{11124738, "UlvoDESv2"}, {11124739, "UlvoDESv3"}}));
    const RFID::Config::SAMServer server = config.samServer();
    EXPECT_EQ(server.broker, "");
    EXPECT_EQ(server.username, "");
    EXPECT_EQ(server.password, "");
    EXPECT_EQ(server.topics, (Names{"ulvo/rfid", "ulvo/+/rfid", "ulvo/+/+/rfid"}));
    // Written out, the keys come in byte order.
    EXPECT_EQ(config.toJson().dump(),
              R"({"baudrate":115200,"cardTypes":{"desfire":{"A9C002":"UlvoDESv2","A9C003":"UlvoDESv3"},)"
              R"("ultralight":["UlvoLUC","UlvoLUCv2"]},"device":"/dev/rfid","firmwarePath":".",)"
              R"("samCheckMsec":600000,"samEnabled":true,"samServer":{"broker":"","password":"",)"
              R"("topics":["ulvo/rfid","ulvo/+/rfid","ulvo/+/+/rfid"],"username":""},)"
              R"("tagTypes":{"highFreq":1,"lowFreq":0}})");
}

TEST(RFIDConfig, MergeIsOneLevelDeepAndMissingNestedKeysReadTheirDefault)
{
    const RFID::Config config = merged(R"({"device": "/dev/ttyS1", "tagTypes": {"highFreq": 7}, "extra": 1})");
    EXPECT_EQ(config.device(), "/dev/ttyS1");
    EXPECT_EQ(config.tagTypesHF(), 7u);
    // The file's object replaced the default one whole ...
    EXPECT_FALSE(config.toJson()["tagTypes"].contains("lowFreq"));
    // ... and the key it lacks reads as its default.
    EXPECT_EQ(config.tagTypesLF(), 0u);
    EXPECT_EQ(config.toJson()["extra"], 1);
    EXPECT_EQ(config.baudrate(), 115200u);

    const RFID::Config noServerKeys = merged(R"({"samServer": {"broker": "tcp://127.0.0.1:1"}})");
    EXPECT_EQ(noServerKeys.samServer().broker, "tcp://127.0.0.1:1");
    EXPECT_EQ(noServerKeys.samServer().topics.size(), 3u);
}

TEST(RFIDConfig, OverridesAreStoredTyped)
{
    RFID::Config config;
    config.setDevice("/dev/pts/3");
    config.setBaudrate(9600);
    EXPECT_EQ(config.device(), "/dev/pts/3");
    EXPECT_EQ(config.baudrate(), 9600u);
    EXPECT_TRUE(config.toJson()["baudrate"].is_number_unsigned());
}

TEST(RFIDConfig, DesfireTemplateNamesAreHexadecimalApplicationIds)
{
    const struct {
        const char* desfire;
        Templates expected;
    } cases[] = {
        {R"({"0xA9C002": "UlvoDESv2"})", {{11124738, "UlvoDESv2"}}},
        {R"({"zz": "X"})", {{0, "X"}}},
        // Lower case sorts after upper case and wins.
        {R"({"A9C002": "UlvoDESv2", "a9c002": "UlvoDESv3"})", {{11124738, "UlvoDESv3"}}},
        // Trailing characters after the digits are not read.
        {R"({"A9C002": "first", "A9C002-old": "second"})", {{11124738, "second"}}},
        {R"(["A", "B"])", {{0, "A"}, {1, "B"}}},
        {R"("Single")", {{0, "Single"}}},
        {R"(null)", {}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        const RFID::Config config(json{{"cardTypes", {{"desfire", json::parse(c.desfire)}}}});
        EXPECT_EQ(config.desfireCardTemplates(), c.expected) << c.desfire;
    }
}

TEST(RFIDConfig, UltralightTemplatesAndTopicsTakeSeveralShapes)
{
    const struct {
        const char* value;
        Names expected;
    } ultralight[] = {
        {R"("UlvoLUC")", {"UlvoLUC"}},
        {R"(["UlvoLUCv2"])", {"UlvoLUCv2"}},
        {R"(5)", {}},
        {R"(null)", {}},
        {R"({"a": "UlvoLUC"})", {}},
    };
    for (const auto& c : ultralight) {
        const RFID::Config config(json{{"cardTypes", {{"ultralight", json::parse(c.value)}}}});
        EXPECT_EQ(config.ultralightCardTemplates(), c.expected) << c.value;
    }
    const struct {
        const char* value;
        Names expected;
    } topics[] = {
        {R"("ulvo/rfid")", {"ulvo/rfid"}},
        {R"([])", {}},
        {R"(null)", {}},
        {R"({"b": "two", "a": "one"})", {"one", "two"}},
    };
    for (const auto& c : topics) {
        const RFID::Config config(json{{"samServer", {{"topics", json::parse(c.value)}}}});
        EXPECT_EQ(config.samServer().topics, c.expected) << c.value;
    }
}

TEST(RFIDConfig, NumbersAcceptFloatsAndBooleans)
{
    EXPECT_EQ(merged(R"({"baudrate": 115200.0})").baudrate(), 115200u);
    EXPECT_EQ(merged(R"({"baudrate": 9600.9})").baudrate(), 9600u);
    EXPECT_EQ(merged(R"({"baudrate": true})").baudrate(), 1u);
    EXPECT_EQ(merged(R"({"samCheckMsec": 4294967297})").samCheckPeriod(), 1u);  // low 32 bits
}

// The JSON library's error id of what the call throws; 0 when it returns.
template <typename F>
int errorId(F f)
{
    try {
        f();
    } catch (const json::exception& e) {
        return e.id;
    }
    return 0;
}

TEST(RFIDConfig, WrongTypesRaiseTheLibrarysErrorsWhenRead)
{
    const struct {
        const char* file;
        std::function<void(const RFID::Config&)> read;
        int id;
    } cases[] = {
        {R"({"baudrate": "fast"})", [](const RFID::Config& c) { c.baudrate(); }, 302},
        {R"({"samEnabled": "yes"})", [](const RFID::Config& c) { c.samEnabled(); }, 302},
        {R"({"samEnabled": 1})", [](const RFID::Config& c) { c.samEnabled(); }, 302},
        {R"({"device": 5})", [](const RFID::Config& c) { c.device(); }, 302},
        {R"({"cardTypes": {"ultralight": ["UlvoLUC", 3]}})", [](const RFID::Config& c) { c.ultralightCardTemplates(); }, 302},
        {R"({"cardTypes": {"desfire": {"A9C002": 1}}})", [](const RFID::Config& c) { c.desfireCardTemplates(); }, 302},
        {R"({"samServer": {"topics": [1]}})", [](const RFID::Config& c) { c.samServer(); }, 302},
        {R"({"samServer": {"broker": null}})", [](const RFID::Config& c) { c.samServer(); }, 302},
        {R"({"tagTypes": 3})", [](const RFID::Config& c) { c.tagTypesHF(); }, 305},
        {R"({"cardTypes": []})", [](const RFID::Config& c) { c.desfireCardTemplates(); }, 305},
        {R"({"samServer": "x"})", [](const RFID::Config& c) { c.samServer(); }, 305},
    };
    for (const auto& c : cases) {
        const RFID::Config config = merged(c.file);  // loading never fails
        EXPECT_EQ(errorId([&] { c.read(config); }), c.id) << c.file;
    }
    // The error text names the found type.
    try {
        merged(R"({"baudrate": "fast"})").baudrate();
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
    }
    // Only an object can be merged.
    EXPECT_EQ(errorId([] { RFID::Config config{json()}; }), 312);
    EXPECT_EQ(errorId([] { RFID::Config config{json::array()}; }), 312);
}

} // namespace

TEST(RFIDConfigKeys, KeyStoreKeyIsTakenOnlyWhenWellFormed)
{
    EXPECT_TRUE(RFID::Config().keyStoreKey().empty());
    const std::string hex(48, 'a');
    EXPECT_EQ(RFID::Config(nlohmann::json{{"keyStoreKey", hex}}).keyStoreKey(), std::vector<uint8_t>(24, 0xAA));
    for (const nlohmann::json& bad : {nlohmann::json(hex.substr(2)), nlohmann::json(std::string(48, 'x')), nlohmann::json(5)})
        EXPECT_TRUE(RFID::Config(nlohmann::json{{"keyStoreKey", bad}}).keyStoreKey().empty()) << bad.dump();
}


TEST(RFIDConfigKeys, RebootWaitIsAMinuteUnlessSet)
{
    EXPECT_EQ(RFID::Config().rebootWaitMsec(), 60000u);
    EXPECT_FALSE(RFID::Config().contains("rebootWaitMsec"));  // not written among the defaults
    EXPECT_EQ(RFID::Config(nlohmann::json{{"rebootWaitMsec", 1500}}).rebootWaitMsec(), 1500u);
    EXPECT_THROW(RFID::Config(nlohmann::json{{"rebootWaitMsec", "soon"}}).rebootWaitMsec(), nlohmann::json::type_error);
}

TEST(RFIDConfigKeys, SamServingKeysHaveTheirBuiltInValuesUnlessSet)
{
    const RFID::Config defaults;
    EXPECT_TRUE(defaults.samCommandsEnabled());
    EXPECT_EQ(defaults.samFilePath(), ".");
    EXPECT_FALSE(defaults.contains("samCommandsEnabled"));
    EXPECT_FALSE(defaults.contains("samFilePath"));
    const RFID::Config set(nlohmann::json{{"samCommandsEnabled", false}, {"samFilePath", "/var/lib/rivane/mac"}});
    EXPECT_FALSE(set.samCommandsEnabled());
    EXPECT_EQ(set.samFilePath(), "/var/lib/rivane/mac");
}

// A base from the file that the broker would refuse gives way to the default.
TEST(MQTTConfig, BaseTheBrokerRefusesIsReplacedByTheDefault)
{
    for (const std::string& base : {std::string("$SYS/rfid"), std::string("ulvo/rfid\x01"), std::string("ulvo/\xC2\x85"),
                                     std::string("ulvo/#"), std::string(70000, 'a')})
        EXPECT_EQ(IPC::MQTT::Config(nlohmann::json{{"base", base}}).base(), "ulvo/rfid") << base.substr(0, 20);
    EXPECT_EQ(IPC::MQTT::Config(nlohmann::json{{"base", "bus/7/rfid"}}).base(), "bus/7/rfid");
}

// A hand-edited file: each value the file's table refuses gives way to its
// default with a warning that names the key (never a secret's value), so no
// reader meets a value of the wrong kind later; the rest of the file stands.
TEST(ConfigFile, RefusedValuesGiveWayToTheDefaultsNamed)
{
    testsupport::TempDir dir;
    dir.write("rivane.json", R"({
        "mqtt": {"enabled": "yes", "url": "broker:1883", "username": [1], "password": {"pw": "pw-File-7"},
                 "base": "ulvo/rfid\uffff"},
        "tcp": {"listen_port": "abc", "localonly": false},
        "rfid": {"baudrate": "fast", "samEnabled": 1, "device": "/dev/ttyS1", "tagTypes": {"highFreq": "x"},
                 "samServer": {"broker": null}, "rebootWaitMsec": "soon"},
        "colour": "red"})");
    std::vector<std::string> lines;
    {
        testsupport::LogCapture capture;
        Config config(dir.file("rivane.json"));
        lines = capture.messages();
        EXPECT_TRUE(config.mqtt().enabled());
        EXPECT_EQ(config.mqtt().url(), "broker:1883");
        EXPECT_EQ(config.mqtt().username(), "");
        EXPECT_EQ(config.mqtt().password(), "");
        EXPECT_EQ(config.mqtt().base(), "ulvo/rfid");
        EXPECT_EQ(config.tcp().listenPort(), 1415);
        EXPECT_FALSE(config.tcp().localonly());
        EXPECT_EQ(config.rfid().baudrate(), 115200u);
        EXPECT_TRUE(config.rfid().samEnabled());
        EXPECT_EQ(config.rfid().device(), "/dev/ttyS1");
        EXPECT_EQ(config.rfid().tagTypesHF(), 1u);
        EXPECT_EQ(config.rfid().samServer().broker, "");
        EXPECT_EQ(config.rfid().rebootWaitMsec(), 60000u);
    }
    std::string log;
    for (const std::string& line : lines)
        log += line + "\n";
    for (const char* key : {"mqtt/enabled", "mqtt/username", "mqtt/password", "mqtt/base", "tcp/listen_port",
                            "rfid/baudrate", "rfid/samEnabled", "rfid/tagTypes/highFreq", "rfid/samServer/broker",
                            "rfid/rebootWaitMsec"})
        EXPECT_NE(log.find(std::string(key) + ": "), std::string::npos) << key << "\n" << log;
    EXPECT_EQ(log.find("pw-File-7"), std::string::npos) << log;
}
