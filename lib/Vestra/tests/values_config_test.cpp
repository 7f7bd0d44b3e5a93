/*
 * Checks MQTT::Config through its getters, its JSON form and the log lines it writes. The
 * constructor takes a base topic and an owner's name: the first becomes a default value, the
 * second the prefix of log messages. Later layers go over the defaults, from fromJson or the
 * setters, and loadDefaults puts the defaults back. LogCapture records messages while it is in
 * scope, so where a test creates it decides which messages it sees.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MQTT/Config.h"
#include "LogCapture.h"

using nlohmann::json;

namespace {

// An indent of -1 puts the document on one line without spaces, and the JSON library keeps object
// members sorted by name, so the text can be compared as a plain string.
std::string compact(const json& value)
{
    return value.dump(-1, ' ', false);
}

TEST(MQTTConfig, DefaultsAndTheirJsonForm)
{
    // The capture has to exist before the config, because the constructor is what logs the
    // message.
    testsupport::LogCapture capture;
    const MQTT::Config config("ulvo/tenvik", "MQTT");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"[MQTT::Config] Loading default configuration."});
    EXPECT_EQ(compact(config.toJson()),
              R"({"base":"ulvo/tenvik","keepAliveSec":20,"log":{"payload":false,"published":false,)"
              R"("received":false,"subscriptions":false},"monitorPeriod":200,"password":"",)"
              R"("url":"127.0.0.1:1883","username":""})");
    EXPECT_EQ(config.getUrl(), "127.0.0.1:1883");
    EXPECT_EQ(config.getBase(), "ulvo/tenvik");
    EXPECT_EQ(config.getUsername(), "");
    EXPECT_EQ(config.getPassword(), "");
    EXPECT_EQ(config.getKeepAlive(), 20u);
    EXPECT_FALSE(config.getLogPayload());
    EXPECT_FALSE(config.getLogSubscriptions());
    EXPECT_FALSE(config.getLogPublished());
    EXPECT_FALSE(config.getLogReceived());
    EXPECT_EQ(config.get("monitorPeriod"), Variant(200));
}

TEST(MQTTConfig, KeepAliveReadsAnyJsonType)
{
    MQTT::Config config("b", "MQTT");
    // A number in a string is converted, so "30" gives 30, while text without a number gives 0 and
    // does not throw.
    const std::pair<const char*, unsigned> cases[] = {
        {R"({"keepAliveSec":60})", 60}, {R"({"keepAliveSec":"30"})", 30}, {R"({"keepAliveSec":"abc"})", 0}};
    for (const auto& [document, expected] : cases) {
        config.fromJson(json::parse(document));
        EXPECT_EQ(config.getKeepAlive(), expected) << document;
    }
}

TEST(MQTTConfig, JsonSectionsMergeOverDefaults)
{
    MQTT::Config config("b", "MQTT");
    // The log section holds only one of its four flags; the other three must keep their default
    // instead of vanishing with the replaced section.
    config.fromJson(json::parse(R"({"log":{"payload":true},"url":"broker:1883"})"));
    EXPECT_TRUE(config.getLogPayload());
    EXPECT_FALSE(config.getLogSubscriptions());
    EXPECT_FALSE(config.getLogPublished());
    EXPECT_FALSE(config.getLogReceived());
    EXPECT_EQ(config.getUrl(), "broker:1883");
    EXPECT_EQ(config.getBase(), "b");
}

TEST(MQTTConfig, SettersAndReloadingDefaults)
{
    MQTT::Config config("ulvo/rfid", "SAM");
    config.setBase("ulvo/other");
    config.setUrl("10.0.0.2:1883");
    config.setUsername("user");
    config.setPassword("pw");
    config.setLogPayload(true);
    config.setLogSubscriptions(true);
    config.set("extra", Variant("kept"));
    EXPECT_EQ(config.getBase(), "ulvo/other");
    EXPECT_EQ(config.getUrl(), "10.0.0.2:1883");
    EXPECT_EQ(config.getUsername(), "user");
    EXPECT_EQ(config.getPassword(), "pw");
    EXPECT_TRUE(config.getLogPayload());
    EXPECT_TRUE(config.getLogSubscriptions());

    // Taken before the reload, so that the last check can show the copy does not follow later
    // changes to its source.
    const MQTT::Config copy = config;
    EXPECT_EQ(copy.toJson(), config.toJson());

    // Created after the constructor has logged, so that only the message of the reload is
    // captured.
    testsupport::LogCapture capture;
    config.loadDefaults();
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"[SAM::Config] Loading default configuration."});
    // The base goes back to the constructor's argument, not to a fixed text.
    EXPECT_EQ(config.getBase(), "ulvo/rfid");
    EXPECT_EQ(config.getUrl(), "127.0.0.1:1883");
    EXPECT_EQ(config.getPassword(), "");
    EXPECT_FALSE(config.getLogPayload());
    // Reloading overwrites the keys that have a default and leaves others alone; it does not empty
    // the config first.
    EXPECT_EQ(config.get("extra"), Variant("kept"));
    EXPECT_NE(copy.toJson(), config.toJson());
}

TEST(MQTTConfig, LogFormatsWithTheOwnersName)
{
    // The percent sign in the name must come out unchanged: the name may not become part of the
    // format string that consumes 1883.
    const MQTT::Config config("b", "100%");
    testsupport::LogCapture capture;
    config.log(Log::Info, "port %d", 1883);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"[100%::Config] port 1883"});
}

TEST(MQTTConfig, PrintHidesThePassword)
{
    MQTT::Config config("b", "MQTT");
    config.setPassword("broker-secret");
    testsupport::LogCapture capture;
    config.print();
    for (const std::string& line : capture.messages())
        EXPECT_EQ(line.find("broker-secret"), std::string::npos) << line;
}

} // namespace
