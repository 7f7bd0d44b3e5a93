#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "MQTT/Payload.h"
#include "MQTT/Schema.h"

using nlohmann::json;

namespace {

std::string nested(size_t depth, const std::string& inner = "")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct ReadCase {
    std::string name;
    std::string text;
    MQTT::Payload::Kind kind;
};

class PayloadRead : public ::testing::TestWithParam<ReadCase> {};

// Every payload is read once within its bounds; what is refused is shown only
// by its size.
TEST_P(PayloadRead, KindAndLogForm)
{
    const ReadCase& c = GetParam();
    const MQTT::Payload payload = MQTT::readPayload(c.text);
    EXPECT_EQ(payload.kind, c.kind);
    EXPECT_EQ(payload.size, c.text.size());
    const std::string shown = payload.loggable();
    if (payload.json()) {
        EXPECT_TRUE(payload.problem().empty());
        EXPECT_EQ(MQTT::parsePayload(c.text), payload.document);
        EXPECT_LE(MQTT::depthOf(payload.document), MQTT::MaxPayloadDepth);
    } else {
        EXPECT_LE(shown.size(), 64u) << shown;
        if (c.kind != MQTT::Payload::Kind::Empty) {
            EXPECT_NE(shown.find(std::to_string(c.text.size()) + " bytes"), std::string::npos) << shown;
            EXPECT_THROW(MQTT::parsePayload(c.text), MQTT::PayloadError);
            EXPECT_FALSE(payload.problem().empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PayloadRead,
    ::testing::Values(ReadCase{"empty", "", MQTT::Payload::Kind::Empty},
                      ReadCase{"object", R"({"a":[1,{"b":null}]})", MQTT::Payload::Kind::Json},
                      ReadCase{"text", "Hello [[[ world", MQTT::Payload::Kind::Text},
                      ReadCase{"numberPastADouble", R"({"volume":1e99999})", MQTT::Payload::Kind::Text},
                      ReadCase{"atBound", nested(MQTT::MaxPayloadDepth, "1"), MQTT::Payload::Kind::Json},
                      ReadCase{"pastBound", nested(MQTT::MaxPayloadDepth + 1), MQTT::Payload::Kind::TooDeep},
                      ReadCase{"deepObjects",
                               [] {
                                   std::string s;
                                   for (int i = 0; i < 100; ++i)
                                       s += R"({"password":"hunter2","a":)";
                                   return s + "1" + std::string(100, '}');
                               }(),
                               MQTT::Payload::Kind::TooDeep},
                      ReadCase{"deep200k", nested(100000), MQTT::Payload::Kind::TooDeep},
                      ReadCase{"unclosed200k", std::string(200000, '['), MQTT::Payload::Kind::Text},
                      ReadCase{"tooLarge", "[" + std::string(MQTT::MaxPayloadBytes, ' ') + "]",
                               MQTT::Payload::Kind::TooLarge}),
    [](const auto& info) { return info.param.name; });

// Documents built in the program may nest deeper than any payload: masking
// and its text give a mark instead of walking them.
TEST(PayloadDepth, MaskingADeepDocumentNeverRecurses)
{
    const json deep = json::parse(nested(100000, "1"));
    EXPECT_EQ(MQTT::depthOf(deep), 100000u);
    EXPECT_TRUE(MQTT::maskSecrets(deep).is_string());
    EXPECT_LE(MQTT::maskedText(deep).size(), 64u);
    const MQTT::Schema schema({{.key = "a", .kind = MQTT::Kind::Any}});
    EXPECT_TRUE(schema.masked(json::parse(R"({"a":)" + nested(100000) + "}")).is_string());
}

struct UrlCase {
    const char* url;
    const char* masked;
};

class UrlMask : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlMask, PasswordByParsing)
{
    EXPECT_EQ(MQTT::maskedUrl(GetParam().url), GetParam().masked);
    // The same URL as a value at any depth of a document.
    const std::string text = MQTT::maskedText(json{{"x", {{"y", json::array({GetParam().url})}}}});
    EXPECT_NE(text.find(json(GetParam().masked).dump()), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlMask,
    ::testing::Values(UrlCase{"ftp://u:topsecret@h/p", "ftp://u:********@h/p"},
                      UrlCase{"tcp://u:p/a?b#c@host:1883", "tcp://u:********@host:1883"},
                      UrlCase{"mqtt://user:p@ss:w0rd@broker", "mqtt://user:********@broker"},
                      UrlCase{"http://u:s%40t@h/x?y#z", "http://u:********@h/x?y#z"},
                      UrlCase{"u:pw@127.0.0.1:1883", "u:********@127.0.0.1:1883"},
                      UrlCase{"u:p#?/@[::1]:8883/x", "u:********@[::1]:8883/x"},
                      UrlCase{"ftp://user:secret@host:21/p/a:b@c", "ftp://user:********@host:21/p/a:b@c"},
                      UrlCase{"t#p://user:hunter22@broker:1883", "t#p://user:********@broker:1883"},
                      UrlCase{"ftp://loader:pa55word@10.0(0.1/up", "ftp://loader:********@10.0(0.1/up"},
                      UrlCase{"loader:pa55word@!0.0.0ftp://loader:pa55word@!0.0.0.1/up", "loader:********@!0.0.0.1/up"},
                      UrlCase{"loader:@pa55word@!0.0.0ftp://loader:pa55word@!0.0.0.1/up", "loader:********@!0.0.0.1/up"},
                      UrlCase{"ftp://u:p@ss@10.0(0.1/a@b", "ftp://u:********@b"},
                      UrlCase{"x@!0.0.0ft:/p/loader:pa55word@!0.0fpt://loader:pa55word@!0.1/up", "x@!0.0.0ft:********@!0.1/up"},
                      UrlCase{"see ?loader:pa55word@h1/x and ftp://l2:pw2@h2", "see ?loader:********@h1/x and ftp://l2:********@h2"},
                      UrlCase{"ftp://host/p:q@r", "ftp://host/p:q@r"},
                      UrlCase{"ftp://a:pw1@h1/x ftp://b:pw2@h2/y", "ftp://a:********@h1/x ftp://b:********@h2/y"},
                      UrlCase{"127.0.0.1:1883", "127.0.0.1:1883"},
                      UrlCase{"http://host:8080/path", "http://host:8080/path"},
                      UrlCase{"http://user@h/", "http://user@h/"},
                      UrlCase{"ssl://[::1]:8883", "ssl://[::1]:8883"},
                      UrlCase{"plain words: not a url", "plain words: not a url"}));

// A table of secrets, each under a name a service or a command uses; none of
// them survives masking, and what only says which key it is stays readable.
TEST(SecretNames, MaskedAtAnyDepthInAnyCase)
{
    const json document = json::parse(R"({
        "Password": "s-ostrel",
        "PASS": "s-pass",
        "sam": {"unlock": {"key": "s-unlock", "keyNo": 3}},
        "changeKey": {"key": {"position": 2, "version": 1, "data": "s-changekey"}},
        "newKey": {"data": ["s-array1"]},
        "samUnlockKeys": ["s-k1", "s-k2"],
        "keyStoreKey": "s-keystore",
        "wifi": {"pre-shared-key": "s-wifi", "PSK": "s-psk2"},
        "api": {"access_token": "s-token", "pin": 1234},
        "printer": [{"Secret": "s-printer"}],
        "url": "mqtt://u:s-url/x@h",
        "isMasterKey": true,
        "data": "plain-data",
        "keyNo": 7
    })");
    const std::string text = MQTT::maskedText(document);
    for (const char* secret : {"s-ostrel", "s-pass", "s-unlock", "s-changekey", "s-array1", "s-k1", "s-k2",
                               "s-keystore", "s-wifi", "s-psk2", "s-token", "1234", "s-printer", "s-url"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    const json masked = json::parse(text);
    EXPECT_EQ(masked["changeKey"]["key"]["position"], 2);
    EXPECT_EQ(masked["sam"]["unlock"]["keyNo"], 3);
    EXPECT_EQ(masked["isMasterKey"], true);
    EXPECT_EQ(masked["data"], "plain-data");
    EXPECT_EQ(masked["keyNo"], 7);
}

// The text of a log record: the same masking within a byte bound, whatever
// the bound cuts (a string too long for what is left is shown by its size,
// never cut before its password), and no deeper than any payload may be.
TEST(SecretNames, MaskedWithinABoundAtEveryCut)
{
    const json document = json::parse(R"({
        "name": "unit-7",
        "url": "mqtt://u:s-url/x@h",
        "sam": {"unlock": {"key": "s-unlock", "keyNo": 3}},
        "samUnlockKeys": ["s-k1", "s-k2"],
        "printer": [{"Secret": "s-printer", "speed": 3}],
        "long": "ftp://loader:s-long@10.0.0.1/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
        "api": {"access_token": "s-token", "pin": 1234}
    })");
    const std::string whole = MQTT::maskedText(document);
    EXPECT_EQ(MQTT::maskedText(document, 100000), whole);
    for (size_t bound = 0; bound <= whole.size(); ++bound) {
        const std::string text = MQTT::maskedText(document, bound);
        for (const char* secret : {"s-url", "s-unlock", "s-k1", "s-k2", "s-printer", "s-long", "s-token", "1234"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        EXPECT_LE(text.size(), bound + 64) << text;
        EXPECT_TRUE(text == whole || text.find("... (shown in part)") != std::string::npos) << text;
    }
    const std::string longSize = std::to_string(document["long"].get_ref<const std::string&>().size());
    EXPECT_NE(MQTT::maskedText(document, 60).find("\"long\":\"(" + longSize + " bytes)\""), std::string::npos)
        << MQTT::maskedText(document, 60);
    const json deep = json::parse(nested(100000, "1"));
    EXPECT_LE(MQTT::maskedText(deep, 4096).size(), 64u + 64u * 2);
    EXPECT_NE(MQTT::maskedText(deep, 4096).find("(nested too deeply)"), std::string::npos);
}

// Published settings sent back: what is masked means "keep the stored one";
// what was changed is taken.
TEST(SecretNames, MaskedValuesSentBackKeepTheStoredOnes)
{
    const json stored = json::parse(R"({"mqtt":{"password":"pw-1","url":"tcp://u:p/w@h:1883"},
        "printer":{"pin":1234,"Password":"pw-2","speed":3},"keys":["k1","k2"]})");
    json sent = MQTT::maskSecrets(stored);
    sent["printer"]["speed"] = 4;
    sent["mqtt"]["user"] = "new";
    json expected = stored;
    expected["printer"]["speed"] = 4;
    expected["mqtt"]["user"] = "new";
    EXPECT_EQ(MQTT::keepMaskedSecrets(sent, stored), expected);
    // A new secret or a new address is taken as sent.
    const json changed = json::parse(R"({"mqtt":{"password":"pw-3","url":"tcp://u:********@other:1883"}})");
    EXPECT_EQ(MQTT::keepMaskedSecrets(changed, stored), changed);
}

} // namespace
