#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MQTT/Config.h"
#include "MQTT/Schema.h"
#include "Settings.h"
#include "VariantMap.h"

using nlohmann::json;

namespace {

const MQTT::Schema& sample()
{
    static const MQTT::Schema schema({
        {.key = "base", .kind = MQTT::Kind::Topic},
        {.key = "password", .kind = MQTT::Kind::Text, .secret = true},
        {.key = "tcp/port", .kind = MQTT::Kind::Integer, .min = 1, .max = 65535},
        {.key = "statusPeriod", .kind = MQTT::Kind::Integer, .min = 1},
        {.key = "ratio", .kind = MQTT::Kind::Number, .min = 0, .max = 1},
        {.key = "mode", .kind = MQTT::Kind::Choice, .choices = {"fast", "slow"}},
        {.key = "on", .kind = MQTT::Kind::Boolean},
        {.key = "data/url", .kind = MQTT::Kind::Url, .address = {.schemes = {"http", "https"}, .path = true}},
        {.key = "types/*/limit", .kind = MQTT::Kind::Integer, .min = 0, .max = 9},
        {.key = "extra", .kind = MQTT::Kind::Any},
    });
    return schema;
}

struct CheckCase {
    const char* document;
    const char* key;  // empty: accepted
};

class SchemaCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SchemaCheck, RefusesWithTheKey)
{
    const auto refusal = sample().check(json::parse(GetParam().document));
    if (std::string(GetParam().key).empty()) {
        EXPECT_FALSE(refusal) << refusal->text();
    } else {
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->key, GetParam().key) << refusal->text();
        EXPECT_FALSE(refusal->reason.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SchemaCheck,
                         ::testing::Values(CheckCase{R"({"base":"ulvo/x","tcp":{"port":1}})", ""},
                                           CheckCase{R"({"base":"#"})", "base"},
                                           CheckCase{R"({"base":"ulvo/+/x"})", "base"},
                                           CheckCase{R"({"base":""})", "base"},
                                           CheckCase{"{\"base\":\"a\\u0000b\"}", "base"},
                                           CheckCase{R"({"base":42})", "base"},
                                           CheckCase{R"({"tcp":{"port":"x"}})", "tcp/port"},
                                           CheckCase{R"({"tcp":{"port":0}})", "tcp/port"},
                                           CheckCase{R"({"tcp":{"port":65536}})", "tcp/port"},
                                           CheckCase{R"({"tcp":{"port":80.5}})", "tcp/port"},
                                           CheckCase{R"({"tcp":{"port":65535}})", ""},
                                           CheckCase{R"({"tcp":5})", "tcp"},
                                           CheckCase{R"({"statusPeriod":-5})", "statusPeriod"},
                                           CheckCase{R"({"statusPeriod":0})", "statusPeriod"},
                                           CheckCase{R"({"statusPeriod":1e30})", "statusPeriod"},
                                           CheckCase{R"({"ratio":1.5})", "ratio"},
                                           CheckCase{R"({"ratio":0.5})", ""},
                                           CheckCase{R"({"mode":"zero"})", "mode"},
                                           CheckCase{R"({"mode":"slow"})", ""},
                                           CheckCase{R"({"on":1})", "on"},
                                           CheckCase{R"({"data":{"url":"file:///etc/hostname"}})", "data/url"},
                                           CheckCase{R"({"data":{"url":"HTTPS://x/y"}})", ""},
                                           CheckCase{R"({"types":{"a":{"limit":3}}})", ""},
                                           CheckCase{R"({"types":{"a":{"limit":10}}})", "types/a/limit"},
                                           CheckCase{R"({"types":{"a":{"other":1}}})", "types/a/other"},
                                           CheckCase{R"({"extra":{"anything":[1]}})", ""},
                                           CheckCase{R"({"nope":1})", "nope"},
                                           CheckCase{R"({"a/b":1})", "(document)"},
                                           CheckCase{R"([1])", "(document)"}));

TEST(Schema, MasksSecretsOfTheTableAndByName)
{
    const json masked = sample().masked(json::parse(
        R"({"password":"hunter2","extra":{"pin":1234,"url":"ftp://u:topsecret@h/p","psk":"A1B2"}})"));
    const std::string text = masked.dump();
    for (const char* secret : {"hunter2", "1234", "topsecret", "A1B2"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_NE(text.find("ftp://u:********@h/p"), std::string::npos) << text;
}

TEST(Schema, LoggablePayloadNeverQuotesWhatIsNotJson)
{
    EXPECT_EQ(MQTT::loggablePayload("password=hunter2"), "(16 bytes, not JSON)");
    EXPECT_EQ(MQTT::loggablePayload(R"({"pin":4321})"), R"({"pin":"********"})");
    try {
        const json never = json::parse(R"({"password":"hunter2)");
        FAIL() << never.dump();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(MQTT::failureText(e).find("hunter2"), std::string::npos) << MQTT::failureText(e);
    }
}

// The getters never throw on what a store may hold: texts from cards with
// any byte, and paths whose levels disagree.
TEST(Getters, AnswerInsteadOfThrowing)
{
    VariantMap map;
    map.set("card/name", Variant(std::string("a\xff\xfe")));
    Variant got;
    ASSERT_NO_THROW(got = map.get("card"));
    EXPECT_EQ(got.type(), Variant::Map);
    EXPECT_NE(got.toString().find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD

    SettingStore store;
    store.set("s/name", Variant(std::string("\xc3")));
    ASSERT_NO_THROW(got = store.get("s"));
    EXPECT_EQ(got.type(), Variant::Map);

    for (const char* key : {"a", "x"}) {
        VariantMap clash;
        clash.set("x/a", Variant(1));
        clash.set("x/a/b", Variant(2));
        ASSERT_NO_THROW(got = clash.get("x")) << key;
        EXPECT_EQ(got.type(), Variant::Null);
    }
    store.set("m/log", Variant(1));
    store.set("m/log/payload", Variant(true));
    ASSERT_NO_THROW(got = store.get("m"));
    EXPECT_EQ(got.type(), Variant::Null);
}

} // namespace
