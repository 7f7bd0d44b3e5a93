// MQTT::Client: topics, commands, the error topic, publishing and the
// connection's life cycle against a private broker.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "FreePort.h"
#include "ProcessCost.h"
#include "RetainedStatus.h"
#include "mqtt_large.h"
#include "TempDir.h"
#include "TimeFactor.h"
#include "WaitFor.h"
#include "mqtt_service_fixture.h"
#include "mqtt_burst.h"
#include "LogCapture.h"

using namespace std::chrono_literals;
using MQTT::Client;

TEST(MQTTTopics, MatchFollowsMqtt311)
{
    const struct {
        const char* topic;
        const char* filter;
        bool match;
    } cases[] = {
        {"a/b", "a/b", true},     {"a/b", "a/b/#", true},     {"a/bc", "a/b/#", false},
        {"a/b/c", "a/+", false},  {"a/b/c", "a/+/#", true},   {"x", "+/+/#", false},
        {"x/y", "+/+/#", true},   {"a//c", "a/+/c", true},    {"a/b", "#", true},
        {"$SYS/x", "#", false},   {"$SYS/x", "$SYS/#", true}, {"a/b/c", "a/b", false},
        {"a", "a/b", false},      {"ab", "a+", false},        {"audio/get", "audio/+", true},
        // "#" alone, at the end only, and the parent level it covers.
        {"", "#", true},          {"a", "#", true},           {"a", "a/#", true},
        {"a/b", "a/#/b", false},  {"a/#", "a/#", true},       {"a/b", "#/b", false},
        // "+" at either end, and empty levels it stands for.
        {"a/b", "+/b", true},     {"a/b", "a/+", true},       {"/b", "+/b", true},
        {"a/", "a/+", true},      {"a", "a/+", false},        {"", "+", true},
        {"a/b", "+", false},      {"/", "+/+", true},         {"$SYS", "+", false},
        // Empty levels and a trailing "/" are levels of their own.
        {"a/", "a", false},       {"a", "a/", false},         {"a//b", "a/b", false},
        {"a/", "a/#", true},      {"/a", "a", false},         {"", "a", false},
        {"a/b/", "a/b/+", true},  {"a/b/", "a/+", false},     {"$SYS", "$SYS/#", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Client::topicMatch(c.topic, c.filter), c.match) << c.topic << " ~ " << c.filter;
}

namespace {

// The rule as it was first written, splitting both into their levels: the
// oracle of the matching in place.
bool matchBySplitting(const std::string& topic, const std::string& filter)
{
    if (topic == filter)
        return true;
    if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#'))
        return false;
    const auto split = [](const std::string& text) {
        std::vector<std::string> out;
        for (size_t start = 0;;) {
            const size_t slash = text.find('/', start);
            out.push_back(text.substr(start, slash - start));
            if (slash == std::string::npos)
                return out;
            start = slash + 1;
        }
    };
    const auto t = split(topic);
    const auto f = split(filter);
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == "#")
            return i + 1 == f.size();
        if (i >= t.size() || (f[i] != "+" && f[i] != t[i]))
            return false;
    }
    return t.size() == f.size();
}

} // namespace

// Every topic and filter of up to three levels, each level one of a few
// (empty, literal, wildcard, "$", a wildcard inside a word), against the
// oracle.
TEST(MQTTTopics, MatchInPlaceAgreesWithSplitting)
{
    const std::vector<std::string> words = {"", "a", "b", "+", "#", "$SYS", "a+", "#b"};
    std::vector<std::string> texts = {""};
    for (size_t depth = 1, from = 0; depth <= 3; ++depth) {
        const size_t to = texts.size();
        for (size_t i = from; i < to; ++i)
            for (const auto& word : words)
                texts.push_back(depth == 1 ? word : texts[i] + "/" + word);
        from = to;
    }
    size_t matches = 0;
    for (const auto& topic : texts) {
        for (const auto& filter : texts) {
            const bool expected = matchBySplitting(topic, filter);
            ASSERT_EQ(Client::topicMatch(topic, filter), expected) << "'" << topic << "' ~ '" << filter << "'";
            matches += expected;
        }
    }
    EXPECT_GT(matches, texts.size());  // not only the equal pairs
}

TEST(MQTTTopics, RemoveTopicPart)
{
    const struct {
        const char* topic;
        const char* part;
        const char* result;
    } cases[] = {
        {"ulvo/tenvik/audio/get", "ulvo/tenvik", "audio/get"},
        {"ulvo/tenvik", "ulvo/tenvik", ""},
        {"x/ulvo/tenvik/y", "ulvo/tenvik", "x/y"},
        {"other/topic", "ulvo/tenvik", "other/topic"},
        {"ulvo/x/rfid/status", "", "ulvo/x/rfid/status"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Client::removeTopicPart(c.topic, c.part), c.result) << c.topic;
}

TEST(MQTTClientLog, NameIsPlainTextInTheTag)
{
    testsupport::LogCapture capture;
    {
        const MQTT::Client client("b", "50%d%%");
        client.log(Log::Info, "n=%d", 7);
    }
    const auto lines = capture.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[50%d%%::Client] n=7"), lines.end());
}

TEST_F(ServiceTest, CommandsAreServedUnderTheBaseAndOnAbsoluteTopics)
{
    // Registered before start: subscribed on the first connection.
    EXPECT_TRUE(client.subscribeCommand(
        "audio/get", [this](const MQTT::Message&) { client.publish(reply("seen", "audio/get"), true); }, true));
    EXPECT_TRUE(client.subscribeCommand(
        "audio/+", [this](const MQTT::Message& m) { client.publish(reply("seen", "audio/+ " + m.topic), true); },
        true));
    EXPECT_TRUE(client.subscribeCommand(
        "other/+/status",
        [this](const MQTT::Message& m) { client.publish(reply("seen", "external " + m.topic + " " + m.payload), true); },
        false));
    startClient();

    // Both internal keys match; the first in byte order wins.
    EXPECT_EQ(ask("test/svc/audio/get", "", "test/svc/seen"), "audio/+ audio/get");
    EXPECT_EQ(ask("other/x/status", "on", "test/svc/seen"), "external other/x/status on");

    // Registered while running: subscribed at once (the broker may take a
    // moment to apply it).
    EXPECT_TRUE(client.subscribeCommand(
        "late", [this](const MQTT::Message&) { client.publish(reply("seen", "late"), true); }, true));
    EXPECT_EQ(askUntilAnswered(probe, "test/svc/late", "", "test/svc/seen"), "late");

    EXPECT_FALSE(client.unsubscribeCommand("never/registered"));
    EXPECT_TRUE(client.unsubscribeCommand("late"));
    probe.publish("test/svc/late", "");
    EXPECT_TRUE(probe.quietOn("test/svc/seen", 500ms));
}

TEST_F(ServiceTest, EmptyBaseLeavesTopicsUnchanged)
{
    MQTT::Config config = client.getConfig();
    config.setBase("");
    client.setConfig(config);
    client.subscribeCommand(
        "ulvo/+/rfid/status",
        [this](const MQTT::Message& m) { client.publish(reply("test/svc/seen", m.topic), true); }, true);
    client.subscribeCommand(
        "test/svc/~ready", [this](const MQTT::Message&) { client.publish(reply("test/svc/~ready/ok", ""), true); },
        true);
    client.start();
    ASSERT_TRUE(client.connected.wait(10000));
    ASSERT_TRUE(waitServing(probe, kBase));
    EXPECT_EQ(ask("ulvo/x/rfid/status", "{}", "test/svc/seen"), "ulvo/x/rfid/status");
}

TEST_F(ServiceTest, PublishTranslatesQosAndRetain)
{
    startClient();
    const struct {
        MQTT::QoS qos;
        int wire;
    } cases[] = {{MQTT::QoS::AtLeastOnce, 1}, {MQTT::QoS::AtMostOnce, 0}, {MQTT::QoS::ExactlyOnce, 2}};
    for (const auto& c : cases) {
        EXPECT_TRUE(client.publish(MQTT::Message("q", "x", MQTT::Retained::No, c.qos), true));
        auto got = probe.waitFor("test/svc/q");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->qos, c.wire);
    }
    client.publish(MQTT::Message("abs/kept", "1", MQTT::Retained::Yes, MQTT::QoS::AtLeastOnce), false);
    client.publish(MQTT::Message("abs/plain", "2", MQTT::Retained::No, MQTT::QoS::AtLeastOnce), false);
    probe.publish("test/svc/~ready", "");  // one round trip after both publications
    ASSERT_TRUE(probe.waitFor("test/svc/~ready/ok"));

    MqttProbe late(broker.url(), "late");
    late.subscribe("abs/#");
    auto kept = late.waitFor("abs/kept");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->retained);
    EXPECT_TRUE(late.quietOn("abs/plain", 300ms));
}

TEST_F(ServiceTest, FailuresAndUnknownTopicsGoToTheErrorTopic)
{
    client.subscribeCommand(
        "boom", [](const MQTT::Message&) { throw std::runtime_error("boom"); }, true);
    client.subscribeCommand(
        "odd", [](const MQTT::Message&) { throw 42; }, true);
    client.subscribeRpc("lcd/clear", [](const std::string&, const std::string&, const std::string&) {
        return Client::makeRpcCompleted(nullptr);
    });
    startClient();

    probe.publish("test/svc/boom", "1");
    auto error = probe.waitFor("test/svc/error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, R"({"command":"test/svc/boom","error":"boom"})");
    EXPECT_EQ(error->qos, 0);
    EXPECT_FALSE(error->retained);
    EXPECT_EQ(ask("test/svc/odd", "", "test/svc/error"), R"({"command":"test/svc/odd","error":"Unknown exception"})");

    // Delivered through the request filters but not of the request form.
    for (const char* topic : {"test/svc/lcd/clear/request/", "test/svc/lcd/clear/request//42"}) {
        EXPECT_EQ(ask(topic, "{}", "test/svc/error"),
                  nlohmann::json({{"command", topic}, {"error", "Unknown topic"}}).dump())
            << topic;
    }
}

namespace {

class Recorder : public MQTT::Observer {
public:
    void onStarting() override { add("starting"); }
    void onConnected() override { add("connected"); }
    void onStopping() override { add("stopping"); }
    void onDisconnected() override { add("disconnected"); }

    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    void add(const char* event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

} // namespace

TEST_F(ServiceTest, LifeCycleNotifiesObserversAndStopEndsRetries)
{
    auto recorder = std::make_shared<Recorder>();
    client.observerAttach(recorder);
    startClient();
    client.start();  // running already: nothing
    EXPECT_TRUE(client.isRunning());
    EXPECT_TRUE(client.isConnected());

    // Lose the broker, then stop while the client waits to reconnect.
    broker.stop();
    ASSERT_TRUE(client.disconnected.wait(10000));
    // Observers hear of the loss on the client's own thread, perhaps just after the signal.
    ASSERT_TRUE(testsupport::waitFor([&] { return recorder->events().size() == 3; }, std::chrono::seconds(10)));
    client.stop();
    client.stop();  // stopped already: nothing
    EXPECT_FALSE(client.isRunning());
    broker.start();
    std::this_thread::sleep_for(3s);  // longer than the retry delay
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(recorder->events(),
              (std::vector<std::string>{"starting", "connected", "disconnected", "stopping"}));

    // Tables survive a stop: a new start serves them again.
    client.start();
    ASSERT_TRUE(client.connected.wait(10000));
    EXPECT_TRUE(waitServing(probe, kBase));
}

TEST_F(ServiceTest, ServesAgainAfterABrokerRestart)
{
    startClient();
    broker.stop();
    broker.start();
    // Reconnection waits 2000 ms after the loss; allow for a failed attempt.
    EXPECT_TRUE(waitServing(probe, kBase, 60));
}

TEST_F(ServiceTest, ConnectsOnceTheBrokerComesUp)
{
    // The settings' own form of the url: host:port without a scheme.
    MQTT::Config config = client.getConfig();
    config.setUrl(broker.host() + ":" + std::to_string(broker.port()));
    client.setConfig(config);
    broker.stop();
    client.start();
    std::this_thread::sleep_for(2500ms);  // a refused attempt and its retry
    EXPECT_FALSE(client.isConnected());
    broker.start();
    ASSERT_TRUE(client.connected.wait(10000));
    EXPECT_TRUE(waitServing(probe, kBase));
}

TEST_F(ServiceTest, SetConfigRestartsOnlyOnAChange)
{
    auto recorder = std::make_shared<Recorder>();
    client.observerAttach(recorder);
    startClient();
    // Observers hear of the connection on the client's own thread, perhaps
    // just after the signal.
    ASSERT_TRUE(testsupport::waitFor([&] { return recorder->events().size() == 2; }, std::chrono::seconds(10)));
    client.setConfig(client.getConfig());
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"starting", "connected"}));

    MQTT::Config moved = client.getConfig();
    moved.setBase("test/moved");
    client.setConfig(moved);
    ASSERT_TRUE(client.connected.wait(10000));
    probe.subscribe("test/moved/#");
    EXPECT_TRUE(waitServing(probe, "test/moved"));
    auto events = recorder->events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[2], "stopping");
}

namespace {

// Says the service is gone when the client stops, as the IO-board service's
// stopping handler does; with late, a status saying it runs is handed over
// from another thread just after, as a status made at connection or by a
// board event may be.
class Leaving : public MQTT::Observer {
public:
    Leaving(MQTT::Client& client, bool late) : m_client(client), m_late(late) {}
    void onStopping() override
    {
        if (!m_late)
            return publish(false);
        std::thread([this] { publish(true); }).join();
    }

private:
    void publish(bool running)
    {
        m_client.publish(MQTT::Message("status", nlohmann::json{{"service", running}}.dump(), MQTT::Retained::Yes,
                                       MQTT::QoS::AtLeastOnce),
                         true);
    }
    MQTT::Client& m_client;
    const bool m_late;
};

} // namespace

// The status saying the service is gone is the last publication on the
// connection a stop or a move ends: one another thread hands over after it
// does not go out there.
TEST_F(ServiceTest, NothingPublishedAfterTheStoppingStatusOvertakesIt)
{
    client.observerAttach(std::make_shared<Leaving>(client, false));
    client.observerAttach(std::make_shared<Leaving>(client, true));
    const std::string status = std::string(kBase) + "/status";
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "a move to another base" : "a stop");
        client.start();
        ASSERT_TRUE(client.connected.wait(10000));
        ASSERT_EQ(broker.publish(status, R"({"service":true})", true), 0);
        if (move) {
            MQTT::Config moved = client.getConfig();
            moved.setBase("test/moved");
            client.setConfig(moved);
        } else {
            client.stop();
        }
        std::string last;
        EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, status, false, 10s, &last)) << last;
        last = testsupport::retainedPayload(broker, status);
        EXPECT_FALSE(testsupport::saysRunning(last, true)) << last;
    }
}

// What the client logs is switched at once on the same connection: no
// request sent meanwhile is lost to a reconnection.
TEST_F(ServiceTest, SetConfigOfTheLogSwitchesKeepsTheConnectionAndEveryRequest)
{
    client.subscribeCommand(
        "echo",
        [this](const MQTT::Message& m) {
            client.publish(MQTT::Message("echoed", m.payload, MQTT::Retained::No, MQTT::QoS::AtLeastOnce), true);
        },
        true);
    startClient();
    testsupport::LogCapture capture;
    size_t connections = 0;
    constexpr size_t kRequests = 200;
    const size_t answered = answeredAcross(
        broker.url(), [](size_t) { return std::string(kBase) + "/echo"; }, std::string(kBase) + "/echoed", kRequests,
        [&] {
            connections = connectionsIn(broker.log());
            MQTT::Config logged = client.getConfig();
            logged.set("log/received", Variant(true));
            logged.setLogPayload(true);
            client.setConfig(logged);
        });
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(connectionsIn(broker.log()), connections) << broker.log();
    // The last request was logged with its payload.
    EXPECT_TRUE(testsupport::LogCapture::contains(
        capture.messages(), R"([MQTT::Client] New message received (qos=0): test/svc/echo : {"n":199})"));
}

TEST_F(ServiceTest, SetConfigWithAnotherUrlMovesToThatBroker)
{
    startClient();
    testsupport::Mosquitto second;
    MqttProbe there(second.url(), "there");
    there.subscribe("test/svc/#");
    MQTT::Config moved = client.getConfig();
    moved.setUrl(second.url());
    client.setConfig(moved);
    ASSERT_TRUE(client.connected.wait(10000));
    EXPECT_TRUE(waitServing(there, kBase));
    broker.stop();  // the first broker is no longer needed
    EXPECT_TRUE(waitServing(there, kBase));
}

namespace {

// Answers "status/slow/get" with its payload on the reply lane (the command
// lane stays free), each answer only once let go.
class SlowStatus {
public:
    SlowStatus(Client& client, MQTT::QoS qos)
    {
        client.subscribeCommand(
            "status/slow/get",
            [this, &client, qos](const MQTT::Message& m) {
                {
                    std::unique_lock hold(m_lock);
                    m_reading = true;
                    m_changed.notify_all();
                    m_changed.wait(hold, [&] { return m_open; });
                }
                client.publish(MQTT::Message("status/slow", m.payload, MQTT::Retained::No, qos), true);
                std::lock_guard hold(m_lock);
                ++m_answered;
                m_changed.notify_all();
            },
            true);
    }
    // A handler's last step holds the lock.
    ~SlowStatus() { std::lock_guard hold(m_lock); }
    SlowStatus(const SlowStatus&) = delete;
    SlowStatus& operator=(const SlowStatus&) = delete;

    bool waitReading() { return wait([&] { return m_reading; }); }
    void letGo()
    {
        std::lock_guard hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool waitAnswered(int count) { return wait([&] { return m_answered >= count; }); }

private:
    template <typename Done>
    bool wait(Done done)
    {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, testsupport::scaled(10s), done);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_reading = false;
    bool m_open = false;
    int m_answered = 0;
};

// The client on the first broker, its slow status get holding a request
// that came in there, and a second broker to move to, watched by a probe.
class ClientMoveTest : public ServiceTest {
protected:
    // answerQos: of the slow status's answers.
    void startAsked(MQTT::QoS answerQos)
    {
        slow = std::make_unique<SlowStatus>(client, answerQos);
        startClient();
        there.subscribe("test/svc/#");
        probe.publish("test/svc/status/slow/get", "home");
        ASSERT_TRUE(slow->waitReading());
    }
    // No handler runs on once the slow status is gone.
    void TearDown() override { client.close(); }
    void moveToSecond()
    {
        MQTT::Config moved = client.getConfig();
        moved.setUrl(second.url());
        client.setConfig(moved);
    }

    std::unique_ptr<SlowStatus> slow;
    testsupport::Mosquitto second;
    MqttProbe there{second.url(), "there"};
};

} // namespace

// A reply to a request that came in on the former broker never shows on the
// new one, whose clients never asked for it: it is dropped, and said so in
// the log. The handler answers once the client is on the new broker.
TEST_F(ClientMoveTest, AReplyForTheFormerBrokerNeverShowsOnTheNewOne)
{
    testsupport::LogCapture capture;
    startAsked(MQTT::QoS::AtMostOnce);
    moveToSecond();
    ASSERT_TRUE(waitServing(there, kBase));
    slow->letGo();

    // Served in order on the reply lane: the first answer there is to the
    // request sent there.
    EXPECT_EQ(askUntilAnswered(there, "test/svc/status/slow/get", "there", "test/svc/status/slow"), "there");
    EXPECT_EQ(testsupport::LogCapture::linesWith(capture.messages(), "1 reply dropped: the link is on another broker"),
              1u);
}

// A reply the link holds unacknowledged when the client moves to another
// broker never goes out there: it is dropped, said so in one line, when the
// new connection comes up; a notice published after it still goes out.
TEST_F(ClientMoveTest, AReplyLeftInTheOutboxByAMoveNeverGoesOutOnTheNewBroker)
{
    testsupport::LogCapture capture;
    startAsked(MQTT::QoS::AtLeastOnce);
    // Nothing is acknowledged from here on: the reply stays with the library.
    broker.hold();
    slow->letGo();
    ASSERT_TRUE(slow->waitAnswered(1));
    EXPECT_TRUE(
        client.publish(MQTT::Message("notice", "for anyone", MQTT::Retained::No, MQTT::QoS::AtLeastOnce), true));
    moveToSecond();

    // In order: once the notice is there, the reply would have come first.
    EXPECT_TRUE(there.waitFor("test/svc/notice", 30s)) << "the notice made after the reply was lost";
    EXPECT_TRUE(there.quietOn("test/svc/status/slow", 100ms))
        << "a reply for the first broker's caller went out on the new one";
    broker.resume();
    EXPECT_EQ(testsupport::LogCapture::linesWith(capture.messages(),
                                                 "1 publication dropped: the connection is on another broker"),
              1u);
}

TEST(MQTTClientLogin, RefusedLoginIsReportedAndRetried)
{
    testsupport::Mosquitto::Options options;
    options.user = "svc";
    options.password = "secret";
    testsupport::Mosquitto broker(options);

    Client client("test/svc", "MQTT");
    MQTT::Config config = client.getConfig();
    config.setUrl(broker.url());
    config.setUsername("svc");
    config.setPassword("wrong");
    client.setConfig(config);

    Log::open("mqtt_client_test", true, false);
    testing::internal::CaptureStderr();
    client.start();
    std::this_thread::sleep_for(1500ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[MQTT::Client] Connection failed (reason="), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_FALSE(client.isConnected());

    config.setPassword("secret");
    client.setConfig(config);
    EXPECT_TRUE(client.connected.wait(10000));
}

TEST(MQTTClientProcess, TwoClientsInOneProcessKeepTheirConnections)
{
    testsupport::Mosquitto broker;
    MqttProbe probe(broker.url(), "outside");
    probe.subscribe("test/#");
    std::vector<std::unique_ptr<Client>> clients;
    for (const char* base : {"test/one", "test/two"}) {
        auto client = std::make_unique<Client>(base, "MQTT");
        MQTT::Config config = client->getConfig();
        config.setUrl(broker.url());
        client->setConfig(config);
        LambdaTree tree;
        tree.insert({"value", LambdaTree([] { return LambdaTree::Result(true, 42); })});
        client->subscribeLambdaTree(tree, "");
        client->start();
        ASSERT_TRUE(client->connected.wait(10000));
        clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(1s);  // a shared client id would make the broker drop one by now
    for (const std::string base : {"test/one", "test/two"})
        EXPECT_EQ(askUntilAnswered(probe, base + "/value/get", "", base + "/value", 20), "42") << base;
    for (auto& client : clients)
        EXPECT_TRUE(client->isConnected());
}

TEST(MQTTClientProcess, DestroyingAClientWhileItSubscribesIsSafe)
{
    testsupport::Mosquitto broker;
    LambdaTree tree;
    for (int i = 0; i < 300; ++i)
        tree.insert({"leaf" + std::to_string(i), LambdaTree([i] { return LambdaTree::Result(true, i); })});
    for (int round = 0; round < 3; ++round) {
        Client client("test/svc", "MQTT");
        MQTT::Config config = client.getConfig();
        config.setUrl(broker.url());
        client.setConfig(config);
        client.subscribeLambdaTree(tree, "tree");
        client.start();
        for (int i = 0; i < 500 && !client.isConnected(); ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(client.isConnected());
        // Destroyed here, while its subscription thread registers the tree.
    }
}

TEST_F(ServiceTest, BurstOfCommandsGetsEveryReplyInOrder)
{
    constexpr int kCommands = 1000;
    std::atomic<int> replyQos{0};
    client.subscribeCommand(
        "burst",
        [this, &replyQos](const MQTT::Message& m) {
            const auto qos = replyQos == 0 ? MQTT::QoS::AtMostOnce : MQTT::QoS::AtLeastOnce;
            client.publish(MQTT::Message("burst/reply", m.payload, MQTT::Retained::No, qos), true);
        },
        true);
    startClient();
    testsupport::TempDir dir;
    std::string lines;
    for (int i = 0; i < kCommands; ++i)
        lines += std::to_string(i) + "\n";
    dir.write("commands", lines);

    for (const int qos : {0, 1}) {
        replyQos = qos;
        probe.clear();
        // A limit shorter than the test's: the tool has been seen to hang
        // at the end of its input after its lines went out. The replies
        // below tell whether the burst arrived.
        testsupport::runCommand("env -u LD_PRELOAD mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port())
                                    + " -q " + std::to_string(qos) + " -t test/svc/burst -l < " + dir.file("commands")
                                    + " 2>&1",
                                nullptr, std::chrono::seconds(testsupport::scaledSeconds(30)));
        for (int i = 0; i < kCommands; ++i) {
            auto reply = probe.waitFor("test/svc/burst/reply");
            ASSERT_TRUE(reply) << "qos " << qos << ": replies lost from " << i;
            ASSERT_EQ(reply->payload, std::to_string(i)) << "qos " << qos;
        }
    }
}

// A program ends with commands still waiting: close() drops them and waits
// for the one running, so no handler runs once it returns (the handlers'
// owners go next).
TEST_F(ServiceTest, CloseWaitsForTheRunningHandlerAndDropsTheWaitingOnes)
{
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    client.subscribeCommand(
        "slow",
        [&](const MQTT::Message&) {
            ++started;
            ++running;
            std::this_thread::sleep_for(20ms);
            --running;
        },
        true);
    startClient();
    for (int i = 0; i < 200; ++i)
        probe.send("test/svc/slow", "");
    ASSERT_TRUE(testsupport::waitFor([&] { return started >= 2; }, 10s));
    client.close();
    EXPECT_EQ(running, 0);
    const int atClose = started;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started, atClose);
    EXPECT_LT(atClose, 200);
    client.close();  // again: nothing left to do
}

// Payloads past the bound are answered unread; those within it wait behind a
// slow handler only up to the queue's byte bound and the rest are answered
// with a refusal. So 100 payloads of 3 MB and 100 of 1.5 MB raise the peak
// resident size of the process by less than 64 MiB, and each one is handled
// or answered.
TEST_F(ServiceTest, ReceivedPayloadsAreBoundedInBytesAndEachIsAnswered)
{
    if (!testsupport::kPeaksAreMeaningful)
        GTEST_SKIP() << "the thread checker's own memory grows with every allocation: the peak says nothing";
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> handled{0};
    // Outside the base, so that the probe does not collect the payloads too.
    client.subscribeCommand(
        "big/slow",
        [&](const MQTT::Message&) {
            std::unique_lock hold(lock);
            released.wait(hold, [&] { return open; });
            ++handled;
        },
        false);
    startClient();

    const pid_t self = getpid();
    ASSERT_TRUE(testsupport::resetPeakMemory(self));
    const long long before = testsupport::memoryKb(self, "VmHWM");
    ASSERT_GT(before, 0);
    std::string output;
    ASSERT_EQ(publishLargePayloads(broker.port(), "big/slow", 100, output), 0) << output;

    int tooLarge = 0, refused = 0;
    auto collect = [&](std::chrono::milliseconds wait) {
        while (auto error = probe.waitFor("test/svc/error", wait)) {
            const auto body = nlohmann::json::parse(error->payload);
            EXPECT_EQ(body.at("command"), "big/slow");
            const std::string text = body.at("error");
            if (text.find("larger than") != std::string::npos)
                ++tooLarge;
            else if (text == "Too many messages waiting")
                ++refused;
            else
                ADD_FAILURE() << text;
        }
    };
    collect(3s);
    const long long growth = testsupport::memoryKb(self, "VmHWM") - before;
    {
        std::lock_guard hold(lock);
        open = true;
    }
    released.notify_all();
    ASSERT_TRUE(testsupport::waitFor([&] {
        collect(100ms);
        return handled + refused == 100 && tooLarge == 100;
    }, 60s)) << handled << " handled, " << refused << " refused, " << tooLarge << " too large";
    RecordProperty("peakGrowthKiB", std::to_string(growth));
    EXPECT_LT(growth, 64 * 1024) << "peak grew by " << growth << " KiB";
    EXPECT_GE(handled, 1);
}

// A configuration whose levels disagree has no JSON form; setting it keeps
// the promise of always succeeding.
TEST(MQTTClientConfig, SetConfigAlwaysSucceeds)
{
    Client client("ulvo/test", "Test");
    MQTT::Config odd("ulvo/test", "Test");
    odd.fromJson(nlohmann::json::parse(R"({"log":1})"));
    bool result = false;
    ASSERT_NO_THROW(result = client.setConfig(odd));
    EXPECT_TRUE(result);
    EXPECT_TRUE(client.getConfig().sameSettings(odd));
}
