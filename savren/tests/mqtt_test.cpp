// The MQTT interface on a private mosquitto broker, with the simulated screen.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>

#include "DeepPayloads.h"
#include "FreePort.h"
#include "TimeFactor.h"
#include "FirstMatch.h"
#include "LogCapture.h"
#include "API/MQTT/Service.h"
#include "Savren.h"
#include "Screens/TQ40RV25/Driver.h"
#include "RefusedTopics.h"
#include "SmallDisk.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "mqtt_burst.h"
#include "mqtt_config_race.h"
#include "mqtt_cut_proxy.h"
#include "mqtt_probe.h"
#include "savren_test_support.h"

using namespace ulvo::Savren;
using namespace std::chrono_literals;
using savren_test::screenSettings;

namespace {

const std::string Base = "ulvo/savren";
const std::string S = "\xB1";
const std::string End = S + "#TQ40END#";

class MqttTest : public ::testing::Test {
protected:
    explicit MqttTest(testsupport::Mosquitto::Options brokerOptions = {}) : broker(std::move(brokerOptions)) {}
    void TearDown() override { stopService(); }

    void start(nlohmann::json settings = nlohmann::json::object(), uint32_t retransmissionPeriod = 50000,
               std::chrono::milliseconds connectWithin = 15s)
    {
        settings["screen"].update(screenSettings(screen));
        settings["mqtt"]["url"] = "127.0.0.1:" + std::to_string(broker.port());
        if (!settings.contains("statusPeriod"))
            settings["statusPeriod"] = 60000;
        std::ofstream(folder + "/savren.json") << settings.dump();
        core = std::make_shared<Savren>(folder + "/savren.json",
                                        std::make_unique<Screens::TQ40RV25::Driver>(retransmissionPeriod));
        service = std::make_unique<API::MQTT::Service>(core);
        core->activate();
        probe.subscribe(Base + "/#", 2);
        service->run(false);
        ASSERT_TRUE(probe.waitFor(Base + "/info", connectWithin)) << "the service did not connect";
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(screen.waitFrames(1, 20000));  // the clock
        screen.clearFrames();
        probe.clear();
    }

    void stopService()
    {
        if (service) {
            service->stop();
            service->waitStop();
        }
    }

    void send(const std::string& command, const std::string& payload) { probe.publish(Base + "/" + command, payload); }

    nlohmann::json next(const std::string& name, std::chrono::milliseconds timeout = 3s)
    {
        const auto message = probe.waitFor(Base + "/" + name, timeout);
        return message ? nlohmann::json::parse(message->payload) : nlohmann::json();
    }

    // The first message on the topic whose document matches, others skipped.
    nlohmann::json nextWhere(const std::string& name, const std::function<bool(const nlohmann::json&)>& match,
                             std::chrono::milliseconds timeout = 3s)
    {
        const auto message = testsupport::firstMatching(
            [&](std::chrono::milliseconds left) { return probe.waitFor(Base + "/" + name, left); },
            [&](const ProbeMessage& m) {
                const nlohmann::json document = nlohmann::json::parse(m.payload, nullptr, false);
                return document.is_object() && match(document);
            },
            timeout);
        return message ? nlohmann::json::parse(message->payload) : nlohmann::json();
    }

    std::string frame(int timeoutMs = 3000)
    {
        if (!screen.waitFrames(1, timeoutMs))
            return "";
        const std::string bytes = screen.frames().front().bytes;
        screen.clearFrames();
        return bytes;
    }

    testsupport::Mosquitto broker;
    sim::Screen screen;
    testsupport::TempDir dir;
    std::string folder = dir.path();  // of the settings file
    MqttProbe probe{broker.url(), "savren-probe"};
    std::shared_ptr<Savren> core;
    std::unique_ptr<API::MQTT::Service> service;
};

TEST_F(MqttTest, StartupPublishesConfigStatusAndInfoWithoutThePassword)
{
    start();
    MqttProbe late(broker.url(), "late-probe");
    late.subscribe(Base + "/#", 2);
    const auto config = late.waitFor(Base + "/config");
    const auto status = late.waitFor(Base + "/status");
    const auto info = late.waitFor(Base + "/info");
    ASSERT_TRUE(config && status && info);
    EXPECT_TRUE(config->retained && status->retained && info->retained);
    EXPECT_EQ(status->payload, R"({"device":{"active":true},"service":true})");
    EXPECT_EQ(info->payload, R"({"device":{"model":"TQ40RV25"},"service":{"type":"savren","version":"1.0.4"}})");
    EXPECT_EQ(config->payload.find("quillbrake"), std::string::npos);
    const auto json = nlohmann::json::parse(config->payload);
    EXPECT_EQ(json["mqtt"]["password"], "********");
    EXPECT_EQ(json["screen"]["port"], screen.port());
    EXPECT_EQ(json.dump(), config->payload);  // compact, keys in order
}

TEST_F(MqttTest, CommandsAndTheirErrors)
{
    start();
    struct Case {
        const char* command;
        const char* payload;
        std::string frame;    // "" when nothing may reach the screen
        std::string error;    // "" when no error may be published
    };
    const std::vector<Case> cases = {
        {"message/set", "{}", "", R"({"code":4,"command":"message/set","what":"MalformedJson"})"},
        {"message/set", R"({"lang2":"B"})", "CMD=ONLYMESSAGE" + S + "MESSAGE=|B" + S + "STRTYPE=L" + End, ""},
        {"route/set", "not json", "", R"({"code":4,"command":"route/set","what":"MalformedJson"})"},
        {"route/set", R"({"lang1":"A","lang2":"B"})", "CMD=ONLYROUTE" + S + "ROUTE=A | B" + End, ""},
        {"route/clear", "not json", "CMD=ONLYROUTE" + S + "ROUTE=" + End, ""},
        {"forecast/set", "{}", "CMD=FORECAST" + S + "PREV= , |" + S + "NEXT= , " + S + "FORWARD= , | , |" + End, ""},
        {"forecast/set", R"({"previous":[{"lang1":"P"}],"next":[{"lang2":"N"},{"lang1":"F"}]})",
         "CMD=FORECAST" + S + "PREV=P, |" + S + "NEXT= ,N" + S + "FORWARD=F, | , |" + End, ""},
        {"playlist/set", R"({"id":12})", "CMD=PLAYBUSSTOPID" + S + "STOPID=12" + End, ""},
        {"playlist/set", R"({"nr":12})", "", R"({"code":4,"command":"playlist/set","what":"MalformedJson"})"},
        {"restart", "", "CMD=RESTARTSCREEN" + End, ""},
        {"message/clear", "", "CMD=CLEARMESSAGE" + End, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        send(c.command, c.payload);
        if (!c.frame.empty()) {
            EXPECT_EQ(frame(), c.frame);
        }
        if (!c.error.empty()) {
            const auto error = probe.waitFor(Base + "/error");
            ASSERT_TRUE(error);
            EXPECT_EQ(error->payload, c.error);
            EXPECT_FALSE(error->retained);
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(screen.frames().empty());
    EXPECT_TRUE(probe.quietOn(Base + "/error", 100ms));
}

// Every set takes an object of members: a list, an empty payload, null, a
// text or a number is refused on the error topic, and nothing reaches the
// screen or the settings.
TEST_F(MqttTest, ASetThatIsNotAnObjectIsRefused)
{
    start();
    send("config/get", "");
    const nlohmann::json before = next("config", 30s);
    for (const char* set : {"config/set", "route/set", "message/set", "forecast/set", "playlist/set"}) {
        for (const char* payload : {R"(["A"])", "", "null", R"("A")", "5"}) {
            SCOPED_TRACE(std::string(set) + " " + payload);
            send(set, payload);
            const nlohmann::json error = next("error", 30s);
            EXPECT_NE(error.dump().find(set), std::string::npos) << error.dump();
        }
    }
    send("config/get", "");
    EXPECT_EQ(next("config", 30s), before);
    EXPECT_TRUE(screen.frames().empty());
}

TEST_F(MqttTest, WrongMemberTypesAndUnknownCommandsAreUnknownErrors)
{
    start();
    send("playlist/set", R"({"id":"twelve"})");
    auto error = next("error");
    EXPECT_EQ(error["code"], 1);
    EXPECT_EQ(error["command"], Base + "/playlist/set");
    EXPECT_EQ(error["what"], "UnknownError: Value of key 'id' is not a number");

    // The answer names the member of the wrong kind, not the library's type alone.
    const std::pair<const char*, const char*> wrongKinds[] = {
        {R"({"next":[{"lang1":"A","eta":"soon"}]})", "UnknownError: Value of key 'eta' is not a number"},
        {R"({"next":[{"lang1":7,"eta":0}]})", "UnknownError: Value of key 'lang1' has the wrong type"},
    };
    for (const auto& [payload, what] : wrongKinds) {
        send("forecast/set", payload);
        error = next("error");
        EXPECT_EQ(error["code"], 1) << payload;
        EXPECT_EQ(error["what"], what) << payload;
    }
    send("message/set", R"({"lang2":["x"]})");
    EXPECT_EQ(next("error")["what"], "UnknownError: Value of key 'lang2' has the wrong type");

    service->onMessageReceived(Base + "/bogus", "", 0, false);
    error = next("error");
    EXPECT_EQ(error, nlohmann::json::parse(R"({"code":1,"command":"ulvo/savren/bogus","what":"UnknownError: Invalid topic"})"));

    service->onMessageReceived("elsewhere/route/set", R"({"lang1":"X"})", 0, false);
    EXPECT_TRUE(probe.quietOn(Base + "/error", 300ms));
    EXPECT_TRUE(screen.frames().empty());
}

TEST_F(MqttTest, MembersNoTableNamesAreRefusedAtAnyDepthAndNothingIsShown)
{
    start();
    const std::pair<const char*, const char*> cases[] = {
        {"route/set", R"({"lang1":"A","lang3":"C"})"},
        {"message/set", R"({"lang2":"B","colour":"red"})"},
        {"forecast/set", R"({"next":[{"lang1":"A"}],"after":[]})"},
        {"forecast/set", R"({"next":[{"lang1":"A"},{"lang1":"B","platform":2}]})"},
        {"forecast/set", R"({"previous":[{"lang1":"P","eta":0,"x":{"y":1}}]})"},
        {"playlist/set", R"({"id":3,"loop":true})"},
    };
    const char* named[] = {"lang3", "colour", "after", "next/1/platform", "previous/0/x", "loop"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [command, payload] = cases[i];
        SCOPED_TRACE(std::string(command) + " " + payload);
        send(command, payload);
        const nlohmann::json error = next("error");
        EXPECT_EQ(error["code"], 1);
        EXPECT_EQ(error["command"], Base + "/" + command);
        EXPECT_EQ(error["what"], std::string("UnknownError: Unknown key '") + named[i] + "'");
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(screen.frames().empty());

    // The same documents without those members are shown.
    send("route/set", R"({"lang1":"A"})");
    EXPECT_EQ(frame(), "CMD=ONLYROUTE" + S + "ROUTE=A" + End);
}

TEST_F(MqttTest, NumbersThatDoNotFitAreRefusedBeforeAnythingIsSent)
{
    savren_test::FixedZone zone("UTC");
    start();
    struct Case {
        const char* command;
        std::string payload;
        std::string frame;  // "" when the number must be refused
    };
    const std::string forecast = "CMD=FORECAST" + S + "PREV= , |" + S + "NEXT=A, " + S + "FORWARD= , | , |" + End;
    const std::vector<Case> cases = {
        {"forecast/set", R"({"next":[{"lang1":"A","eta":1e300}]})", ""},
        {"forecast/set", R"({"next":[{"lang1":"A","eta":-1e300}]})", ""},
        {"forecast/set", R"({"next":[{"lang1":"A","eta":9.3e18}]})", ""},
        {"forecast/set", R"({"next":[{"lang1":"A","eta":10000000000000000000}]})", ""},
        {"forecast/set", R"({"next":[{"lang1":"A","eta":1500.9}]})", forecast},  // long past: no time shown
        {"forecast/set", R"({"next":[{"lang1":"A","eta":0}]})", forecast},
        {"playlist/set", R"({"id":1e300})", ""},
        {"playlist/set", R"({"id":2147483648})", ""},
        {"playlist/set", R"({"id":-2147483649})", ""},
        {"playlist/set", R"({"id":12.5})", ""},
        {"playlist/set", R"({"id":2147483647})", "CMD=PLAYBUSSTOPID" + S + "STOPID=2147483647" + End},
        {"playlist/set", R"({"id":-12.0})", "CMD=PLAYBUSSTOPID" + S + "STOPID=-12" + End},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        send(c.command, c.payload);
        if (c.frame.empty()) {
            const auto error = next("error");
            EXPECT_EQ(error["code"], 1);
            EXPECT_EQ(error["command"], Base + "/" + c.command);
            const std::string what = error.value("what", "");
            EXPECT_EQ(what.rfind("UnknownError: '", 0), 0u) << what;  // names the member
            EXPECT_TRUE(screen.frames().empty());
        } else {
            EXPECT_EQ(frame(), c.frame);
            EXPECT_TRUE(probe.quietOn(Base + "/error", 100ms));
        }
    }
}

TEST_F(MqttTest, UnreachableScreen)
{
    start();
    screen.setMode(sim::Screen::Mode::NotListening);
    send("status/get", "");
    const auto status = probe.waitFor(Base + "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, R"({"device":{"active":false},"service":true})");
    EXPECT_EQ(status->qos, 2);

    send("route/set", R"({"lang1":"A"})");
    EXPECT_EQ(next("error"), nlohmann::json::parse(R"({"code":2,"command":"route/set","what":"ConnectionTimeout"})"));
}

TEST_F(MqttTest, AFloodingScreenFailsTheCommandAndStatusIsStillAnswered)
{
    start();
    screen.setMode(sim::Screen::Mode::Flood);
    send("route/set", R"({"lang1":"A"})");
    send("status/get", "");
    const nlohmann::json error = next("error", 20s);
    const auto status = probe.waitFor(Base + "/status", 20s);
    screen.setMode(sim::Screen::Mode::Acknowledge);  // an exchange still stuck may end
    EXPECT_EQ(error, nlohmann::json::parse(R"({"code":2,"command":"route/set","what":"ConnectionTimeout"})"));
    ASSERT_TRUE(status) << "status/get unanswered";
    EXPECT_EQ(status->payload, R"({"device":{"active":true},"service":true})");  // it still takes connections
}

// Requests back to back, on a broker with its default limits: every one is
// answered.
TEST_F(MqttTest, ABurstOfStatusRequestsIsAnsweredInFull)
{
    start();
    const BurstResult result = burst(broker.url(), Base, "status/get", "status", 1000);
    EXPECT_EQ(result.answers(), 1000u) << result.replies << " replies, " << result.errors << " errors";
}

// A silent screen holds route/set for its whole retransmission (every reply
// awaited, 10 s): status, info and settings are still answered meanwhile,
// before the held command ends with its own error. Replies held behind the
// command would come after that error.
TEST_F(MqttTest, ASilentScreenHoldsItsCommandButNotTheReplies)
{
    start({{"screen", {{"retransmit", 20}}}});
    screen.setMode(sim::Screen::Mode::Never);
    send("route/set", R"({"lang1":"A"})");
    ASSERT_TRUE(screen.waitFrames(1, 20000));  // the exchange is under way
    for (const char* name : {"status", "info", "config"})
        send(std::string(name) + "/get", "");
    for (const char* name : {"status", "info", "config"})
        EXPECT_TRUE(probe.waitFor(Base + "/" + name, 20s)) << name << "/get unanswered while the screen is silent";
    EXPECT_TRUE(probe.quietOn(Base + "/error", 0ms)) << "the replies came only after the held command ended";
    const nlohmann::json error = next("error", 20s);
    screen.setMode(sim::Screen::Mode::Acknowledge);
    EXPECT_EQ(error, nlohmann::json::parse(R"({"code":3,"command":"route/set","what":"AckNotRecieved"})"));
}

TEST_F(MqttTest, ReachabilityChangesArePublishedAndTheCacheReplayed)
{
    start({{"statusPeriod", 100}});
    send("route/set", R"({"lang1":"Γραμμή 7"})");
    send("message/set", R"({"lang1":"Μήνυμα"})");
    send("forecast/set", R"({"next":[{"lang1":"Στάση"}]})");
    ASSERT_TRUE(screen.waitFrames(3, 20000));

    screen.setMode(sim::Screen::Mode::NotListening);
    auto status = probe.waitFor(Base + "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, R"({"device":{"active":false},"service":true})");
    EXPECT_EQ(status->qos, 0);
    {
        MqttProbe late(broker.url(), "late-probe");  // the change is retained
        late.subscribe(Base + "/status", 0);
        const auto kept = late.waitFor(Base + "/status");
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->retained);
        EXPECT_EQ(kept->payload, status->payload);
    }
    screen.clearFrames();

    screen.setMode(sim::Screen::Mode::Acknowledge);
    status = probe.waitFor(Base + "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, R"({"device":{"active":true},"service":true})");
    ASSERT_TRUE(screen.waitFrames(3, 20000));
    const auto frames = screen.frames();
    EXPECT_EQ(frames[0].fields.at(0), "CMD=ONLYROUTE");
    EXPECT_EQ(frames[1].fields.at(0), "CMD=ONLYMESSAGE");
    EXPECT_EQ(frames[2].fields.at(0), "CMD=FORECAST");
}

TEST_F(MqttTest, ForecastRepeatsUntilCleared)
{
    start({}, 200);
    send("forecast/set", R"({"next":[{"lang1":"A"}]})");
    ASSERT_TRUE(screen.waitFrames(4, 20000));
    auto frames = screen.frames();
    EXPECT_EQ(frames[0].bytes, frames[1].bytes);
    EXPECT_EQ(frames[2].fields.at(0), "CMD=CHDATE");
    EXPECT_EQ(frames[3].bytes, frames[0].bytes);

    send("forecast/clear", "");
    ASSERT_TRUE(probe.quietOn(Base + "/error", 400ms));
    screen.clearFrames();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(screen.frames().empty());
}

TEST_F(MqttTest, ConfigSetKeepsTheStoredPasswordBehindTheMask)
{
    start();
    send("config/set", R"({"mqtt":{"password":"********"},"statusPeriod":7000})");
    auto config = nextWhere("config", [](const nlohmann::json& c) { return c.value("statusPeriod", 0) == 7000; });
    EXPECT_EQ(config["statusPeriod"], 7000);
    EXPECT_EQ(config["mqtt"]["password"], "********");
    auto file = nlohmann::json::parse(dir.read("savren.json"));
    EXPECT_EQ(file["mqtt"]["password"], "quillbrake");
    EXPECT_EQ(file["statusPeriod"], 7000);

    EXPECT_TRUE(probe.quietOn(Base + "/info", 1s));  // an unchanged section does not reconnect

    send("config/set", R"({"mqtt":{"password":"river-42"}})");
    config = next("config");
    EXPECT_EQ(config["mqtt"]["password"], "********");
    ASSERT_TRUE(probe.waitFor(Base + "/info", 20s));  // reconnected with the new password
    file = nlohmann::json::parse(dir.read("savren.json"));
    EXPECT_EQ(file["mqtt"]["password"], "river-42");

    send("config/set", "[1]");
    EXPECT_EQ(next("error")["code"], 4);
}

// On a broker that takes no packet past 3000 bytes, settings whose
// published document (retained, QoS 2, at every connection) is larger cost
// a bounded number of connections: the document is given up, said on the
// error topic, and not sent again in that form, so the service stays
// connected, answers, and takes a set that shrinks it.
class MqttSizeLimitTest : public MqttTest {
protected:
    MqttSizeLimitTest() : MqttTest(testsupport::Mosquitto::packetsUpTo(3000)) {}
};

TEST_F(MqttSizeLimitTest, SettingsTooLargeToPublishLeaveTheServiceAnsweringAndASetShrinksThem)
{
    MqttProbe errors(broker.url(), "error-probe");
    errors.subscribe(Base + "/error", 2);
    const std::string longFormat(2800, 'r');
    start({{"screen", {{"etaFormat", longFormat}}}}, 50000, 60s);
    const auto error = errors.waitFor(Base + "/error", 20s);
    ASSERT_TRUE(error) << "the loss was not reported";
    EXPECT_LT(error->payload.size(), 400u);
    const nlohmann::json report = nlohmann::json::parse(error->payload);
    EXPECT_EQ(report["command"], Base + "/config") << error->payload;
    EXPECT_NE(report.value("what", "").find("given up"), std::string::npos) << error->payload;

    send("status/get", "");
    const auto status = probe.waitFor(Base + "/status", 10s);
    ASSERT_TRUE(status) << "status/get unanswered";
    EXPECT_EQ(status->payload, R"({"device":{"active":true},"service":true})");

    send("config/set", R"({"screen":{"etaFormat":"relative"}})");
    const nlohmann::json config = nextWhere(
        "config", [](const nlohmann::json& c) { return c["screen"].value("etaFormat", "") == "relative"; }, 20s);
    EXPECT_EQ(config["screen"]["etaFormat"], "relative");
    MqttProbe late(broker.url(), "late-probe");
    late.subscribe(Base + "/config", 2);
    const auto kept = late.waitFor(Base + "/config", 10s);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->retained);
    EXPECT_EQ(nlohmann::json::parse(kept->payload)["screen"]["etaFormat"], "relative");
    EXPECT_EQ(nlohmann::json::parse(dir.read("savren.json"))["screen"]["etaFormat"], "relative");
}

// A get of the settings after their document was given up is answered:
// the document is not sent again in that form on this broker for a while,
// and the error topic says so, naming the document.
TEST_F(MqttSizeLimitTest, AGetOfSettingsGivenUpIsAnsweredWithWhyTheyAreNotSent)
{
    MqttProbe errors(broker.url(), "error-probe");
    errors.subscribe(Base + "/error", 2);
    start({{"screen", {{"etaFormat", std::string(2800, 'r')}}}}, 50000, 60s);
    ASSERT_TRUE(errors.waitFor(Base + "/error", 20s)) << "the loss was not reported";
    send("config/get", "");
    const auto answer = errors.waitFor(Base + "/error", 10s);
    ASSERT_TRUE(answer) << "config/get unanswered";
    const nlohmann::json report = nlohmann::json::parse(answer->payload);
    EXPECT_EQ(report["command"], Base + "/config") << answer->payload;
    EXPECT_NE(report.value("what", "").find("not sent: the broker did not take this same publication"),
              std::string::npos)
        << answer->payload;
}

// On a path that ends every connection at its first publication (a relay),
// the three retained states Savren publishes at each connection (config,
// status, info) cost their connections and no more: four at most each (the
// first connection carries what it can of the three, each then needs three
// more alone before it is given up), and one or two more carry the
// clearings of the broker's older states and the reports of the losses
// (a report told once the connection is up may miss one the clearing
// ended), which go once and are never given up and reported in turn: 11 to
// 14 connections ended, then one that stays.
TEST_F(MqttTest, APathThatTakesNoPublicationCostsAFewConnections)
{
    CutProxy relay(broker.port());
    relay.endAtPublish(-1);
    nlohmann::json settings = {{"statusPeriod", 3600000}};
    settings["screen"].update(screenSettings(screen));
    settings["mqtt"]["url"] = "127.0.0.1:" + std::to_string(relay.port());
    std::ofstream(folder + "/savren.json") << settings.dump();
    core = std::make_shared<Savren>(folder + "/savren.json", std::make_unique<Screens::TQ40RV25::Driver>(50000));
    service = std::make_unique<API::MQTT::Service>(core);
    core->activate();
    service->run(false);
    // Settled: no new connection for several retries, one open.
    int accepted = 0;
    const bool settled = testsupport::waitFor(
        [&] {
            accepted = relay.accepted();
            return !relay.waitUntil([&](int now, int) { return now != accepted; }, testsupport::scaled(8s)) &&
                   relay.open() == 1;
        },
        180s);
    EXPECT_TRUE(settled) << relay.accepted() << " connections and counting";
    EXPECT_GE(accepted, 1 + 3 * 3 + 1 + 1);
    EXPECT_LE(accepted, 3 * 4 + 2 + 1);
}

// Gets on the reply lane beside sets on the command lane: every published
// settings document shows the core's and the screen's settings of one moment.
TEST_F(MqttTest, ConfigGetsBesideSetsSeeWholeSettings)
{
    start();
    ConfigRace race(broker.url(), Base);
    race.sets = {R"({"statusPeriod":7000,"screen":{"retransmit":1,"textFlow":"right"}})",
                 R"({"statusPeriod":8000,"screen":{"retransmit":2,"textFlow":"left"}})"};
    race.state = [](const nlohmann::json& d) {
        const nlohmann::json screen = d.value("screen", nlohmann::json::object());
        return nlohmann::json{d.value("statusPeriod", nlohmann::json()), screen.value("retransmit", nlohmann::json()),
                              screen.value("textFlow", nlohmann::json()), d.value("mqtt", nlohmann::json()).is_object()};
    };
    race.states = {{60000, 3, "left", true}, {7000, 1, "right", true}, {8000, 2, "left", true}};
    const ConfigRaceResult result = runConfigRace(race);
    EXPECT_GE(result.documents, race.rounds * (1 + race.getsPerSet)) << result.errors << " errors";  // a notice may come too
    EXPECT_EQ(result.errors, 0u);
    EXPECT_TRUE(result.bad.empty()) << result.bad.size() << " torn, the first: " << result.bad.front();
}

// Saving is part of the set: one the disk refuses is answered with the
// reason, and the file and the settings in force stay; the service goes on.
class MqttDiskTest : public MqttTest, public ::testing::WithParamInterface<testsupport::SmallDisk::Failure> {
protected:
    void SetUp() override
    {
        if (!disk.mounted())
            GTEST_SKIP() << disk.reason();
        folder = disk.path();
    }
    // The settings file as it is on the disk.
    std::string text() const
    {
        std::ifstream in(disk.file("savren.json"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testsupport::SmallDisk disk;
};

TEST_P(MqttDiskTest, ASetThatCannotBeSavedIsRefusedAndChangesNothing)
{
    start();
    const std::string before = text();
    ASSERT_TRUE(disk.make(GetParam()));
    send("config/set", R"({"statusPeriod":7000})");
    const nlohmann::json error = next("error");
    EXPECT_NE(error.dump().find("not saved"), std::string::npos) << error;
    send("config/get", "");
    EXPECT_EQ(next("config")["statusPeriod"], 60000);
    send("status/get", "");
    EXPECT_FALSE(next("status").is_null());
    stopService();
    disk.readOnly(false);
    EXPECT_EQ(text(), before);
}

// Settings put back by an undo are in force before anything is saved: a
// move to a broker that never answers is undone although the disk refuses
// the file, the service answers on its broker again, and the failed save is
// said on the error topic; the file keeps the move.
TEST_P(MqttDiskTest, AnUndoThatCannotBeSavedStillGoesBack)
{
    start();
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    send("config/set", nlohmann::json{{"mqtt", {{"url", nowhere}}}}.dump());
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return nlohmann::json::parse(text(), nullptr, false)["mqtt"]["url"] == nowhere; }, 10s));
    ASSERT_TRUE(disk.make(GetParam()));

    const nlohmann::json undone =
        next("error", testsupport::scaled(::MQTT::BrokerTrial::boundFor(API::MQTT::Service::RetryMs)) + 20s);
    EXPECT_NE(undone.dump().find("No connection to the broker"), std::string::npos) << undone;
    const nlohmann::json unsaved = next("error", 10s);
    EXPECT_NE(unsaved.dump().find("are in force but were not saved"), std::string::npos) << unsaved;
    send("route/set", R"({"lang1":"Back"})");
    EXPECT_EQ(frame(10000), "CMD=ONLYROUTE" + S + "ROUTE=Back" + End);
    stopService();
    disk.readOnly(false);
    EXPECT_EQ(nlohmann::json::parse(text())["mqtt"]["url"], nowhere);
}

INSTANTIATE_TEST_SUITE_P(Disks, MqttDiskTest,
                         ::testing::Values(testsupport::SmallDisk::Failure::Full, testsupport::SmallDisk::Failure::ReadOnly),
                         [](const auto& info) { return testsupport::failureName(info.param); });

// A refused set names the key, changes nothing and leaves the file as it
// was; no secret sent, valid or broken, shows in the log or in any message
// the service publishes.
// Hand-edited settings files: each bad value gives way to its default with a
// warning naming the key (never a secret's value); the service comes up under
// its base and takes a later set, which is saved.
TEST_F(MqttTest, HandEditedFileValuesGiveWayToTheDefaultsNamed)
{
    const struct {
        const char* members;
        const char* key;
    } cases[] = {
        {R"({"mqtt":{"username":[1]}})", "mqtt/username"},
        {R"({"mqtt":{"password":{"pw":"pw-File-5"}}})", "mqtt/password"},
        {R"({"mqtt":{"base":"#"}})", "mqtt/base"},
        {R"({"mqtt":{"base":"ulvo/\u0001"}})", "mqtt/base"},
        {R"({"mqtt":{"base":"ulvo/\uffff"}})", "mqtt/base"},
        {R"({"mqtt":{"base":"$SYS/savren"}})", "mqtt/base"},
        {R"({"statusPeriod":"often"})", "statusPeriod"},
        {R"({"screen":{"retransmit":-1}})", "screen/retransmit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        std::vector<std::string> lines;
        {
            testsupport::LogCapture capture;
            start(nlohmann::json::parse(c.members));
            lines = capture.messages();
        }
        std::string log;
        for (const std::string& line : lines)
            log += line + "\n";
        EXPECT_NE(log.find(std::string(c.key) + ": "), std::string::npos) << log;
        EXPECT_EQ(log.find("pw-File-5"), std::string::npos) << log;

        send("config/set", R"({"statusPeriod":30000})");
        // The start-up's own config may come first.
        const nlohmann::json config =
            nextWhere("config", [](const nlohmann::json& c) { return c.value("statusPeriod", 0) == 30000; });
        EXPECT_EQ(config["statusPeriod"], 30000);
        const auto saved = nlohmann::json::parse(dir.read("savren.json"));
        EXPECT_EQ(saved["statusPeriod"], 30000);
        EXPECT_EQ(saved["mqtt"]["base"], Base);
        stopService();
        service.reset();
        core.reset();
        // The next start waits for an info of its own.
        broker.publish(Base + "/info", "", true);
        std::this_thread::sleep_for(200ms);
        probe.clear();
    }
}

// A refusal names an unknown key of 1 MiB by a bounded part of it: the
// error answer stays a few hundred bytes, the cut marked.
TEST_F(MqttTest, ARefusalOfAMebibyteKeyQuotesABoundedPartOfIt)
{
    start();
    send("config/set", nlohmann::json{{std::string(1u << 20, 'k'), 1}}.dump());
    const auto error = probe.waitFor(Base + "/error");
    ASSERT_TRUE(error);
    EXPECT_NE(error->payload.find("kkkk"), std::string::npos) << error->payload.substr(0, 600);
    EXPECT_NE(error->payload.find(" more bytes)"), std::string::npos) << error->payload.substr(0, 600);
    EXPECT_LE(error->payload.size(), 1024u) << error->payload.substr(0, 600);
}

TEST_F(MqttTest, ConfigSetRefusesUnusableSettingsAndNeverQuotesSecrets)
{
    start();
    // Kept by the probe's callback, which outlives this body.
    struct Seen {
        std::mutex lock;
        std::string text;
    };
    const auto seen = std::make_shared<Seen>();
    probe.onMessage = [seen](const ProbeMessage& message) {
        std::lock_guard hold(seen->lock);
        if (message.topic.find("/config/set") == std::string::npos)  // not the sets themselves
            seen->text += message.topic + " " + message.payload + "\n";
    };
    testsupport::LogCapture capture;
    const std::string file = dir.read("savren.json");
    const struct {
        const char* payload;
        const char* key;
    } cases[] = {
        {R"({"statusPeriod":-5})", "statusPeriod"},
        {R"({"statusPeriod":0})", "statusPeriod"},
        {R"({"statusPeriod":"often"})", "statusPeriod"},
        {R"({"mqtt":{"base":"#"}})", "mqtt/base"},
        {R"({"mqtt":{"base":"a/+/b"}})", "mqtt/base"},
        {R"({"mqtt":{"base":""}})", "mqtt/base"},
        {R"({"mqtt":{"url":42}})", "mqtt/url"},
        {R"({"mqtt":{"password":864213579}})", "mqtt/password"},
        {R"({"weather":{}})", "weather"},
        {R"({"mqtt":{"password":"pw-Broken-2)", "MalformedJson"},
    };
    for (const auto& c : cases) {
        send("config/set", c.payload);
        const auto error = probe.waitFor(Base + "/error");
        ASSERT_TRUE(error) << c.payload;
        EXPECT_NE(error->payload.find(c.key), std::string::npos) << c.payload << ": " << error->payload;
    }
    EXPECT_EQ(dir.read("savren.json"), file);
    send("config/set", R"({"mqtt":{"password":"pw-Valid-1"}})");
    ASSERT_TRUE(probe.waitFor(Base + "/info", 20s));  // reconnected with it
    std::string log;
    for (const std::string& line : capture.messages())
        log += line + "\n";
    std::lock_guard hold(seen->lock);
    for (const char* secret : {"pw-Valid-1", "pw-Broken-2", "864213579"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        EXPECT_EQ(seen->text.find(secret), std::string::npos) << secret << "\n" << seen->text;
    }
}

// Each bad value of every block is refused by name; the file stays as it was
// and the service still answers config/get and status/get.
TEST_F(MqttTest, BadValuesOfEveryBlockAreRefusedAndTheServiceGoesOn)
{
    start();
    std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"screen":{"retransmit":-1}})", "screen/retransmit"},
        {R"({"screen":{"retransmit":4294967296}})", "screen/retransmit"},
        {R"({"screen":{"retransmit":"x"}})", "screen/retransmit"},
        {R"({"screen":{"retransmit":1000}})", "screen/retransmit"},
        {R"({"screen":{"port":0}})", "screen/port"},
        {R"({"screen":{"port":70000}})", "screen/port"},
        {R"({"screen":{"port":"x"}})", "screen/port"},
        {R"({"screen":{"address":5}})", "screen/address"},
        {R"({"screen":{"address":"no such/host"}})", "screen/address"},
        {R"({"screen":{"ibmCcsid":-1}})", "screen/ibmCcsid"},
        {R"({"screen":{"ibmCcsid":64999}})", "screen/ibmCcsid"},
        {R"({"screen":{"etaFormat":[1]}})", "screen/etaFormat"},
        {R"({"screen":{"brightness":7}})", "screen/brightness"},
        {R"({"screen":{"x":)" + std::string(20, '[') + std::string(20, ']') + "}}", "screen/x"},
        {R"({"screen":{"port":6001,"address":5}})", "screen/address"},
    };
    for (auto& refused : testsupport::refusedMqttSets())
        cases.push_back(std::move(refused));
    const std::string file = dir.read("savren.json");
    for (const auto& [payload, key] : cases) {
        const std::string shown = payload.substr(0, 80);
        send("config/set", payload);
        const auto error = probe.waitFor(Base + "/error");
        ASSERT_TRUE(error) << shown;
        EXPECT_NE(error->payload.find(key), std::string::npos) << shown << ": " << error->payload;
        EXPECT_EQ(dir.read("savren.json"), file) << shown;
        send("config/get", "");
        ASSERT_TRUE(probe.waitFor(Base + "/config")) << "config/get unanswered after " << shown;
        send("status/get", "");
        ASSERT_TRUE(probe.waitFor(Base + "/status")) << "status/get unanswered after " << shown;
        probe.clear();
    }
    send("config/set", R"({"screen":{"retransmit":2,"address":"localhost"}})");
    const nlohmann::json config = next("config");
    EXPECT_EQ(config["screen"]["retransmit"], 2);
    EXPECT_EQ(config["screen"]["address"], "localhost");
}

// A payload nested 100,000 deep (200 KB) is refused on a command topic and
// on config/set, at the default and the highest log level; the service
// answers status/get after each.
TEST_F(MqttTest, DeeplyNestedPayloadsAreRefusedAndStatusIsStillAnswered)
{
    testsupport::LogCapture capture;
    start();
    const std::string file = dir.read("savren.json");
    testsupport::forEachDeepPayload({"route/set", "config/set"}, [&](const char* command, const std::string& payload) {
        send(command, payload);
        const nlohmann::json error = next("error");
        EXPECT_NE(error.value("what", "").find("nested deeper than"), std::string::npos) << error;
        send("status/get", "");
        EXPECT_EQ(next("status"), nlohmann::json::parse(R"({"device":{"active":true},"service":true})"));
    });
    EXPECT_EQ(dir.read("savren.json"), file);
    EXPECT_TRUE(screen.frames().empty());
    const auto lines = capture.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("(200000 bytes, nested too deeply)") != std::string::npos;
    }));
}

// Secret-named members the screen's block does not know are left out of a
// settings file with a warning and refused in a set; neither the log nor a
// published message, the refusal included, shows them.
TEST_F(MqttTest, ScreenBlockSecretsAreMaskedInLogAndPublishedSettings)
{
    testsupport::LogCapture capture;
    start({{"screen", {{"Password", "s-screen-31"}, {"apiKey", "s-screen-32"}}}});
    send("config/get", "");
    std::string published = next("config").dump();
    send("config/set", R"({"statusPeriod":7000,"screen":{"pin":"s-screen-33"}})");
    const nlohmann::json error = next("error");
    EXPECT_NE(error.value("what", "").find("screen/pin"), std::string::npos) << error;
    published += error.dump();
    const std::string file = dir.read("savren.json");
    const auto lines = capture.messages();
    for (const char* secret : {"s-screen-31", "s-screen-32", "s-screen-33"}) {
        EXPECT_EQ(published.find(secret), std::string::npos) << secret << " in " << published;
        EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in the file";
        for (const std::string& line : lines)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(MqttTest, NewUrlMovesToAnotherBroker)
{
    start();
    testsupport::Mosquitto second;
    MqttProbe there(second.url(), "second-probe");
    there.subscribe(Base + "/#", 2);
    send("config/set", nlohmann::json{{"mqtt", {{"url", "127.0.0.1:" + std::to_string(second.port())}}}}.dump());
    // The caller hears the answer where it asked.
    const auto answer = probe.waitFor(Base + "/config", 8s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(answer->payload)["mqtt"]["url"], "127.0.0.1:" + std::to_string(second.port()));
    const auto info = there.waitFor(Base + "/info", 8s);
    ASSERT_TRUE(info) << "no connection to the second broker";
    there.publish(Base + "/route/set", R"({"lang1":"Moved"})");
    EXPECT_EQ(frame(), "CMD=ONLYROUTE" + S + "ROUTE=Moved" + End);
    // Well past the bound of a move it is still there.
    std::this_thread::sleep_for(testsupport::scaled(2 * ::MQTT::BrokerTrial::boundFor(API::MQTT::Service::RetryMs)));
    EXPECT_TRUE(there.quietOn(Base + "/error", 100ms));
    there.publish(Base + "/route/set", R"({"lang1":"Stays"})");
    EXPECT_EQ(frame(), "CMD=ONLYROUTE" + S + "ROUTE=Stays" + End);
}

// A move to a broker that cannot be reached is undone within the bound, in
// force and in the file: the service answers on its broker and base again,
// says why on its error topic, and the next start reaches the broker too.
TEST_F(MqttTest, AMoveToABrokerItCannotReachIsUndone)
{
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const char* const cases[] = {
        R"({"url":"NOWHERE"})",
        R"({"url":"NOWHERE","base":"ulvo/elsewhere"})",
    };
    for (std::string mqtt : cases) {
        mqtt.replace(mqtt.find("NOWHERE"), 7, nowhere);
        SCOPED_TRACE(mqtt);
        start();
        const std::string before = dir.read("savren.json");
        // Sent again until answered with it: the subscriptions may still be
        // on their way (the retained settings come first).
        bool answered = false;
        for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
            send("config/set", R"({"mqtt":)" + mqtt + "}");
            const auto answer = probe.waitFor(Base + "/config", 1s);
            answered = answer && answer->payload.find(nowhere) != std::string::npos;
        }
        ASSERT_TRUE(answered) << "the set was not answered";
        const auto undone =
            probe.waitFor(Base + "/error", ::MQTT::BrokerTrial::boundFor(API::MQTT::Service::RetryMs) + 20s);
        ASSERT_TRUE(undone) << "the move was not undone";
        EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
        send("route/set", R"({"lang1":"Back"})");
        EXPECT_EQ(frame(10000), "CMD=ONLYROUTE" + S + "ROUTE=Back" + End);
        const auto file = nlohmann::json::parse(dir.read("savren.json"));
        EXPECT_EQ(file["mqtt"]["url"], nlohmann::json::parse(before)["mqtt"]["url"]);
        EXPECT_EQ(file["mqtt"].value("base", Base), Base);

        // The next start reads the settings that connected.
        stopService();
        service.reset();
        core.reset();
        probe.clear();
        core = std::make_shared<Savren>(folder + "/savren.json",
                                        std::make_unique<Screens::TQ40RV25::Driver>(50000));
        service = std::make_unique<API::MQTT::Service>(core);
        core->activate();
        service->run(false);
        EXPECT_TRUE(probe.waitFor(Base + "/info", 20s)) << "the next start did not connect";
        stopService();
        service.reset();
        core.reset();
        probe.clear();
        screen.clearFrames();
    }
}

TEST_F(MqttTest, ReconnectsAfterTheBrokerReturnsAndStopsAsNotRunning)
{
    start();
    broker.stop();
    std::this_thread::sleep_for(300ms);
    broker.start();
    ASSERT_TRUE(probe.waitFor(Base + "/info", 10s)) << "no reconnection";
    probe.clear();
    send("restart", "");
    EXPECT_EQ(frame(), "CMD=RESTARTSCREEN" + End);

    stopService();
    const auto status = probe.waitFor(Base + "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, R"({"device":{"active":true},"service":false})");
}

} // namespace

namespace {

TEST_F(MqttTest, StoppedServiceDoesNotConnectAgain)
{
    start();
    broker.stop();
    std::this_thread::sleep_for(300ms);  // the loss is seen and a retry planned
    stopService();
    broker.start();
    // A connection would publish the identity again (the broker keeps nothing
    // over its restart).
    EXPECT_TRUE(probe.quietOn(Base + "/info", 3s));
}

} // namespace
