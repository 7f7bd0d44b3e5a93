// Rivane's MQTT interface in process, on a private mosquitto, over the card
// engine on the simulated reader: subscriptions and will, the dispatch of
// plain and request/response commands, the configuration commands, and the
// lanes, bounded in count and bytes, beside the events, which do not wait
// for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "MQTTService.h"
#include "DeepPayloads.h"
#include "FreePort.h"
#include "TimeFactor.h"
#include "LogCapture.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "RFIDConfig.h"
#include "RefusedTopics.h"
#include "Subscriber.h"
#include "WaitFor.h"
#include "engine_fixture.h"
#include "ProcessCost.h"
#include "mqtt_large.h"
#include "mqtt_burst.h"
#include "mqtt_config_race.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class MQTTServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() { broker = new testsupport::Mosquitto(); }
    static void TearDownTestSuite()
    {
        delete broker;
        broker = nullptr;
    }

    // A service on its own base, connected.
    void start(RFID::Manager& manager, const std::string& base)
    {
        m_base = base;
        const size_t before = subscriptionsAnswered();
        service = std::make_unique<IPC::MQTT::Service>(
            IPC::MQTT::Config(json{{"url", broker->url()}, {"base", base}}), manager);
        service->run(false);
        ASSERT_TRUE(service->waitConnected(20000));
        ASSERT_TRUE(subscribedAgain(before));
    }
    size_t subscriptionsAnswered() const
    {
        return occurrences(broker->log(), "Sending SUBACK to rivane_" + std::to_string(::getpid()));
    }
    // All 24 subscriptions of a connection made since `before` are in place.
    bool subscribedAgain(size_t before) const
    {
        return testsupport::waitFor([&] { return subscriptionsAnswered() >= before + 24; }, 20s);
    }

    void TearDown() override
    {
        if (service) {
            service->stop();
            service->waitStop();
        }
        service.reset();
    }

    // Publishes on a topic and returns the first payload on the answer
    // topic ("null" after the limit). Relative topics are below the base.
    std::string exchange(const std::string& topic, const std::string& payload, const std::string& answer,
                         int seconds = 20)
    {
        auto reply = broker->subscribeAsync(full(answer), 1, seconds);
        broker->publish(full(topic), payload);
        const std::string line = reply.get();
        const size_t blank = line.find(' ');
        if (blank == std::string::npos)
            ADD_FAILURE() << "no answer on " << full(answer) << "\n" << broker->log().substr(broker->log().size() > 3000 ? broker->log().size() - 3000 : 0);
        return blank == std::string::npos ? "null" : line.substr(blank + 1, line.size() - blank - 2);
    }

    std::string full(const std::string& topic) const { return topic[0] == '/' ? topic.substr(1) : m_base + "/" + topic; }

    static testsupport::Mosquitto* broker;
    rivane_test::Engine engine;
    std::unique_ptr<IPC::MQTT::Service> service;
    std::string m_base;
};

testsupport::Mosquitto* MQTTServiceTest::broker = nullptr;

TEST_F(MQTTServiceTest, SubscribesToItsCommandsLeavesAWillAndPublishesItsStatus)
{
    engine.startIdle();
    start(*engine.manager, "sub/rfid");
    const std::string log = broker->log();
    // The will of the connection.
    EXPECT_NE(log.find("Will message specified (20 bytes) (r1, q1)."), std::string::npos) << log;
    std::vector<std::string> subscribed;
    const std::regex line(R"(\t(sub/rfid/\S+) \(QoS (\d)\))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        subscribed.push_back((*it)[1]);
        EXPECT_EQ((*it)[2], "0");
    }
    EXPECT_EQ(subscribed, IPC::MQTT::Service::subscriptionTopics("sub/rfid"));
    ASSERT_EQ(subscribed.size(), 24u);
    EXPECT_EQ(subscribed.front(), "sub/rfid/beep");
    EXPECT_EQ(subscribed[12], "sub/rfid/beep/request/+");
    EXPECT_EQ(subscribed[21], "sub/rfid/sam/+/request/+");
    EXPECT_EQ(subscribed.back(), "sub/rfid/status/get/request/+");
    // The retained status replaced the will.
    const std::string status = broker->subscribe("sub/rfid/status", 1, 10);
    ASSERT_EQ(status.rfind("sub/rfid/status ", 0), 0u) << status;
    const json value = json::parse(status.substr(16));
    EXPECT_EQ(value["service"], true);
    EXPECT_EQ(value["device"]["state"], 1);
    EXPECT_TRUE(value["device"]["error"].is_null());
}

TEST_F(MQTTServiceTest, PlainCommandsReportTheirFailuresOnError)
{
    engine.startIdle();
    start(*engine.manager, "plain/rfid");
    struct Case {
        std::string topic, payload, command, what;
    };
    const std::vector<Case> cases = {
        {"beep", "", "beep", "Invalid JSON"},
        {"card/create", "{}", "card/create", "template"},
        {"card/read", "{", "card/read", "Invalid JSON"},
        {"card/read", R"({"usageLogs":"two"})", "card/read", "key 'usageLogs'"},
        {"enable", R"({"autoread":"yes"})", "enable", "key 'autoread'"},
        {"config/set", "", "error", "not a JSON object"},
        {"config/set", R"({"enabled":1})", "error", "enabled: expected true or false"},
        {"card/read", "", "card/read", "Device RF not enabled"},
    };
    for (const Case& c : cases) {
        const json error = json::parse(exchange(c.topic, c.payload, "error"));
        EXPECT_EQ(error["command"], c.command) << c.topic << " " << c.payload;
        EXPECT_EQ(error["code"], c.what == "Device RF not enabled" ? 102 : -1) << c.topic << " " << c.payload;
        EXPECT_NE(error["what"].get<std::string>().find(c.what), std::string::npos) << error.dump();
    }
    // The configuration stayed as it was.
    EXPECT_EQ(service->config().base(), "plain/rfid");
}

// A settings set takes an object of members: a list, an empty payload,
// null, a text or a number is refused on the error topic, changing nothing.
TEST_F(MQTTServiceTest, ASetThatIsNotAnObjectIsRefused)
{
    engine.startIdle();
    start(*engine.manager, "kind/rfid");
    for (const std::string payload : {R"(["A"])", "", "null", R"("A")", "5", "A"}) {
        const json error = json::parse(exchange("config/set", payload, "error"));
        EXPECT_EQ(error["command"], "error") << payload;
        EXPECT_EQ(error["code"], -1) << payload;
        const std::string what = error["what"].get<std::string>();
        EXPECT_TRUE(what.find("not a JSON object") != std::string::npos || what.find("Invalid JSON") != std::string::npos)
            << payload << ": " << what;
    }
    EXPECT_EQ(service->config().base(), "kind/rfid");
}

TEST_F(MQTTServiceTest, RequestsAnswerOnTheirResponseTopic)
{
    engine.startIdle();
    start(*engine.manager, "rpc/rfid");
    const json status = json::parse(exchange("status/get/request/1", "", "status/get/response/1"));
    EXPECT_EQ(status["completed"], true);
    EXPECT_EQ(status["data"]["device"]["state"], 1);

    const json refused = json::parse(exchange("card/read/request/abc", "", "card/read/response/abc"));
    EXPECT_EQ(refused.dump(),
              R"({"completed":false,"error":{"code":102,"command":"card/read","what":"Device RF not enabled"}})");

    const json info = json::parse(exchange("info/get/request/x-1", "", "info/get/response/x-1"));
    EXPECT_EQ(info["completed"], true);
    EXPECT_FALSE(info["data"]["device"].contains("uid"));

    const json malformed = json::parse(exchange("beep/request/7", "", "beep/response/7"));
    EXPECT_EQ(malformed["completed"], false);
    EXPECT_EQ(malformed["error"]["code"], -1);
    EXPECT_EQ(malformed["error"]["command"], "beep");

    const json noSlot = json::parse(exchange("sam/command/request/2", R"({"command":"getRandom"})",
                                             "sam/command/response/2"));
    EXPECT_EQ(noSlot["error"]["code"], -1);
    EXPECT_EQ(noSlot["error"]["command"], "sam/command");
}

TEST_F(MQTTServiceTest, PayloadNumbersOutsideTheirRangeAreRefusedNamingTheKey)
{
    engine.startIdle();
    start(*engine.manager, "num/rfid");
    const json beep = {{"volume", 50}, {"frequency", 2000}, {"on_msec", 10}, {"off_msec", 10}};
    const json ok = json::parse(exchange("beep/request/0", beep.dump(), "beep/response/0"));
    EXPECT_EQ(ok["completed"], true) << ok.dump();
    struct Case {
        std::string command;
        json payload;
        std::string key;
    };
    const auto with = [](json base, const std::string& key, const json& value) {
        base[key] = value;
        return base;
    };
    const std::vector<Case> cases = {
        {"beep", with(beep, "volume", 1e30), "volume"},
        {"beep", with(beep, "frequency", -1e30), "frequency"},
        {"beep", with(beep, "on_msec", 4294967296LL), "on_msec"},
        {"beep", with(beep, "off_msec", 2.5), "off_msec"},
        {"beep", with(beep, "volume", "50"), "volume"},
        {"beep", with(beep, "volume", -1), "volume"},        // the reader's volume is one byte
        {"beep", with(beep, "volume", 256), "volume"},
        {"beep", with(beep, "frequency", 65536), "frequency"}, // the rest are 16 bits
        {"beep", with(beep, "on_msec", -1), "on_msec"},
        {"card/read", json{{"usageLogs", 1e30}}, "usageLogs"},
        {"card/read", json{{"usageLogs", -1}}, "usageLogs"},
        {"card/read", json{{"topupLogs", 4294967296LL}}, "topupLogs"},
        {"sam/command", json{{"slot", 1e30}, {"command", "getRandom"}}, "slot"},
        {"sam/command", json{{"slot", 0}, {"channel", 256}, {"command", "getRandom"}}, "channel"},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const std::string id = std::to_string(n++);
        const json reply =
            json::parse(exchange(c.command + "/request/" + id, c.payload.dump(), c.command + "/response/" + id));
        EXPECT_EQ(reply["completed"], false);
        EXPECT_EQ(reply["error"]["code"], -1);
        EXPECT_NE(reply["error"]["what"].get<std::string>().find("'" + c.key + "'"), std::string::npos)
            << reply.dump();
    }
}

// A member a command does not take (a slip of the pen for one it takes) is
// refused naming it, and the command is not carried out.
TEST_F(MQTTServiceTest, MembersACommandDoesNotTakeAreRefusedNamingThem)
{
    rivane_test::ScriptedTemplate layout("Scripted");
    engine.startWithCard(rivane_test::desfireCard(true));
    start(*engine.manager, "members/rfid");
    const struct {
        const char* command;
        const char* payload;
        const char* key;
    } cases[] = {
        {"card/write", R"({"dta":{"balance":9}})", "dta"},
        {"card/write", R"({"data":{"balance":9},"templat":"Scripted"})", "templat"},
        {"card/create", R"({"template":"Scripted","data":{},"force":true})", "force"},
        {"card/read", R"({"usagelogs":3})", "usagelogs"},
        {"enable", R"({"autoRead":true})", "autoRead"},
        {"beep", R"({"volume":50,"frequency":2000,"on_msec":10,"off_msec":10,"repeat":3})", "repeat"},
        // Commands that take nothing take no member either.
        {"disable", R"({"x":1})", "x"},
        {"status/get", R"({"all":true})", "all"},
        {"info/get", R"({"x":1})", "x"},
        {"config/get", R"({"x":1})", "x"},
        // A SAM command's members: its own, those of its key and of its arguments.
        {"sam/unlock", R"({"slot":0,"key":{"position":1,"version":0,"data":"00"},"force":true})", "force"},
        {"sam/unlock", R"({"slot":0,"key":{"position":1,"version":0,"dta":"00"}})", "key/dta"},
        {"sam/unlock", R"({"slot":0,"args":{"key":{"position":1,"version":0},"x":1}})", "args/x"},
        {"sam/getKeyEntry", R"({"slot":0,"chanel":1,"args":{"keyNo":1}})", "chanel"},
        {"sam/getKeyEntry", R"({"slot":0,"args":{"keyNumber":1}})", "args/keyNumber"},
        {"sam/command", R"({"slot":0,"command":"getKeyEntry","args":{"keyNo":1,"x":2}})", "args/x"},
        {"sam/generateMac", R"({"slot":0,"keyRefPos":1,"macTruncat":8,"data":"00"})", "macTruncat"},
        {"sam/activateOfflineKey", R"({"slot":0,"args":{"key":{"position":1,"version":0,"v":1}}})", "args/key/v"},
    };
    const int reads = layout.script().reads;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string id = std::to_string(++n);
        const std::string command = c.command;
        const json reply = json::parse(exchange(command + "/request/" + id, c.payload, command + "/response/" + id));
        EXPECT_EQ(reply["completed"], false) << reply.dump();
        EXPECT_EQ(reply["error"]["code"], -1);
        EXPECT_EQ(reply["error"]["what"], std::string("Unknown key '") + c.key + "'");
    }
    EXPECT_EQ(layout.script().writes, 0);
    EXPECT_EQ(layout.script().creates, 0);
    EXPECT_EQ(layout.script().reads, reads);
    // The refused disable left the field on.
    EXPECT_EQ(engine.manager->status().state, RFID::Manager::State::CardFound);
}

// Card data that is not an object is refused before the engine sees it: the
// card and the reader's copy of it stay as they were.
TEST_F(MQTTServiceTest, CardDataThatIsNotAnObjectIsRefused)
{
    rivane_test::ScriptedTemplate layout("Scripted");
    engine.startWithCard(rivane_test::desfireCard(true));
    start(*engine.manager, "data/rfid");
    int id = 0;
    for (const std::string data : {R"("x")", "[1,2,3]", "5", "true"}) {
        for (const std::string command : {"card/write", "card/create"}) {
            SCOPED_TRACE(command + " " + data);
            const std::string n = std::to_string(++id);
            const json reply = json::parse(exchange(command + "/request/" + n,
                                                    R"({"template":"Scripted","data":)" + data + "}",
                                                    command + "/response/" + n));
            EXPECT_EQ(reply["completed"], false);
            EXPECT_EQ(reply["error"]["code"], -1);
            EXPECT_EQ(reply["error"]["what"], "Invalid value of data: not a JSON object of card data");
        }
        const json plain = json::parse(exchange("card/write", R"({"data":)" + data + "}", "error"));
        EXPECT_EQ(plain["command"], "card/write");
        EXPECT_EQ(plain["what"], "Invalid value of data: not a JSON object of card data");
    }
    EXPECT_EQ(layout.script().writes, 0);
    EXPECT_EQ(layout.script().creates, 0);
    // An object still writes.
    const json written = json::parse(exchange("card/write/request/ok", R"({"data":{"balance":7}})",
                                              "card/write/response/ok"));
    EXPECT_EQ(written["completed"], true) << written.dump();
    EXPECT_EQ(written["data"]["data"]["balance"], 7);
}

TEST_F(MQTTServiceTest, ConfigSetReplacesTheSectionWholeAndHidesThePassword)
{
    engine.startIdle();
    start(*engine.manager, "cfg/rfid");
    const std::string url = broker->url();
    size_t before = subscriptionsAnswered();
    // The config retained at connection comes first, then the answer.
    auto answers = broker->subscribeAsync(full("config"), 2, 20);
    broker->publish(full("config/set"), R"({"base":"cfg/rfid","username":"svc","password":"s3cret","url":")" + url + R"("})");
    const std::string lines = answers.get();
    const size_t second = lines.find('\n') + 1;
    const json set = json::parse(lines.substr(lines.find(' ', second) + 1), nullptr, false);
    ASSERT_TRUE(subscribedAgain(before));  // a new login: a new connection
    EXPECT_EQ(set, (json{{"base", "cfg/rfid"}, {"enabled", true}, {"password", "********"}, {"url", url},
                         {"username", "svc"}}));
    EXPECT_EQ(service->config().password(), "s3cret");

    // Requests see the mask too; sending it back keeps the password, and a
    // set that moves the service is answered on the base it came in on.
    const json got = json::parse(exchange("config/get/request/1", "", "config/get/response/1"));
    EXPECT_EQ(got["data"]["password"], "********");
    before = subscriptionsAnswered();
    const json kept = json::parse(
        exchange("config/set/request/2", R"({"base":"cfg2/rfid","username":"svc","password":"********","url":")" + url + R"("})",
                 "config/set/response/2"));
    EXPECT_EQ(kept["data"]["password"], "********");
    EXPECT_EQ(service->config().password(), "s3cret");

    // The new base is served on a new connection, subscribed under it.
    ASSERT_TRUE(subscribedAgain(before));
    EXPECT_GT(occurrences(broker->log(), "\tcfg2/rfid/status/get (QoS 0)"), 0u);
    const json status = json::parse(exchange("/cfg2/rfid/status/get/request/3", "", "/cfg2/rfid/status/get/response/3"));
    EXPECT_EQ(status["completed"], true);

    // A key left out takes its default.
    exchange("/cfg2/rfid/config/set/request/4", R"({"base":"cfg2/rfid","url":")" + url + R"("})",
             "/cfg2/rfid/config/set/response/4");
    EXPECT_EQ(service->config().username(), "");
    EXPECT_EQ(service->config().password(), "");
}

// Gets on the reply lane beside sets on the command lane: every published
// section is one whole set's.
TEST_F(MQTTServiceTest, ConfigGetsBesideSetsSeeWholeSections)
{
    engine.startIdle();
    start(*engine.manager, "race/rfid");
    const std::string url = broker->url();
    ConfigRace race(url, "race/rfid");
    race.sets = {R"({"base":"race/rfid","enabled":false,"url":")" + url + R"("})",
                 R"({"base":"race/rfid","enabled":true,"url":")" + url + R"("})"};
    race.state = [](const json& d) { return json{d.value("enabled", json()), d.value("base", json()), d.value("url", json())}; };
    race.states = {{false, "race/rfid", url}, {true, "race/rfid", url}};
    const ConfigRaceResult result = runConfigRace(race);
    EXPECT_GE(result.documents, race.rounds * (1 + race.getsPerSet)) << result.errors << " errors";  // a notice may come too
    EXPECT_EQ(result.errors, 0u);
    EXPECT_TRUE(result.bad.empty()) << result.bad.size() << " torn, the first: " << result.bad.front();
}

// A set whose broker cannot be reached (the address left out takes the
// default, where no broker listens here) is answered on the base it came in
// on and undone within the bound: the service answers on its broker and
// base again and says why on its error topic. A set to a second, working
// broker moves it for good.
TEST_F(MQTTServiceTest, ABrokerMoveIsConfirmedOrUndone)
{
    engine.startIdle();
    start(*engine.manager, "mv/rfid");
    const std::string nowhere = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const char* const cases[] = {
        R"({"base":"mv/rfid"})",  // the default address: localhost:1883
        R"({"base":"mv/rfid","url":"NOWHERE"})",
        R"({"base":"mv2/rfid","url":"NOWHERE"})",
    };
    int id = 0;
    for (std::string set : cases) {
        if (const size_t at = set.find("NOWHERE"); at != std::string::npos)
            set.replace(at, 7, nowhere);
        SCOPED_TRACE(set);
        if (set.find("url") == std::string::npos && testsupport::listening(1883)) {
            ADD_FAILURE() << "a broker listens on port 1883: this case cannot be shown here";
            continue;
        }
        auto undone = broker->subscribeAsync("mv/rfid/error", 1, 40);
        const std::string request = "config/set/request/" + std::to_string(++id);
        EXPECT_EQ(json::parse(exchange(request, set, "config/set/response/" + std::to_string(id)))["completed"],
                  true);
        const std::string error = undone.get();
        EXPECT_NE(error.find("No connection to the broker"), std::string::npos) << error;
        EXPECT_EQ(service->config().url(), broker->url());
        EXPECT_EQ(service->config().base(), "mv/rfid");
        EXPECT_EQ(json::parse(exchange("status/get/request/" + std::to_string(id), "",
                                       "status/get/response/" + std::to_string(id)))["completed"],
                  true);
    }

    testsupport::Mosquitto second;
    auto there = second.subscribeAsync("mv/rfid/status", 1, 30);
    EXPECT_EQ(json::parse(exchange("config/set/request/9", R"({"base":"mv/rfid","url":")" + second.url() + R"("})",
                                   "config/set/response/9"))["completed"],
              true);
    EXPECT_NE(there.get().find("mv/rfid/status"), std::string::npos) << "not moved to the second broker";
    std::this_thread::sleep_for(testsupport::scaled(2 * ::MQTT::BrokerTrial::boundFor(IPC::MQTT::Service::RetryMs)));
    EXPECT_EQ(service->config().url(), second.url());
}

// The retained config follows the settings in force: it is published at
// each connection and after a set in either form, so after a set by request
// and after a move that was undone a client that subscribes sees the
// settings in force, not those tried.
TEST_F(MQTTServiceTest, TheRetainedConfigFollowsRequestSetsAndAnUndoneMove)
{
    engine.startIdle();
    start(*engine.manager, "ret/rfid");
    const auto retained = [&] {
        const std::string line = broker->subscribe("ret/rfid/config", 1, 5);
        const size_t blank = line.find(' ');
        return blank == std::string::npos ? json() : json::parse(line.substr(blank + 1), nullptr, false);
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return retained().value("base", "") == "ret/rfid"; }, 20s));

    const std::string set = R"({"enabled":false,"base":"ret/rfid","url":")" + broker->url() + R"("})";
    EXPECT_EQ(json::parse(exchange("config/set/request/1", set, "config/set/response/1"))["completed"], true);
    EXPECT_TRUE(testsupport::waitFor([&] { return retained().value("enabled", true) == false; }, 20s))
        << retained().dump();

    const std::string nowhere = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    auto undone = broker->subscribeAsync("ret/rfid/error", 1, 40);
    EXPECT_EQ(json::parse(exchange("config/set/request/2", R"({"base":"ret2/rfid","url":")" + nowhere + R"("})",
                                   "config/set/response/2"))["completed"],
              true);
    EXPECT_NE(undone.get().find("No connection to the broker"), std::string::npos);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            const json config = retained();
            return config.value("base", "") == "ret/rfid" && config.value("url", "") == broker->url();
        },
        20s))
        << retained().dump();
}

// A refused set names the key, changes nothing and keeps the service
// reachable on its base; a wildcard base would have cut it off the broker.
TEST_F(MQTTServiceTest, ConfigSetRefusesUnusableSettingsAndStaysReachable)
{
    engine.startIdle();
    start(*engine.manager, "keep/rfid");
    const struct {
        const char* payload;
        const char* what;
    } cases[] = {
        {R"({"base":"#"})", "base: "},
        {R"({"base":"keep/+"})", "base: "},
        {R"({"base":""})", "base: "},
        {"{\"base\":\"a\\u0000b\"}", "base: "},
        {R"({"url":42})", "url: expected a text"},
        {R"({"url":"127.0.0.1:0"})", "url: the port must be a number from 1 to 65535"},
        {R"({"url":"127.0.0.1:70000"})", "url: the port must be a number from 1 to 65535"},
        {R"({"url":"127.0.0.1:x"})", "url: the port must be a number from 1 to 65535"},
        {R"({"url":"ssl://127.0.0.1:8883"})", "url: expected one of these schemes"},
        {R"({"password":7})", "password: expected a text"},
        {R"({"enabled":"yes"})", "enabled: expected true or false"},
        {R"({"colour":"red"})", "colour: unknown setting"},
        {R"({"password":"pw"})", "password: a password without a username"},
    };
    const json before = service->config().toJson();
    for (const auto& c : cases) {
        const json error = json::parse(exchange("config/set", c.payload, "error"));
        EXPECT_NE(error["what"].get<std::string>().find(c.what), std::string::npos) << c.payload << error.dump();
        EXPECT_EQ(service->config().toJson(), before) << c.payload;
    }
    // An unknown key of 1 MiB is named by a bounded part of it, the cut marked.
    const std::string longKey = exchange("config/set", json{{std::string(1u << 20, 'k'), 1}}.dump(), "error");
    EXPECT_NE(longKey.find("unknown setting"), std::string::npos) << longKey.substr(0, 600);
    EXPECT_NE(longKey.find(" more bytes)"), std::string::npos) << longKey.substr(0, 600);
    EXPECT_LE(longKey.size(), 1024u) << longKey.substr(0, 600);
    // Bases the broker refuses; the service still answers after each.
    for (const std::string& base : testsupport::refusedTopicsJson()) {
        const json error = json::parse(exchange("config/set", R"({"base":)" + base + "}", "error"));
        EXPECT_NE(error["what"].get<std::string>().find("base: "), std::string::npos) << base.substr(0, 40);
        EXPECT_EQ(service->config().toJson(), before) << base.substr(0, 40);
        EXPECT_EQ(json::parse(exchange("config/get/request/8", "", "config/get/response/8"))["completed"], true);
        EXPECT_EQ(json::parse(exchange("status/get/request/9", "", "status/get/response/9"))["completed"], true);
    }
    // Still connected and subscribed on the base it had.
    const json status = json::parse(exchange("status/get/request/9", "", "status/get/response/9"));
    EXPECT_EQ(status["completed"], true);
}

// Secrets of each kind, sent as a valid setting and as a broken payload, are
// found neither in the debug log nor in any message the service publishes.
TEST_F(MQTTServiceTest, SecretsStayOutOfTheLogAndEveryPublishedMessage)
{
    engine.startIdle();
    start(*engine.manager, "sec/rfid");
    // Everything on the base until the time limit, the sets' echoes too.
    auto everything = broker->subscribeAsync("sec/#", 1000, 10);
    testsupport::LogCapture capture;
    const std::string url = broker->url();
    const size_t before = subscriptionsAnswered();
    exchange("config/set", R"({"base":"sec/rfid","username":"svc","password":"pw-Valid-1","url":")" + url + R"("})",
             "config");
    ASSERT_TRUE(subscribedAgain(before));  // a new login: a new connection
    exchange("config/set", R"({"password":"pw-Broken-2)", "error");
    exchange("config/set", R"({"password":"pw-Refused-3","base":"#"})", "error");
    // SAM key material: an unlock key and a key's data in a SAM command.
    exchange("sam/unlock/request/1", R"({"slot":0,"key":{"position":1,"version":0,"data":"k-Unlock-5"}})",
             "sam/unlock/response/1");
    exchange("sam/changeKey/request/2",
             R"({"slot":0,"args":{"key":{"position":1,"version":0,"data":"k-Change-6"},"newKey":"k-New-7"}})",
             "sam/changeKey/response/2");
    const std::string published = everything.get();
    std::string log;
    for (const std::string& line : capture.messages())
        log += line + "\n";
    for (const char* secret :
         {"pw-Valid-1", "pw-Broken-2", "pw-Refused-3", "k-Unlock-5", "k-Change-6", "k-New-7"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        // The broker's own echo of what was sent is not the service's.
        size_t count = 0;
        for (size_t at = published.find(secret); at != std::string::npos; at = published.find(secret, at + 1))
            ++count;
        EXPECT_LE(count, 1u) << secret << "\n" << published;
    }
    EXPECT_EQ(service->config().password(), "pw-Valid-1");
}

// A payload nested 100,000 deep (200 KB) gets an error on a command topic
// and on config/set, at the default and the highest log level; status/get
// is answered after each.
TEST_F(MQTTServiceTest, DeeplyNestedPayloadsAreRefusedAndStatusIsStillAnswered)
{
    engine.startIdle();
    start(*engine.manager, "deep/rfid");
    testsupport::LogCapture capture;
    const auto check = [&](const char* command, const std::string& payload) {
        const std::string answer = std::regex_replace(command, std::regex("request"), "response");
        const std::string reply = exchange(command, payload, answer);
        EXPECT_NE(reply.find("nested deeper than"), std::string::npos) << reply.substr(0, 200);
        const json status = json::parse(exchange("status/get/request/9", "", "status/get/response/9"));
        EXPECT_EQ(status["completed"], true) << status;
    };
    testsupport::forEachDeepPayload({"card/read/request/1", "config/set/request/2"}, check);
    EXPECT_EQ(service->config().base(), "deep/rfid");
}

// A service over an engine that never runs: every card request waits its
// full 10 s on the command lane.
class MQTTServiceLanes : public testing::Test {
protected:
    void SetUp() override
    {
        service.run(false);
        ASSERT_TRUE(service.waitConnected(20000));
        ASSERT_TRUE(broker.waitForSubscription("rivane_" + std::to_string(::getpid())));
    }
    void TearDown() override
    {
        service.stop();
        service.waitStop();
    }

    // Sends a card read and waits until it holds the command lane.
    void holdTheCommandLane()
    {
        broker.publish("ulvo/rfid/card/read", "");
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return broker.log().find("'ulvo/rfid/card/read'") != std::string::npos; }, 10s));
        std::this_thread::sleep_for(1s);  // taken off the lane and blocked in the engine
    }

    // Publishes one line of lines a message, back to back.
    void publishLines(const std::string& topic, const std::string& lines)
    {
        testsupport::TempDir dir;
        dir.write("lines", lines);
        testsupport::runCommand("timeout 60 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                                " -t " + topic + " -l < " + dir.file("lines"));
    }

    testsupport::Mosquitto broker;
    RFID::Manager manager{RFID::Config(json{{"samEnabled", false}}), nullptr};
    IPC::MQTT::Service service{IPC::MQTT::Config(json{{"url", broker.url()}}), manager};
};

// Events go out at once and status, info and settings are answered while a
// card command waits on the engine. Of the commands sent behind it, as many
// as the lane holds are all answered in order once it gives up, and the one
// past them is refused with an error, never dropped in silence.
TEST_F(MQTTServiceLanes, EventsAndRepliesGoOutWhileACardCommandWaits)
{
    constexpr int Held = static_cast<int>(IPC::MQTT::Service::CommandsWaiting);
    testsupport::LogCapture log;
    const testsupport::Subscriber errors(broker, {"ulvo/rfid/error"});
    const auto cardError = testsupport::on("ulvo/rfid/error", {"\"command\":\"card/read\""});
    const auto refusal = testsupport::on("ulvo/rfid/error", {"\"command\":\"config/set\"", "Too many requests waiting"});
    // The config retained at connection comes first, then an answer per set.
    auto answers = broker.subscribeAsync("ulvo/rfid/config", Held + 1, 60);
    holdTheCommandLane();
    auto found = broker.subscribeAsync("ulvo/rfid/card/found", 1, 20);
    manager.cardFound.emit(NFC::Tag::make(nullptr, NFC::Tag::MifareDESFire, {0x04, 0xA2, 0x1F}, {}));
    EXPECT_EQ(found.get(), "ulvo/rfid/card/found {\"type\":256,\"uid\":\"04A21F\"}\n");
    for (const std::string name : {"status", "info", "config"}) {
        auto reply = broker.subscribeAsync("ulvo/rfid/" + name + "/get/response/" + name, 1, 20);
        broker.publish("ulvo/rfid/" + name + "/get/request/" + name, "");
        EXPECT_NE(reply.get().find("\"completed\":true"), std::string::npos) << name;
    }
    const auto seen = [&](const testsupport::Subscriber::Match& match) {
        const std::vector<testsupport::Message> messages = errors.messages();
        return std::count_if(messages.begin(), messages.end(), match);
    };
    EXPECT_EQ(seen(cardError), 0) << "the card read ended early";

    // One configuration change more than the lane holds, one a line, in one go.
    std::string lines;
    for (int i = 1; i <= Held + 1; ++i)
        lines += R"({"url":")" + broker.url() + R"(","username":"u)" + std::to_string(i) + "\"}\n";
    publishLines("ulvo/rfid/config/set", lines);
    EXPECT_TRUE(errors.waitFor(refusal, 30s)) << "the change past the lane was not refused";
    EXPECT_TRUE(errors.waitFor(cardError, 40s));
    std::istringstream got(answers.get());
    std::string connected;
    std::getline(got, connected);
    EXPECT_EQ(json::parse(connected.substr(connected.find(' ') + 1))["username"], "");
    int expected = 1;
    for (std::string line; std::getline(got, line); ++expected)
        EXPECT_EQ(json::parse(line.substr(line.find(' ') + 1))["username"].get<std::string>().substr(1),
                  std::to_string(expected));
    EXPECT_EQ(expected, Held + 1);
    const std::string last = "u" + std::to_string(Held);
    EXPECT_TRUE(testsupport::waitFor([&] { return service.config().username() == last; }, 10s));
    EXPECT_EQ(seen(refusal), 1);
    EXPECT_EQ(service.config().username(), last) << "the change past the lane was carried out";
}

// Requests back to back, on a broker with its default limits, while a card
// command waits on the engine: every one is answered, with its reply or an
// error.
TEST_F(MQTTServiceLanes, ABurstOfStatusRequestsIsAnsweredInFull)
{
    holdTheCommandLane();
    for (const BurstSender sender : {BurstSender::Tool, BurstSender::Probe}) {
        const BurstResult result = burst(broker.url(), "ulvo/rfid", "status/get", "status", 1000, 10s, sender);
        EXPECT_EQ(result.answers(), 1000u) << result.replies << " replies, " << result.errors << " errors";
    }
}

// Requests its lane cannot take are answered on their response topic and
// published as errors on the error topic, as every refusal is.
TEST_F(MQTTServiceLanes, ARequestTheFullLaneRefusesIsAnsweredAndPublishedAsAnError)
{
    const testsupport::Subscriber seen(broker, {"ulvo/rfid/error", "ulvo/rfid/config/set/response/+"});
    holdTheCommandLane();
    constexpr int Requests = 1100;  // more than the lane holds (100)
    std::string lines;
    for (int i = 0; i < Requests; ++i)
        lines += "x\n";  // not JSON: a request taken fails at once when its turn comes
    publishLines("ulvo/rfid/config/set/request/r", lines);
    const auto refusals = [&](const std::string& topic) {
        int count = 0;
        for (const testsupport::Message& message : seen.messages())
            if (message.topic == topic && message.payload.find("Too many requests waiting") != std::string::npos)
                ++count;
        return count;
    };
    const auto responses = [&] {
        const std::vector<testsupport::Message> messages = seen.messages();
        return std::count_if(messages.begin(), messages.end(), [](const testsupport::Message& m) {
            return m.topic == "ulvo/rfid/config/set/response/r";
        });
    };
    // Each refusal's error goes out before its response: with every
    // response in, every error is.
    ASSERT_TRUE(testsupport::waitFor([&] { return responses() == Requests; }, 60s)) << responses() << " responses";
    const int answered = refusals("ulvo/rfid/config/set/response/r");
    EXPECT_GE(answered, 1);
    EXPECT_EQ(refusals("ulvo/rfid/error"), answered);
    for (const testsupport::Message& message : seen.messages())
        if (message.topic == "ulvo/rfid/error" && message.payload.find("Too many") != std::string::npos) {
            EXPECT_EQ(json::parse(message.payload)["command"], "config/set/request/r") << message.payload;
        }
}

// Payloads past the bound are answered unread; those within it wait behind a
// card command only up to the lane's byte bound and the rest are answered
// with a refusal. So 100 payloads of 3 MB and 100 of 1.5 MB raise the peak
// resident size of the process by less than 64 MiB, and each is answered.
TEST_F(MQTTServiceLanes, LargePayloadsAreBoundedInBytesAndEachIsAnswered)
{
    if (!testsupport::kPeaksAreMeaningful)
        GTEST_SKIP() << "the thread checker's own memory grows with every allocation: the peak says nothing";
    auto errors = broker.subscribeAsync("ulvo/rfid/error", 201, 120);
    holdTheCommandLane();
    const testsupport::PeakGrowth peak;
    ASSERT_TRUE(peak.ready());
    std::string output;
    ASSERT_EQ(publishLargePayloads(broker.port(), "ulvo/rfid/config/set", 100, output), 0) << output;

    std::map<std::string, int> answers;
    std::istringstream got(errors.get());
    for (std::string line; std::getline(got, line);) {
        const json error = json::parse(line.substr(line.find(' ') + 1));
        const std::string what = error["what"];
        ++answers[error["command"].get<std::string>() + ": " + what.substr(0, what.find(" ("))];
    }
    const long long growth = peak.kib();
    RecordProperty("peakGrowthKiB", std::to_string(growth));
    EXPECT_LT(growth, 64 * 1024) << "peak grew by " << growth << " KiB";
    EXPECT_EQ(answers["config/set: Invalid payload: too large"], 100);
    const int queued = answers["error: Invalid JSON"];  // handled once the read gave up
    EXPECT_GE(queued, 1);
    EXPECT_EQ(queued + answers["config/set: Too many requests waiting"], 100);
    int reads = 0, total = 0;
    for (const auto& [answer, count] : answers) {
        reads += answer.rfind("card/read: ", 0) == 0 ? count : 0;
        total += count;
    }
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(total, 201) << testing::PrintToString(answers);
}

} // namespace
