// MQTTClient against a private mosquitto broker, checked from an independent
// Paho client.
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "MQTT/Schema.h"
#include "MQTTClient.h"
#include "Mosquitto.h"
#include "mqtt_probe.h"
#include "LogCapture.h"
#include "TimeFactor.h"

using namespace std::chrono_literals;
using testsupport::Mosquitto;

namespace {

// Records every listener call as one line of text.
class Recorder : public MQTTClientListener {
public:
    void onConnected() override { add("connected"); }
    void onDisconnected() override { add("disconnected"); }
    void onSubscribed(const std::string& topic) override { add("subscribed " + topic); }
    void onUnsubscribed(const std::string& topic) override { add("unsubscribed " + topic); }
    void onMessageSent(int) override { add("sent"); }
    void onMessageDelivered(int) override { add("delivered"); }
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) override
    {
        add("message " + topic + " " + payload + " qos" + std::to_string(qos) + (retained ? " retained" : ""));
    }
    void onConnectFailed(const std::string& reason) override { add("connect failed: " + reason); }
    void onSubscribeFailed(const std::string& topic) override { add("subscribe failed " + topic); }
    void onUnsubscribeFailed(const std::string& topic) override { add("unsubscribe failed " + topic); }
    void onMessageSendFailed(int) override { add("send failed"); }

    // Waits for an event line, removing it and everything before it.
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 8s)
    {
        return waitForAny({event}, timeout);
    }

    bool waitForAny(const std::vector<std::string>& events, std::chrono::milliseconds timeout = 8s)
    {
        return waitForMatch(
            events.front(),
            [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); },
            timeout);
    }

    // Waits for an event line that begins with `prefix`, as waitFor does.
    bool waitForStart(const std::string& prefix, std::chrono::milliseconds timeout = 8s)
    {
        return waitForMatch(prefix, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }, timeout);
    }

private:
    template <typename Match>
    bool waitForMatch(const std::string& wanted, Match match, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        const bool seen = m_changed.wait_for(lock, timeout, [&] {
            const auto it = std::find_if(m_events.begin(), m_events.end(), match);
            if (it == m_events.end())
                return false;
            m_events.erase(m_events.begin(), it + 1);
            return true;
        });
        if (!seen) {
            std::string got;
            for (const auto& e : m_events)
                got += "\n  " + e;
            ADD_FAILURE() << "no \"" << wanted << "\" among:" << got;
        }
        return seen;
    }

    void add(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_events;
};

struct Connected {
    explicit Connected(const std::string& url)
    {
        client.setUrl(url);
        client.setClientId("connection-test");
        EXPECT_TRUE(client.connect());
        EXPECT_TRUE(events.waitFor("connected"));
    }
    Recorder events;
    MQTTClient client{&events};
};

} // namespace

TEST(MQTTClient, RequestsBeforeConnectFailWithoutCreatingAClient)
{
    Recorder events;
    MQTTClient client(&events);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.publish("a", "b", 0, false));
    EXPECT_FALSE(client.subscribe("a", 0));
    EXPECT_FALSE(client.unsubscribe("a"));
    EXPECT_FALSE(client.disconnect(0));
    EXPECT_FALSE(client.isConnected());
}

TEST(MQTTClient, SubscribesReceivesAndPublishes)
{
    Mosquitto broker;
    Connected c(broker.url());
    EXPECT_TRUE(c.client.isConnected());

    ASSERT_TRUE(c.client.subscribe("in/#", 1));
    ASSERT_TRUE(c.events.waitFor("subscribed in/#"));
    ASSERT_EQ(broker.publish("in/x", "hello", true), 0);
    EXPECT_TRUE(c.events.waitFor("message in/x hello qos1"));

    // A retained message reaches a new subscription with the retained flag.
    ASSERT_TRUE(c.client.subscribe("in/x", 0));
    EXPECT_TRUE(c.events.waitFor("message in/x hello qos0 retained"));

    MqttProbe probe(broker.url());
    probe.subscribe("out/#");
    ASSERT_TRUE(c.client.publish("out/y", "{\"v\":1}", 1, false));
    EXPECT_TRUE(c.events.waitFor("sent"));
    auto got = probe.waitFor("out/y");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "{\"v\":1}");

    ASSERT_TRUE(c.client.unsubscribe("in/#"));
    EXPECT_TRUE(c.events.waitFor("unsubscribed in/#"));

    ASSERT_TRUE(c.client.disconnect(0));
    EXPECT_TRUE(c.events.waitFor("disconnected"));
    EXPECT_FALSE(c.client.isConnected());
}

TEST(MQTTClient, ReportsLostConnectionAndReconnectsOnRequest)
{
    Mosquitto broker;
    Connected c(broker.url());
    broker.stop();
    EXPECT_TRUE(c.events.waitFor("disconnected"));
    // A request on an existing but disconnected client is refused by the library.
    EXPECT_FALSE(c.client.isConnected());
    {
        // A publication that fails is logged even with the log switch off.
        testsupport::LogCapture capture;
        EXPECT_FALSE(c.client.publish("lost/topic", "x", 1, false));
        const auto lines = capture.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("[MQTTClient] Publishing on 'lost/topic' failed: ", 0) == 0;
        }));
    }
    broker.start();
    ASSERT_TRUE(c.client.connect());
    EXPECT_TRUE(c.events.waitFor("connected"));
}

TEST(MQTTClient, ConnectFailureReasons)
{
    Mosquitto::Options options;
    options.user = "svc";
    options.password = "right";
    Mosquitto broker(options);

    Recorder events;
    MQTTClient client(&events);
    client.setUrl(broker.url());
    client.setUsername("svc");
    client.setPassword("wrong");
    ASSERT_TRUE(client.connect());
    // mosquitto answers a wrong password with "not authorized" (5); other
    // brokers say "bad user name or password" (4).
    const std::string shown = " (" + broker.url() + ")";
    EXPECT_TRUE(events.waitForAny(
        {"connect failed: Bad user name or password" + shown, "connect failed: Not authorized" + shown}));

    client.setPassword("right");
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(events.waitFor("connected"));

    // A refused connection is named so, with the broker's address.
    Recorder nobody;
    MQTTClient unreachable(&nobody);
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    unreachable.setUrl("tcp://" + nowhere);
    ASSERT_TRUE(unreachable.connect());
    EXPECT_TRUE(nobody.waitFor("connect failed: connection refused by " + nowhere, 20s));
}

// Every broker address the address rule takes reaches the broker it names
// through the broker library (the scheme in any case, a host name with '_'),
// and the rule reads the host and port the library connects to.
TEST(MQTTClient, EveryBrokerAddressTheRuleTakesConnects)
{
    Mosquitto broker;
    const std::string port = std::to_string(broker.port());
    const struct {
        std::string address;
        bool taken;
        bool reachable;  // the host resolves here: the connection must come up
    } cases[] = {
        {"127.0.0.1:" + port, true, true},
        {"tcp://127.0.0.1:" + port, true, true},
        {"TCP://127.0.0.1:" + port, true, true},
        {"MQTT://localhost:" + port, true, true},
        {"Mqtt://127.0.0.1:" + port, true, true},
        // The library takes the name; no resolver here knows it.
        {"tcp://my_broker:" + port, true, false},
        {"ssl://127.0.0.1:" + port, false, false},
        {"http://127.0.0.1:" + port, false, false},
        // The library refuses it ("Invalid protocol scheme").
        {"://127.0.0.1:" + port, false, false},
        {"tcp://u:p@127.0.0.1:" + port, false, false},
        {"tcp://127.0.0.1:" + port + "/x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const MQTT::AddressReading rule = MQTT::readAddress(c.address, MQTT::brokerAddress());
        EXPECT_EQ(!rule.fault, c.taken) << rule.fault.value_or("");
        if (!c.taken)
            continue;
        if (!c.reachable) {
            // Only the library's own reading of the address: no connection.
            EXPECT_NO_THROW(mqtt::async_client(MQTT::brokerLibraryUrl(c.address), "rule"));
            continue;
        }
        Recorder events;
        MQTTClient client(&events);
        client.setUrl(c.address);
        bool requested = false;
        try {
            requested = client.connect();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the library refuses the address: " << e.what();
        }
        EXPECT_TRUE(requested);
        EXPECT_EQ(rule.parts.port, broker.port());
        if (requested) {
            EXPECT_TRUE(events.waitFor("connected"));
            client.disconnect(0);
        }
    }
}

TEST(MQTTClient, ReasonTable)
{
    const std::pair<int, const char*> cases[] = {
        {0, "Connection accepted"},      {1, "Unacceptable protocol version"}, {2, "Identifier rejected"},
        {3, "Service unavailable"},      {4, "Bad user name or password"},     {5, "Not authorized"},
        {-1, "Connection timeout"},      {6, "Unknown reason"},                {-3, "Unknown reason"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(MQTTClient::connectFailureReason(code), text) << code;
}

TEST(MQTTClient, ConnectFollowsAChangedUrl)
{
    Mosquitto first;
    Mosquitto second;
    MqttProbe oldSide(first.url(), "old-side");
    oldSide.subscribe("will/#");

    auto events = std::make_unique<Recorder>();
    auto client = std::make_unique<MQTTClient>(events.get());
    client->setWill("will/follow", "gone", 1, false);
    client->setUrl(first.url());
    client->setClientId("follow");
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(events->waitFor("connected"));

    // No disconnect first: the connect itself leaves the old broker.
    client->setUrl(second.url());
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(events->waitFor("connected"));
    ASSERT_TRUE(client->subscribe("in", 1));
    ASSERT_TRUE(events->waitFor("subscribed in"));
    MqttProbe newSide(second.url(), "new-side");
    newSide.subscribe("out");
    ASSERT_TRUE(newSide.publish("in", "x"));
    EXPECT_TRUE(events->waitFor("message in x qos1"));
    ASSERT_TRUE(client->publish("out", "y", 1, false));
    EXPECT_TRUE(newSide.waitFor("out").has_value());

    // The replaced connection was closed cleanly: dropping the client now
    // would otherwise make the old broker publish the will.
    client.reset();
    EXPECT_TRUE(oldSide.quietOn("will/follow", 500ms));
}

TEST(MQTTClient, ConnectFollowsAChangedClientId)
{
    Mosquitto broker;
    Connected c(broker.url());
    c.client.setClientId("renamed");
    ASSERT_TRUE(c.client.connect());
    ASSERT_TRUE(c.events.waitFor("connected"));
    // The broker drops a connection whose id another peer takes over.
    MqttProbe taker(broker.url(), "renamed");
    EXPECT_TRUE(c.events.waitFor("disconnected"));
}

// The connection connect() replaces may be answered just then: its
// connected callback finds it current an instant before the swap and acts
// on it once connect() has begun deleting it. connect() still leaves the
// client down until its own connection is up, so that a link whose new
// attempt fails tries again (it retries only a client that is not
// connected). The checkpoints hold each thread at its point of the race.
TEST(MQTTClient, AReplacedConnectionsLateConnectedLeavesTheClientDown)
{
    Mosquitto broker;
    Recorder events;
    MQTTClient client(&events);
    client.setClientId("late-connected");
    client.setUrl(broker.url());
    const auto waitUntil = [](const auto& condition) {
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
        while (!condition() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return condition();
    };
    std::atomic<int> made{0};
    std::atomic<int> admitted{0};
    std::atomic<bool> admittedWhileDeleting{false};
    client.setCheckpoints({
        [&] {
            // The second connect: its session is made; the first one's
            // answer comes now and is let in before the swap.
            if (++made == 2) {
                broker.resume();
                waitUntil([&] { return admitted > 0; });
            }
        },
        [&](const std::function<bool()>& deleting) {
            if (++admitted == 1)
                admittedWhileDeleting = waitUntil(deleting);
        },
    });
    // The first connection's CONNECT waits at the held broker.
    broker.hold();
    ASSERT_TRUE(client.connect());
    client.setUrl("tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()));
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(admitted, 1) << "the first connection was never answered";
    EXPECT_TRUE(admittedWhileDeleting);
    EXPECT_FALSE(client.isConnected()) << "the replaced connection's late answer marked the client connected";
    EXPECT_TRUE(events.waitFor("connected", testsupport::scaled(30s)));
    EXPECT_TRUE(events.waitForStart("connect failed: ", testsupport::scaled(30s)));
    EXPECT_FALSE(client.isConnected());
}

TEST(MQTTClient, BrokerPublishesTheWillWhenTheProcessIsKilled)
{
    Mosquitto broker;
    MqttProbe probe(broker.url());
    probe.subscribe("peer/status/#");

    const std::string url = broker.url();
    const char* argv[] = {MQTT_WILL_PEER, url.c_str(), "peer/status", "{\"service\":false}", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, MQTT_WILL_PEER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const bool up = probe.waitFor("peer/status/up", 10s).has_value();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(up);

    auto will = probe.waitFor("peer/status");
    ASSERT_TRUE(will);
    EXPECT_EQ(will->payload, "{\"service\":false}");
}

TEST(MQTTClient, DestroyingAConnectedClientWhileMessagesArriveIsSafe)
{
    Mosquitto broker;
    MqttProbe probe(broker.url());
    for (int round = 0; round < 2; ++round) {
        Connected c(broker.url());
        ASSERT_TRUE(c.client.subscribe("flood", 0));
        ASSERT_TRUE(c.events.waitFor("subscribed flood"));
        for (int i = 0; i < 20; ++i)
            probe.publish("flood", std::to_string(i), 0);
    }
}

TEST(MQTTMemoryPersistence, StoresJoinedBuffersAndRefusesMissingKeys)
{
    MQTTMemoryPersistence store;
    const std::string a = "ab", b = "cd", c = "x";
    store.put("k2", {mqtt::string_view(a), mqtt::string_view(b)});
    store.put("k1", {mqtt::string_view(a)});
    store.put("k1", {mqtt::string_view(c)});
    EXPECT_EQ(store.get("k2"), "abcd");
    EXPECT_EQ(store.get("k1"), "x");
    EXPECT_TRUE(store.contains_key("k1"));
    auto keys = store.keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "k1");
    EXPECT_EQ(keys[1], "k2");

    try {
        store.get("none");
        FAIL() << "no exception";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
    }
    EXPECT_THROW(store.remove("none"), mqtt::persistence_exception);
    store.remove("k1");
    EXPECT_FALSE(store.contains_key("k1"));
    store.clear();
    EXPECT_EQ(store.keys().size(), 0u);
}

// The library stores a publication on the thread that publishes and removes
// it on the thread that receives the acknowledgement: calls from several
// threads at once leave the store whole.
TEST(MQTTMemoryPersistence, CallsFromSeveralThreadsAtOnceKeepTheStoreWhole)
{
    MQTTMemoryPersistence store;
    std::atomic<int> wrong{0};
    const auto work = [&](int id) {
        for (int i = 0; i < 20000; ++i) {
            const std::string key = "s-" + std::to_string(id) + "-" + std::to_string(i % 50);
            const std::string data = key + "/" + std::to_string(i);
            store.put(key, {mqtt::string_view(data)});
            if (store.get(key) != data || !store.contains_key(key))
                ++wrong;
            if (i % 100 == 0)
                store.keys();
            store.remove(key);
            if (store.contains_key(key))
                ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id)
        threads.emplace_back(work, id);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(store.keys().empty());
}

// With its own log switched on, the client shows the size of each payload it
// sends or receives, never the payload itself.
TEST(MQTTClient, LogShowsPayloadSizesOnly)
{
    Mosquitto broker;
    Connected c(broker.url());
    c.client.setLogEnabled(true);
    testsupport::LogCapture capture;
    ASSERT_TRUE(c.client.subscribe("in/#", 1));
    ASSERT_TRUE(c.events.waitFor("subscribed in/#"));
    ASSERT_EQ(broker.publish("in/s", R"({"password":"hunter2"})", false), 0);
    EXPECT_TRUE(c.events.waitFor(R"(message in/s {"password":"hunter2"} qos1)"));
    ASSERT_TRUE(c.client.publish("out/s", R"({"pin":"4321"})", 1, false));
    EXPECT_TRUE(c.events.waitFor("sent"));
    const auto lines = capture.messages();
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[MQTTClient] Data      = 22 bytes"));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("4321"), std::string::npos) << line;
    }
}
