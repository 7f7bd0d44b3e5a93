// The JSON view of the settings (expected documents from Python's json),
// its masked form, and the checked write behind the configuration-set
// commands.
#include <QJsonObject>

#include <gtest/gtest.h>

#include "Configuration.h"
#include "LotvarTest.h"
#include "RefusedTopics.h"
#include "manager/JsonSettings.h"
#include "manager/RemoteSettings.h"
#include "manager/Secrets.h"

using lotvartest::LogRecorder;
using lotvartest::pythonJson;
using lotvartest::SettingsFile;

namespace {

struct JsonCase {
    const char* name;
    QMap<QString, QVariant> input;
    const char* expected;  // a Python expression
};

QMap<QString, QVariant> indices(int count)
{
    QMap<QString, QVariant> map;
    for (int i = 1; i <= count; ++i)
        map.insert(QString("list/%1/n").arg(i), i);
    map.insert("list/size", count);
    return map;
}

} // namespace

TEST(JsonSettings, TurnsKeysIntoNestedObjectsAndArrays)
{
    const JsonCase cases[] = {
        {"sections",
         {{"log/color", false}, {"log/level", 2}, {"log/stderr", false}, {"log/syslog", true},
          {"mqtt/port", 1883}},
         R"({"log": {"color": "false", "level": "2", "stderr": "false", "syslog": "true"},
             "mqtt": {"port": "1883"}})"},
        {"top level key", {{"plain", "v"}, {"a/b", "w"}}, R"({"plain": "v", "a": {"b": "w"}})"},
        {"nested path", {{"a/b/c", "x"}}, R"({"a": {"b": {"c": "x"}}})"},
        {"array", {{"list/1/name", "a"}, {"list/2/name", "b"}, {"list/2/id", 7}, {"list/size", 2}},
         R"({"list": [{"name": "a"}, {"id": "7", "name": "b"}]})"},
        {"no size key", {{"list/1/name", "a"}, {"list/2/name", "b"}},
         R"({"list": {"1": {"name": "a"}, "2": {"name": "b"}}})"},
        {"size key alone", {{"list/size", 0}}, R"({"list": {"size": "0"}})"},
        {"twelve elements", indices(12), "{'list': [{'n': str(i)} for i in range(1, 13)]}"},
        {"empty", {}, "{}"},
        {"array below a path", {{"a/list/1/x", "1"}, {"a/list/size", 1}, {"a/y", "2"}},
         R"({"a": {"list": [{"x": "1"}], "y": "2"}})"},
        {"longer name beside an array", {{"list/1/n", "1"}, {"list/size", 1}, {"listx/a", "2"}},
         R"({"list": [{"n": "1"}], "listx": {"a": "2"}})"},
        {"index 0: no element", {{"list/0/n", "0"}, {"list/1/n", "1"}, {"list/size", 1}},
         R"({"list": [{"n": "1"}]})"},
        {"fields after the field", {{"list/1/a/b", "1"}, {"list/size", 1}}, R"({"list": [{"a": "1"}]})"},
        {"sparse indices", {{"list/1/n", "1"}, {"list/5/n", "5"}, {"list/size", 5}},
         R"({"list": [{"n": "1"}, {"n": "5"}]})"},
        {"nested arrays: the longer name wins",
         {{"r/1/s/1/v", "a"}, {"r/1/s/size", 1}, {"r/2/n", "b"}, {"r/size", 2}},
         R"({"r": [{"n": "b"}]})"},
    };
    for (const auto& c : cases) {
        manager::JsonSettings json;
        const QJsonDocument got = json.settingsToJson(c.input);
        EXPECT_EQ(got, pythonJson(c.expected))
            << c.name << ": " << got.toJson(QJsonDocument::Compact).toStdString();
    }
}

TEST(JsonSettings, MaskedViewHidesTheTwoSecrets)
{
    SettingsFile file("[mqtt]\npassword=topsecret\nport=1883\n"
                      "[RouteRecorder]\nftp=ftp://rec:hunter2@ftp.example:21/up\n");
    Configuration config;
    const QByteArray plain = config.toJsonDoc().toJson();
    const QByteArray masked = config.toMaskedJsonDoc().toJson();
    EXPECT_TRUE(plain.contains("topsecret"));
    EXPECT_FALSE(masked.contains("topsecret"));
    EXPECT_FALSE(masked.contains("hunter2"));
    EXPECT_EQ(config.toMaskedJsonDoc(),
              pythonJson(R"({"mqtt": {"password": "********", "port": "1883"},
                             "RouteRecorder": {"ftp": "ftp://rec:********@ftp.example:21/up"}})"));
}

TEST(Secrets, MaskOnlyWhatIsSecret)
{
    using manager::secrets::masked;
    const struct {
        const char* key;
        const char* value;
        const char* shown;
    } cases[] = {
        {"mqtt/password", "pw", "********"},
        {"mqtt/password", "", ""},
        {"mqtt/username", "user", "user"},
        {"RouteRecorder/ftp", "ftp://u:p@h/x", "ftp://u:********@h/x"},
        {"RouteRecorder/ftp", "ftp://u:p:q@h/x", "ftp://u:********@h/x"},
        {"RouteRecorder/ftp", "ftp://u@h/x", "ftp://u@h/x"},
        {"RouteRecorder/ftp", "ftp://h/x@y", "ftp://h/x@y"},
        {"RouteRecorder/ftp", "ftp://u:p@w@h/x", "ftp://u:********@h/x"},
        {"RouteRecorder/ftp", "", ""},
        {"assistedData/url", "http://agps:s/e?c#r@xtra.example:8080/x.bin", "http://agps:********@xtra.example:8080/x.bin"},
        {"assistedData/url", "http://xtra.example/x.bin", "http://xtra.example/x.bin"},
        {"mqtt/url", "bus:p@ss@127.0.0.1:1883", "bus:********@127.0.0.1:1883"},
        {"device/Password", "pw", "********"},
        {"modem/pin", "1234", "********"},
        {"mqtt/port", "1883", "1883"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(masked(c.key, c.value), c.shown) << c.key << " " << c.value;
}

TEST(RemoteSettings, KeepsMaskedSecretsAndAppliesAValidSet)
{
    SettingsFile file("[mqtt]\nusername=svc\npassword=topsecret\n[RouteRecorder]\nftp=ftp://rec:hunter2@ftp.example/up\n");
    Configuration config;
    LogRecorder log;
    const QJsonObject payload = QJsonDocument::fromJson(R"({
        "mqtt": {"password": "********", "port": 1999},
        "RouteRecorder": {"ftp": "ftp://rec:********@ftp.example/up", "keepDays": 5},
        "simulation": {"updateIntervalMsec": 500},
        "assistedData": {"days": 3, "url": "https://example.org/xtra.bin"},
        "gps": {"/storeFixesFile": "fixes.txt"}
    })").object();
    ASSERT_TRUE(manager::applyRemoteSettings(config, payload, "[Test] "));

    EXPECT_EQ(config.get("mqtt/password").toString(), "topsecret");
    EXPECT_EQ(config.get("mqtt/port").toString(), "1999");
    EXPECT_EQ(config.get("RouteRecorder/ftp").toString(), "ftp://rec:hunter2@ftp.example/up");
    EXPECT_EQ(config.get("RouteRecorder/keepDays").toString(), "5");
    EXPECT_EQ(config.get("simulation/updateIntervalMsec").toString(), "500");
    EXPECT_EQ(config.get("assistedData/days").toString(), "3");
    EXPECT_EQ(config.get("assistedData/url").toString(), "https://example.org/xtra.bin");
    EXPECT_EQ(config.get("gps/storeFixesFile").toString(), "fixes.txt");
    EXPECT_FALSE(log.contains("topsecret"));
}

// One refused entry refuses the whole set: the file keeps every byte, and
// the answer names the key.
TEST(RemoteSettings, ARefusedEntryRefusesTheWholeSet)
{
    const struct {
        const char* payload;
        const char* key;
    } cases[] = {
        {R"({"mqtt": {"port": "abc"}})", "mqtt/port"},
        {R"({"mqtt": {"port": 0}})", "mqtt/port"},
        {R"({"mqtt": {"port": 70000}})", "mqtt/port"},
        {R"({"mqtt": {"broker": 42}})", "mqtt/broker"},
        {R"({"mqtt": {"password": 1234}})", "mqtt/password"},
        {R"({"assistedData": {"days": "zero"}})", "assistedData/days"},
        {R"({"assistedData": {"retry": -5}})", "assistedData/retry"},
        {R"({"assistedData": {"retry": 1.5}})", "assistedData/retry"},
        {R"({"assistedData": {"url": "file:///etc/hostname"}})", "assistedData/url"},
        {R"({"assistedData": {"url": "ftp://h/x"}})", "assistedData/url"},
        {R"({"assistedData": {"file": "sub/agps.bin"}})", "assistedData/file"},
        {R"({"simulation": {"directory": "/etc"}})", "simulation/directory"},
        {R"({"RouteRecorder": {"path": "../x"}})", "RouteRecorder/path"},
        {R"({"gps": {"legacyMode": "yes"}})", "gps/legacyMode"},
        {R"({"gpspub": {"data": "ulvo/#"}})", "gpspub/data"},
        {R"({"locsub": {"routeSet": ""}})", "locsub/routeSet"},
        {R"({"mqtt": {"will_topic": "a/+/b"}})", "mqtt/will_topic"},
        {R"({"mqtt": {"broker": ""}})", "mqtt/broker"},
        {R"({"mqtt": {"broker": "user:pw@localhost"}})", "mqtt/broker"},
        {R"({"mqtt": {"id": ""}})", "mqtt/id"},
        {R"({"mqtt": {"username": ""}})", "mqtt/password"},
        {R"({"gpspubQos": {"data": 1}})", "gpspubQos/data"},
        {R"({"gpspub": {"dataQos": 3}})", "gpspub/dataQos"},
        {R"({"unknown": {"x": 1}})", "unknown/x"},
        {R"({"skipped": 5})", "skipped"},
    };
    for (const auto& c : cases) {
        const std::string content = "[mqtt]\npassword=topsecret\nport=1884\n";
        SettingsFile file(content);
        Configuration config;
        LogRecorder log;
        // A valid entry beside the refused one, which must not be written either.
        const QByteArray inner = QByteArray(c.payload).mid(1, int(strlen(c.payload)) - 2);
        const QJsonObject payload = QJsonDocument::fromJson("{\"log\": {\"color\": true}, " + inner + "}").object();
        ASSERT_FALSE(payload.isEmpty()) << c.payload;
        QString error;
        EXPECT_FALSE(manager::applyRemoteSettings(config, payload, "[Test] ", &error)) << c.payload;
        EXPECT_TRUE(error.startsWith(c.key)) << c.payload << ": " << error.toStdString();
        EXPECT_EQ(file.read(), content) << c.payload;
        EXPECT_NE(config.get("log/color").toString(), "true") << c.payload;
        EXPECT_FALSE(log.contains("topsecret")) << c.payload;
    }
}

// Topics the broker refuses, in the published and subscribed groups and as
// the will: refused by name, the file unchanged.
TEST(RemoteSettings, TopicsTheBrokerRefusesAreRefused)
{
    const std::string content = "[mqtt]\nusername=svc\npassword=topsecret\n";
    SettingsFile file(content);
    Configuration config;
    for (const char* key : {"gpspub/data", "gpssub/configSet", "locpub/status", "mqtt/will_topic"}) {
        const QString group = QString(key).section('/', 0, 0);
        const QString name = QString(key).section('/', 1);
        for (const std::string& topic : testsupport::refusedTopicsJson()) {
            const QByteArray text = QByteArray::fromStdString(R"({")" + group.toStdString() + R"(": {")" +
                                                              name.toStdString() + R"(": )" + topic + "}}");
            const QJsonObject payload = QJsonDocument::fromJson(text).object();
            ASSERT_FALSE(payload.isEmpty()) << topic.substr(0, 40);
            QString error;
            EXPECT_FALSE(manager::applyRemoteSettings(config, payload, "[Test] ", &error)) << key << topic.substr(0, 40);
            EXPECT_TRUE(error.startsWith(key)) << topic.substr(0, 40) << ": " << error.toStdString();
        }
    }
    EXPECT_EQ(file.read(), content);
}

TEST(RemoteSettings, NewSecretsAndPlainRelativePathsAreWritten)
{
    SettingsFile file("[mqtt]\nusername=svc\npassword=old\n");
    Configuration config;
    const QJsonObject payload = QJsonDocument::fromJson(R"({
        "mqtt": {"password": "new"},
        "RouteRecorder": {"path": "export/rec2", "ftp": "ftp://u:********@h/x"},
        "simulation": {"directory": "./routes/a..b"}
    })").object();
    ASSERT_TRUE(manager::applyRemoteSettings(config, payload, "[Test] "));
    EXPECT_EQ(config.get("mqtt/password").toString(), "new");
    EXPECT_EQ(config.get("RouteRecorder/path").toString(), "export/rec2");
    // Not the masked form of the stored (empty) URL: taken as sent.
    EXPECT_EQ(config.get("RouteRecorder/ftp").toString(), "ftp://u:********@h/x");
    EXPECT_EQ(config.get("simulation/directory").toString(), "./routes/a..b");
}

TEST(RemoteSettings, AnUnreadableFileRefusesTheWholeSet)
{
    const std::string content = "[mqtt\nport=1884\n";
    SettingsFile file(content);
    Configuration config;
    LogRecorder log;
    EXPECT_FALSE(manager::applyRemoteSettings(config, QJsonDocument::fromJson(R"({"mqtt": {"port": 1}})").object(),
                                              "[Test] "));
    EXPECT_EQ(file.read(), content);
    EXPECT_TRUE(log.contains("warning [Test] Configuration set refused"));
}
