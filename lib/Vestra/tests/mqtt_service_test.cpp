// MQTT::Service against a private broker with mosquitto's default limits: a
// burst of replies is answered in full, a failing handler and a full lane are
// answered with the service's error message, replies pass a busy command
// lane, and replies made while the broker is away go out once it is back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "DeepPayloads.h"
#include "LogCapture.h"
#include "MQTT/Service.h"
#include "Mosquitto.h"
#include "WaitFor.h"
#include "ProcessCost.h"
#include "TextCount.h"
#include "mqtt_burst.h"
#include "mqtt_large.h"
#include "mqtt_gate.h"
#include "mqtt_probe.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* Base = "test/svc";

// The subscriptions of client id the broker has answered.
size_t subscriptionsAnswered(const testsupport::Mosquitto& broker, const std::string& id)
{
    return testsupport::occurrences(broker.log(), "SUBACK to " + id);
}

// Whether the broker has answered `count` subscriptions of the client id.
bool subscribed(const testsupport::Mosquitto& broker, const std::string& id, size_t count)
{
    return testsupport::waitFor([&] { return subscriptionsAnswered(broker, id) == count; }, 10s);
}

MQTT::Outgoing errorMessage(const std::string& what, const std::string& topic)
{
    return {"error", nlohmann::json{{"command", topic}, {"error", what}}.dump()};
}


class ServiceTest : public ::testing::Test {
protected:
    using Lane = MQTT::Service::Lane;

    MQTT::Service::Commands commands()
    {
        return {
            {"status/get", {.handler = [this](const MQTT::Request&) { return status(); }, .lane = Lane::Reply}},
            {"info/get",
             {.handler = [](const MQTT::Request&) { return MQTT::Outgoing{"info", R"({"type":"test"})", 2, true}; },
              .lane = Lane::Reply,
              .quick = true}},
            {"hold/reply", {.handler = [this](const MQTT::Request&) { return hold(); }, .lane = Lane::Reply}},
            {"hold", {.handler = [this](const MQTT::Request&) { return hold(); }}},
            {"boom",
             {.handler = [](const MQTT::Request& request) -> MQTT::Outgoing {
                  throw std::runtime_error("boom " + request.document().value("n", std::string()));
              }}},
            {"echo",
             {.handler = [](const MQTT::Request& request) {
                  return MQTT::Outgoing{"echo/response/" + request.id, request.document().dump(), 1, false};
              },
              .call = true}},
        };
    }

    MQTT::Outgoing status()
    {
        ++statusAnswered;
        return {"status", R"({"service":true})", 2, true};
    }
    void setUrl(const std::string& url)
    {
        std::lock_guard lock(urlLock);
        brokerUrl = url;
    }
    MQTT::Outgoing hold()
    {
        gate.wait();
        return {};
    }

    void SetUp() override
    {
        probe.subscribe(std::string(Base) + "/#", 1);
        const std::string id = MQTT::Service::clientId("svctest");
        service.start(id);
        ASSERT_TRUE(service.waitConnected(10000));
        // Every command's subscription is answered (one each).
        ASSERT_TRUE(subscribed(broker, id, commands().size()));
    }
    void TearDown() override
    {
        gate.open();
        service.close();
    }

    void send(const std::string& command, const std::string& payload = "")
    {
        probe.publish(std::string(Base) + "/" + command, payload, 1);
    }
    nlohmann::json next(const std::string& topic, std::chrono::milliseconds timeout = 10s)
    {
        const auto message = probe.waitFor(std::string(Base) + "/" + topic, timeout);
        return message ? nlohmann::json::parse(message->payload) : nlohmann::json();
    }

    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "svc-probe"};
    Gate gate;
    std::atomic<int> statusAnswered{0};
    std::mutex urlLock;
    std::string brokerUrl = broker.url();
    std::string base = Base;
    MQTT::Service service{"ServiceTest", commands(),
                          {.broker =
                               [this] {
                                   std::lock_guard lock(urlLock);
                                   return MQTT::Service::Broker{brokerUrl, "", "", base};
                               },
                           .error = &errorMessage,
                           .connected = {},
                           .restarting = {}},
                          200};
};

TEST_F(ServiceTest, ABurstOfStatusRequestsIsAnsweredInFull)
{
    const BurstResult result = burst(broker.url(), Base, "status/get", "status", 1000);
    EXPECT_EQ(result.answers(), 1000u) << result.replies << " replies, " << result.errors << " errors";
}

TEST_F(ServiceTest, FailuresAreAnsweredWithTheErrorMessageAndTheServiceGoesOn)
{
    const std::string topic = std::string(Base) + "/";
    struct Case {
        std::string command;
        std::string payload;
        nlohmann::json error;
    };
    const std::vector<Case> cases = {
        {"boom", R"({"n":"1"})", {{"command", topic + "boom"}, {"error", "boom 1"}}},
        {"boom", "not json", {{"command", topic + "boom"}, {"error", "Invalid JSON (byte 2)"}}},
        {"boom", testsupport::nestedObjects(MQTT::MaxPayloadDepth + 1),
         {{"command", topic + "boom"},
          {"error", MQTT::readPayload(testsupport::nestedObjects(MQTT::MaxPayloadDepth + 1)).problem()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload.substr(0, 20));
        send(c.command, c.payload);
        EXPECT_EQ(next("error"), c.error);
        send("status/get");
        EXPECT_EQ(next("status"), nlohmann::json({{"service", true}}));
    }
    // Not subscribed, so handed over directly.
    service.received(topic + "nothing", "", 0, false);
    EXPECT_EQ(next("error"), nlohmann::json({{"command", topic + "nothing"}, {"error", "Invalid topic"}}));
    service.received("elsewhere/boom", "", 0, false);
    EXPECT_TRUE(probe.quietOn(topic + "error", 300ms));

    send("echo/request/7", R"({"a":1})");
    EXPECT_EQ(next("echo/response/7"), nlohmann::json({{"a", 1}}));
}

TEST_F(ServiceTest, RepliesPassAFullCommandLaneWhichIsRefusedWithAnAnswer)
{
    send("hold");
    ASSERT_TRUE(gate.waitArrived(1));
    // The lane fills behind the held command; what does not fit is answered.
    for (size_t i = 0; i < MQTT::Inbox::DefaultCapacity + 5; ++i)
        send("hold");
    const auto error = next("error");
    EXPECT_EQ(error, nlohmann::json({{"command", std::string(Base) + "/hold"}, {"error", MQTT::Inbox::refusal(MQTT::Inbox::Admission::Full)}}));
    send("status/get");
    EXPECT_EQ(next("status"), nlohmann::json({{"service", true}}));
}

// A quick reply runs on the broker library's thread only when its lane is
// idle: behind a reply under way it waits its turn, and the link goes on.
TEST_F(ServiceTest, AQuickReplyTakesItsTurnOnItsLane)
{
    send("info/get");
    EXPECT_EQ(next("info"), nlohmann::json({{"type", "test"}}));
    send("hold/reply");
    ASSERT_TRUE(gate.waitArrived(1));
    send("info/get");
    send("echo/request/1", "{}");
    EXPECT_EQ(next("echo/response/1"), nlohmann::json::object());
    EXPECT_TRUE(probe.quietOn(std::string(Base) + "/info", 300ms));
    gate.open();
    EXPECT_EQ(next("info"), nlohmann::json({{"type", "test"}}));
}

TEST_F(ServiceTest, RepliesMadeWhileTheBrokerIsAwayGoOutOnceItIsBack)
{
    constexpr int Count = 50;
    send("hold/reply");
    ASSERT_TRUE(gate.waitArrived(1));
    for (int i = 0; i < Count; ++i)
        send("status/get");
    // Delivered in order: once this one is held, every request before it is queued.
    send("hold");
    ASSERT_TRUE(gate.waitArrived(2));
    // The service comes back only once the probe listens again.
    setUrl("127.0.0.1:1");
    broker.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return !service.isConnected(); }, 10s));
    gate.open();  // the queued requests are answered with the broker away
    ASSERT_TRUE(testsupport::waitFor([&] { return statusAnswered == Count; }, 10s));
    broker.start();
    // The probe hears its own message once it has subscribed again.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return probe.publish(std::string(Base) + "/ping", "") && probe.waitFor(std::string(Base) + "/ping", 250ms); },
        20s));
    probe.clear();
    setUrl(broker.url());
    int answers = 0;
    while (probe.waitFor(std::string(Base) + "/status", 10s))
        if (++answers == Count)
            break;
    EXPECT_EQ(answers, Count);
}

// A reply for a caller on one broker that the link holds unacknowledged
// when the service moves to another broker never goes out there: it is
// dropped, said so in one line, when the new connection comes up, and what
// was published after it without a broker still goes out.
TEST_F(ServiceTest, AReplyLeftInTheOutboxByAMoveNeverGoesOutOnTheNewBroker)
{
    testsupport::Mosquitto other;
    MqttProbe there{other.url(), "svc-there"};
    there.subscribe(std::string(Base) + "/#", 1);
    testsupport::LogCapture capture;

    // Nothing is acknowledged: both stay with the library, unsent.
    broker.hold();
    service.answer({.topic = "reply", .payload = "for the caller on the first broker", .qos = 1,
                    .broker = MQTT::brokerTag(broker.url(), "")});
    EXPECT_TRUE(service.publish({"notice", "for anyone", 1, false}));
    setUrl(other.url());
    ASSERT_TRUE(service.restartIfBrokerChanged());

    // In order: once the notice is there, the reply would have come first.
    EXPECT_TRUE(there.waitFor(std::string(Base) + "/notice", 30s)) << "the notice made after the reply was lost";
    EXPECT_TRUE(there.quietOn(std::string(Base) + "/reply", 100ms))
        << "a reply for the first broker's caller went out on the new one";
    broker.resume();
    EXPECT_EQ(testsupport::LogCapture::linesWith(capture.messages(),
                                                 "1 publication dropped: the connection is on another broker"),
              1u);
}

// Payloads past the bound are refused unread; those within it wait behind a
// slow command only up to the lane's byte bound, and the rest are refused
// with an answer. So 100 payloads of 3 MB and 100 of 1.5 MB raise the peak
// resident size of the process by less than 64 MiB, and each one is handled
// or answered.
// An owner's connected hook reads its state under the owner's lock, which its
// other threads (a status thread) hold while they publish. The hook never
// runs on the broker library's thread, which holds the library's own lock
// there: a QoS 1 publication made under the owner's lock meanwhile neither
// waits for the hook nor makes it wait.
TEST(ServiceThreads, TheConnectedHookAndAPublisherHoldingTheOwnersLockWaitForNeitherOther)
{
    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "svc-probe"};
    probe.subscribe(std::string(Base) + "/#", 1);
    std::mutex ownerLock;
    std::atomic<bool> hookEntered{false};
    std::atomic<bool> hookGaveUp{false};
    MQTT::Service* self = nullptr;
    MQTT::Service service{"ServiceThreads",
                          {},
                          {.broker = [&] { return MQTT::Service::Broker{broker.url(), "", "", Base}; },
                           .error = &errorMessage,
                           .connected =
                               [&] {
                                   hookEntered = true;
                                   // Tried, not waited for (the thread checker cannot follow
                                   // a timed lock): long enough for any publisher not stuck.
                                   const auto end = std::chrono::steady_clock::now() + 20s;
                                   while (!ownerLock.try_lock()) {
                                       if (std::chrono::steady_clock::now() >= end) {
                                           hookGaveUp = true;
                                           return;
                                       }
                                       std::this_thread::sleep_for(10ms);
                                   }
                                   std::lock_guard hold(ownerLock, std::adopt_lock);
                                   self->publish({"config", "after connecting", 1, false});
                               },
                           .restarting = {}},
                          200};
    self = &service;
    std::unique_lock publisher(ownerLock);
    service.start(MQTT::Service::clientId("svcthreads"));
    ASSERT_TRUE(testsupport::waitFor([&] { return hookEntered.load(); }, 20s));
    EXPECT_TRUE(service.publish({"status", "under the owner's lock", 1, false}));
    publisher.unlock();
    const auto config = probe.waitFor(std::string(Base) + "/config", 30s);
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(hookGaveUp) << "the publication waited for the hook on the library's thread";
    service.close();
}

TEST(ServiceMemory, ReceivedPayloadsAreBoundedInBytesAndEachIsAnswered)
{
    if (!testsupport::kPeaksAreMeaningful)
        GTEST_SKIP() << "the thread checker's own memory grows with every allocation: the peak says nothing";
    testsupport::Mosquitto broker;
    const std::string base = "test/mem";
    // Only the answers: the probe is in this process too.
    MqttProbe probe{broker.url(), "memory-probe"};
    probe.subscribe(base + "/error", 1);
    Gate gate;
    std::atomic<int> handled{0};
    MQTT::Service service{"MemoryTest",
                          {{"slow", {.handler = [&](const MQTT::Request&) {
                                         gate.wait();
                                         ++handled;
                                         return MQTT::Outgoing{};
                                     }}}},
                          {.broker = [&] { return MQTT::Service::Broker{broker.url(), "", "", base}; },
                           .error = &errorMessage,
                           .connected = {},
                           .restarting = {}},
                          200};
    const std::string id = MQTT::Service::clientId("memorytest");
    service.start(id);
    ASSERT_TRUE(service.waitConnected(10000));
    ASSERT_TRUE(subscribed(broker, id, 1));

    const testsupport::PeakGrowth peak;
    ASSERT_TRUE(peak.ready());
    std::string output;
    ASSERT_EQ(publishLargePayloads(broker.port(), base + "/slow", 100, output), 0) << output;
    int tooLarge = 0, refused = 0;
    const auto collect = [&](std::chrono::milliseconds wait) {
        while (auto error = probe.waitFor(base + "/error", wait)) {
            const auto body = nlohmann::json::parse(error->payload);
            EXPECT_EQ(body.at("command"), base + "/slow");
            const std::string text = body.at("error");
            if (text == MQTT::Inbox::refusal(MQTT::Inbox::Admission::TooLarge))
                ++tooLarge;
            else if (text == MQTT::Inbox::refusal(MQTT::Inbox::Admission::Full))
                ++refused;
            else
                ADD_FAILURE() << text;
        }
    };
    collect(3s);
    const long long growth = peak.kib();
    gate.open();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            collect(100ms);
            return handled + refused == 100 && tooLarge == 100;
        },
        60s))
        << handled << " handled, " << refused << " refused, " << tooLarge << " too large";
    RecordProperty("peakGrowthKiB", std::to_string(growth));
    EXPECT_LT(growth, 64 * 1024) << "peak grew by " << growth << " KiB";
    EXPECT_GE(handled, 1);
    service.close();
}

// After a settings set the link is made again only for new broker settings:
// requests sent across a set that keeps them are all answered on the one
// connection; a new base is served on a new connection.
TEST_F(ServiceTest, ASetReconnectsOnlyForNewBrokerSettings)
{
    size_t connections = 0;
    constexpr size_t kRequests = 200;
    const size_t answered = answeredAcross(
        broker.url(), [](size_t i) { return std::string(Base) + "/echo/request/" + std::to_string(i); },
        std::string(Base) + "/echo/response/+", kRequests, [&] {
            connections = connectionsIn(broker.log());
            EXPECT_FALSE(service.restartIfBrokerChanged());
        });
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(connectionsIn(broker.log()), connections) << broker.log();

    probe.subscribe("test/moved/#", 1);
    {
        std::lock_guard lock(urlLock);
        base = "test/moved";
    }
    EXPECT_TRUE(service.restartIfBrokerChanged());
    std::optional<ProbeMessage> status;
    for (int attempt = 0; attempt < 40 && !status; ++attempt) {
        probe.publish("test/moved/status/get", "", 1);
        status = probe.waitFor("test/moved/status", 500ms);
    }
    ASSERT_TRUE(status) << "nothing served on the new base";
    EXPECT_EQ(connectionsIn(broker.log()), connections + 1) << broker.log();
    EXPECT_FALSE(service.restartIfBrokerChanged());  // made with them now
}

// A set may move the service to another base while commands are under way:
// their answers, those of a failure through the service's own hook too, go to
// the base they came in on.
TEST(ServiceAnswers, GoToTheBaseTheirRequestCameInOnAfterABaseMove)
{
    using Lane = MQTT::Service::Lane;
    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "answers-probe"};
    probe.subscribe("test/#", 1);
    Gate gate;
    std::mutex baseLock;
    std::string base = "test/from";
    // One on each lane, so that both are in their handler at once.
    MQTT::Service::Commands commands = {
        {"work",
         {.handler = [&gate](const MQTT::Request& request) {
              gate.wait();
              return MQTT::Outgoing{"work/response/" + request.id, "done"};
          },
          .lane = Lane::Reply,
          .call = true}},
        {"fail",
         {.handler = [&gate](const MQTT::Request&) -> MQTT::Outgoing {
              gate.wait();
              throw std::runtime_error("no");
          },
          .call = true}},
    };
    MQTT::Service service{
        "AnswersTest", std::move(commands),
        {.broker =
             [&] {
                 std::lock_guard lock(baseLock);
                 return MQTT::Service::Broker{broker.url(), "", "", base};
             },
         .error = &errorMessage,
         .connected = {},
         .restarting = {},
         .failed = [](const MQTT::Request& request,
                      const std::string& what) { return MQTT::Outgoing{request.name + "/response/" + request.id, what}; }},
        200};
    const std::string id = MQTT::Service::clientId("answerstest");
    service.start(id);
    ASSERT_TRUE(service.waitConnected(10000));
    ASSERT_TRUE(subscribed(broker, id, 2));

    struct Case {
        const char* request;
        const char* answer;
        const char* answered;
    };
    const Case cases[] = {
        {"work/request/1", "work/response/1", "done"},
        {"fail/request/2", "fail/response/2", "no"},
    };
    for (const Case& c : cases)
        probe.publish(std::string("test/from/") + c.request, "", 1);
    ASSERT_TRUE(gate.waitArrived(2));
    {
        std::lock_guard lock(baseLock);
        base = "test/to";
    }
    gate.open();
    for (const Case& c : cases) {
        const auto answer = probe.waitFor(std::string("test/from/") + c.answer, 10s);
        EXPECT_EQ(answer ? answer->payload : "<nothing>", c.answered)
            << c.answer << " on the base its request came in on";
    }
    for (const Case& c : cases)
        EXPECT_TRUE(probe.quietOn(std::string("test/to/") + c.answer, 100ms)) << c.answer << " went to the new base";
    service.close();
}

// What a service adds through its table, hooks and bounds: a call that
// shares its name with a plain command (each with its own handler and lane),
// a command lane of its own bounds refused with its own text, a will under
// the base, and an answer that is only its topic.
TEST(ServiceOptions, SharedNamesOwnBoundsAndRefusalsWillAndBareAnswers)
{
    using Lane = MQTT::Service::Lane;
    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "options-probe"};
    probe.subscribe(std::string(Base) + "/#", 1);
    Gate gate;
    MQTT::Service::Commands commands = {
        {"job", {.handler = [&gate](const MQTT::Request&) {
                     gate.wait();
                     return MQTT::Outgoing{};
                 }}},
        {std::string("job") + MQTT::Service::CallTopics,
         {.handler = [](const MQTT::Request& request) {
              return MQTT::Outgoing{"job/response/" + request.id, request.document().dump()};
          },
          .lane = Lane::Reply,
          .call = true}},
        {"mark",
         {.handler = [](const MQTT::Request&) {
              return MQTT::Outgoing{.topic = "marked", .payload = "", .evenEmpty = true};
          },
          .lane = Lane::Reply}},
    };
    const size_t count = commands.size();
    MQTT::Service service{
        "OptionsTest", std::move(commands),
        {.broker = [&] { return MQTT::Service::Broker{broker.url(), "", "", Base}; },
         .error = &errorMessage,
         .connected = {},
         .restarting = {},
         .will = [] { return std::optional<MQTT::Outgoing>({"status", R"({"service":false})", 1, true}); },
         .refusal = [](MQTT::Inbox::Admission admission, size_t bytes) {
             return std::string(admission == MQTT::Inbox::Admission::Full ? "busy" : "refused") + " with " +
                    std::to_string(bytes) + " bytes";
         }},
        200, MQTT::Inbox::Bounds{2, MQTT::Inbox::DefaultBytes}};
    const std::string id = MQTT::Service::clientId("optionstest");
    service.start(id);
    ASSERT_TRUE(service.waitConnected(10000));
    ASSERT_TRUE(subscribed(broker, id, count));
    const std::string log = broker.log();
    // The will, under the base.
    const size_t will = log.find("Will message specified (17 bytes) (r1, q1).\n");
    ASSERT_NE(will, std::string::npos) << log;
    EXPECT_NE(log.find(std::string("\t") + Base + "/status\n", will), std::string::npos) << log.substr(will);

    const std::string topic = std::string(Base) + "/";
    probe.publish(topic + "job", "", 1);
    ASSERT_TRUE(gate.waitArrived(1));
    // The call passes its plain namesake held on the command lane.
    probe.publish(topic + "job/request/7", R"({"a":1})", 1);
    const auto response = probe.waitFor(topic + "job/response/7", 10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->payload, R"({"a":1})");
    // Two wait behind the held one; the next is refused with the service's text.
    for (int i = 0; i < 3; ++i)
        probe.publish(topic + "job", "{}", 1);
    const auto refused = probe.waitFor(topic + "error", 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(nlohmann::json::parse(refused->payload),
              nlohmann::json({{"command", topic + "job"}, {"error", "busy with 2 bytes"}}));

    probe.publish(topic + "mark", "", 1);
    const auto marked = probe.waitFor(topic + "marked", 10s);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->payload, "");
    gate.open();
    service.close();
}

} // namespace

namespace {

// A table's shapes beyond one name a command: a name served both plain and
// as a request, a family of requests under one "+" level, a command read
// within bounds of its own, and a service with its own failure answer, its
// own will and a hand for messages outside its base.
TEST(ServiceTable, ServesBothFormsFamiliesAndItsOwnReadersAndAnswers)
{
    const std::string base = "test/tab";
    const auto reply = [](const std::string& topic, const std::string& text) {
        return [topic, text](const MQTT::Request& request) {
            return MQTT::Outgoing{topic, text.empty() ? request.name + ":" + request.id : text};
        };
    };
    MQTT::Service::Commands commands = {
        {"both", {.handler = reply("out", ""), .call = true, .alsoPlain = true}},
        {"fam/+", {.handler = reply("out", ""), .call = true}},
        {"fam/exact", {.handler = reply("out", "exact"), .call = true}},
        {"tight",
         {.handler = reply("out", "read"),
          .read = [](std::string_view text) {
              if (text.size() > 2)
                  throw std::invalid_argument("larger than this command takes");
              return MQTT::readPayload(text);
          }}},
    };
    EXPECT_EQ(MQTT::Service::topics(commands, base),
              (std::vector<std::string>{base + "/both", base + "/tight", base + "/both/request/+",
                                        base + "/fam/+/request/+", base + "/fam/exact/request/+"}));

    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "tab-probe"};
    probe.subscribe(base + "/#", 1);
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> outside;  // topic, broker
    MQTT::Service service{
        "ServiceTable", commands,
        {.broker = [&] { return MQTT::Service::Broker{broker.url(), "", "", base}; },
         .error = [](const std::string& what,
                     const std::string& topic) { return MQTT::Outgoing{"error", topic + ": " + what}; },
         .connected = {},
         .restarting = {},
         .will = [] { return std::optional<MQTT::Outgoing>({"status", "gone", 1, true}); },
         .failed = [](const MQTT::Request& request,
                      const std::string& what) { return MQTT::Outgoing{"failed", request.name + ":" + request.id + " " + what}; },
         .outside =
             [&](const std::string& topic, const std::string& on) {
                 std::lock_guard hold(lock);
                 outside.emplace_back(topic, on);
             }},
        200};
    const std::string id = MQTT::Service::clientId("tabtest");
    service.start(id);
    ASSERT_TRUE(service.waitConnected(10000));
    ASSERT_TRUE(testsupport::waitFor([&] { return subscriptionsAnswered(broker, id) == 5; }, 10s));
    EXPECT_NE(broker.log().find("Will message specified (4 bytes) (r1, q1)."), std::string::npos);

    const auto answer = [&](const std::string& topic, const std::string& payload, const std::string& on) {
        probe.clear();
        probe.publish(base + "/" + topic, payload, 1);
        const auto message = probe.waitFor(base + "/" + on, 10s);
        return message ? message->payload : std::string("(none)");
    };
    EXPECT_EQ(answer("both", "", "out"), "both:");
    EXPECT_EQ(answer("both/request/7", "", "out"), "both:7");
    EXPECT_EQ(answer("fam/open/request/1", "", "out"), "fam/open:1");
    EXPECT_EQ(answer("fam/exact/request/2", "", "out"), "exact");
    EXPECT_EQ(answer("tight", "{}", "out"), "read");
    EXPECT_EQ(answer("tight", "[1,2]", "failed"), "tight: larger than this command takes");
    const std::string deep = testsupport::nestedObjects(MQTT::MaxPayloadDepth + 1);
    EXPECT_EQ(answer("both/request/9", deep, "failed"), "both:9 " + MQTT::readPayload(deep).problem());
    // "+" stands for one level; a family's name is no plain command.
    probe.clear();
    service.received(base + "/fam/a/b/request/3", "", 0, false);
    auto error = probe.waitFor(base + "/error", 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, base + "/fam/a/b/request/3: Invalid topic");
    probe.clear();
    service.received(base + "/fam/open", "", 0, false);
    error = probe.waitFor(base + "/error", 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, base + "/fam/open: Invalid topic");

    service.received("elsewhere/both", "", 0, false);
    std::lock_guard hold(lock);
    // With the broker it came in on, where an answer to it goes.
    EXPECT_EQ(outside, (std::vector<std::pair<std::string, std::string>>{
                           {"elsewhere/both", MQTT::brokerTag(broker.url(), "")}}));
}

} // namespace
