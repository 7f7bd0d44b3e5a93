// Broker services under overload: a full outbox delays replies and never
// silences a service (the broker piece and the client), held replies leave
// in order, never overtaken by a reply made while they leave, past their
// bounds each drop is counted and a run of them logged once; and a call
// refused before it is queued (too large, its lane full) is answered on its
// own response topic.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MQTT/Client.h"
#include "MQTT/Holdback.h"
#include "MQTT/Link.h"
#include "MQTT/Service.h"
#include "Mosquitto.h"
#include "TextCount.h"
#include "WaitFor.h"
#include "WaitForValue.h"
#include "mqtt_gate.h"
#include "mqtt_probe.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* Base = "test/over";
constexpr size_t Replies = 200;
const std::string Large(1u << 20, 'x');

MQTT::Outgoing errorMessage(const std::string& what, const std::string& topic)
{
    return {"error", nlohmann::json{{"command", topic}, {"error", what}}.dump()};
}

std::string topic(const std::string& name)
{
    return std::string(Base) + "/" + name;
}

// Asks for the status until answered (a subscription just asked for may not
// be in place yet); the answers of the earlier asks are cleared.
bool serving(MqttProbe& probe)
{
    for (int i = 0; i < 80; ++i) {
        probe.publish(topic("status/get"), "", 1);
        if (probe.waitFor(topic("status"), 250ms)) {
            std::this_thread::sleep_for(300ms);
            probe.clear();
            return true;
        }
    }
    return false;
}

// Asks for the status `times` times, one after the other; counts the answers.
int statusAnswers(MqttProbe& probe, int times)
{
    int answered = 0;
    for (int i = 0; i < times; ++i) {
        probe.publish(topic("status/get"), "", 1);
        answered += probe.waitFor(topic("status"), 30s).has_value() ? 1 : 0;
    }
    return answered;
}

// What the piece's and the client's tests share: a broker, a probe on the
// answers, a gate for the slow call, and the requests that load them.
class Overload : public ::testing::Test {
protected:
    void watch()
    {
        probe.subscribe(topic("status"), 1);
        probe.subscribe(topic("error"), 1);
        probe.subscribe(topic("slow/response/#"), 1);
    }
    // 200 requests, each answered with 1 MiB at QoS 1; true once all were
    // handled, false once none was for a minute (the pace is the machine's).
    bool flood()
    {
        MqttProbe sender{broker.url(), "overload-sender"};
        for (size_t i = 0; i < Replies; ++i)
            if (!sender.publish(topic("large/get"), "", 1))
                return false;
        return testsupport::waitWhileMoving([&] { return large.load(); }, [&] { return large == Replies; }, 60s);
    }
    // The answer on the slow call's response topic for id (null: none came).
    nlohmann::json response(const std::string& id)
    {
        const auto reply = probe.waitFor(topic("slow/response/" + id), 30s);
        return reply ? nlohmann::json::parse(reply->payload) : nlohmann::json();
    }
    // One slow call runs, the lane fills behind it and the last calls are
    // refused: the answer of the last one.
    nlohmann::json fillTheLane()
    {
        MqttProbe sender{broker.url(), "overload-sender"};
        for (size_t i = 0; i < MQTT::Inbox::DefaultCapacity + 5; ++i)
            if (!sender.publish(topic("slow/request/" + std::to_string(i)), "{}", 1))
                return nullptr;
        return response(std::to_string(MQTT::Inbox::DefaultCapacity + 4));
    }

    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "overload-probe"};
    Gate gate;
    std::atomic<size_t> large{0};
};

// --- the broker piece ---------------------------------------------------------

class ServiceOverload : public Overload {
protected:
    using Lane = MQTT::Service::Lane;

    MQTT::Service::Commands commands()
    {
        return {
            {"status/get",
             {.handler = [](const MQTT::Request&) { return MQTT::Outgoing{"status", R"({"service":true})", 1, false}; },
              .lane = Lane::Reply}},
            {"large/get",
             {.handler = [this](const MQTT::Request&) {
                  ++large;
                  return MQTT::Outgoing{"large", Large, 1, false};
              }}},
            {"slow",
             {.handler = [this](const MQTT::Request& request) {
                  gate.wait();
                  return MQTT::Outgoing{"slow/response/" + request.id, R"({"completed":true})", 1, false};
              },
              .call = true}},
        };
    }

    void SetUp() override
    {
        watch();
        service.start(MQTT::Service::clientId("overload"));
        ASSERT_TRUE(service.waitConnected(10000));
        ASSERT_TRUE(serving(probe));
    }
    void TearDown() override
    {
        gate.open();
        service.close();
    }

    MQTT::Service service{"Overload", commands(),
                          {.broker = [this] { return MQTT::Service::Broker{broker.url(), "", "", Base}; },
                           .error = &errorMessage,
                           .connected = {},
                           .restarting = {}},
                          200};
};

// 200 MiB of replies pass the outbox's 16 MiB: some are refused, and the
// service still answers once they have left, with the link up throughout.
TEST_F(ServiceOverload, AFullOutboxNeverSilencesTheService)
{
    ASSERT_TRUE(flood()) << large << " handled";
    EXPECT_EQ(statusAnswers(probe, 5), 5);
    EXPECT_TRUE(service.isConnected());
}

// A call refused before it is queued is answered where its caller waits, and
// on the error topic as before.
TEST_F(ServiceOverload, ARefusedCallIsAnsweredOnItsResponseTopic)
{
    const auto refusedAs = [](MQTT::Inbox::Admission admission) {
        return nlohmann::json{{"completed", false},
                              {"error", {{"description", MQTT::Inbox::refusal(admission)}}}};
    };
    probe.publish(topic("slow/request/big1"), std::string(3u << 20, ' '), 1);
    EXPECT_EQ(response("big1"), refusedAs(MQTT::Inbox::Admission::TooLarge));
    const auto error = probe.waitFor(topic("error"), 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ(nlohmann::json::parse(error->payload).at("command"), topic("slow/request/big1"));

    EXPECT_EQ(fillTheLane(), refusedAs(MQTT::Inbox::Admission::Full));
    gate.open();
    EXPECT_EQ(response("0"), nlohmann::json({{"completed", true}}));
}

// --- the client ---------------------------------------------------------------

class ClientOverload : public Overload {
protected:
    void SetUp() override
    {
        MQTT::Config config = client.getConfig();
        config.setUrl(broker.url());
        client.setConfig(config);
        client.subscribeCommand(
            "status/get",
            [this](const MQTT::Message&) {
                client.publish(MQTT::Message("status", R"({"service":true})", MQTT::Retained::No,
                                             MQTT::QoS::AtLeastOnce),
                               true);
            },
            true);
        client.subscribeCommand(
            "large/get",
            [this](const MQTT::Message&) {
                ++large;
                client.publish(MQTT::Message("large", Large, MQTT::Retained::No, MQTT::QoS::AtLeastOnce), true);
            },
            true);
        client.subscribeRpc("slow", [this](const std::string&, const std::string&, const std::string&) {
            gate.wait();
            return MQTT::Client::makeRpcCompleted(nullptr);
        });
        watch();
        client.start();
        ASSERT_TRUE(client.connected.wait(10000));
        // The subscriptions are in place once a status request is answered.
        ASSERT_TRUE(serving(probe));
    }
    void TearDown() override
    {
        gate.open();
        client.close();
    }

    MQTT::Client client{Base, "Overload"};
};

TEST_F(ClientOverload, AFullOutboxNeverSilencesTheClient)
{
    ASSERT_TRUE(flood()) << large << " handled";
    EXPECT_EQ(statusAnswers(probe, 5), 5);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(ClientOverload, ARefusedCallIsAnsweredOnItsResponseTopic)
{
    probe.publish(topic("slow/request/big1"), std::string(3u << 20, ' '), 1);
    const nlohmann::json tooLarge = response("big1");
    EXPECT_EQ(tooLarge.value("completed", true), false) << tooLarge;
    EXPECT_TRUE(tooLarge.contains("error")) << tooLarge;
    EXPECT_TRUE(probe.waitFor(topic("error"), 10s));

    EXPECT_EQ(fillTheLane(), nlohmann::json::parse(MQTT::Client::makeRpcFailed(
                                 {{"description", "Too many messages waiting"}}, nullptr)));
    gate.open();
    EXPECT_EQ(response("0"), nlohmann::json({{"completed", true}}));
}

// --- the outbox -------------------------------------------------------------

// A send that throws gives its slot back and the outbox goes on; a run of
// refusals for want of room is reported with its length; an item larger
// than the whole queue is refused as such, not as waiting for room.
TEST(Outbox, NoSlotIsLostAndRefusalsAreToldApart)
{
    std::vector<std::string> sent;
    bool throwOnce = true;
    MQTTOutbox outbox([&](const MQTTOutbox::Item& item, int& id) {
        if (std::exchange(throwOnce, false))
            throw std::runtime_error("library failure");
        sent.push_back(item.payload);
        id = static_cast<int>(item.seq);
        return true;
    });
    outbox.setMaxInflight(1);
    outbox.setQueueLimits(2, 100);
    outbox.up();
    EXPECT_EQ(outbox.publish({0, "t", "a", 1, false}), MQTTOutbox::Result::Refused);
    EXPECT_EQ(outbox.inFlight(), 0u);
    uint64_t seq = 0;
    EXPECT_EQ(outbox.publish({0, "t", "b", 1, false}, nullptr, &seq), MQTTOutbox::Result::Taken);
    EXPECT_EQ(sent, std::vector<std::string>({"b"}));
    // b awaits its acknowledgement: two wait, then the queue is full.
    std::size_t run = 0;
    for (const char* payload : {"c", "d"})
        EXPECT_EQ(outbox.publish({0, "t", payload, 1, false}, nullptr, nullptr, &run), MQTTOutbox::Result::Taken);
    for (std::size_t expected = 1; expected <= 3; ++expected) {
        EXPECT_EQ(outbox.publish({0, "t", "e", 1, false}, nullptr, nullptr, &run), MQTTOutbox::Result::Full);
        EXPECT_EQ(run, expected);
    }
    EXPECT_EQ(outbox.publish({0, "t", std::string(200, 'x'), 1, false}), MQTTOutbox::Result::TooLarge);
    EXPECT_TRUE(outbox.settle(seq));
    outbox.pump();
    EXPECT_EQ(sent, std::vector<std::string>({"b", "c"}));
    EXPECT_EQ(outbox.publish({0, "t", "e", 1, false}, nullptr, nullptr, &run), MQTTOutbox::Result::Taken);
    EXPECT_EQ(run, 3u);
}

// --- the holdback -------------------------------------------------------------

// A link that takes replies only while open, recording what it took.
struct FakeLink {
    std::mutex lock;
    std::vector<std::string> taken;
    std::atomic<bool> open{false};
    std::function<void(const MQTT::Outgoing&)> onSend;

    MQTT::Holdback::Hooks hooks()
    {
        return {.send =
                    [this](const MQTT::Outgoing& message) {
                        if (!open)
                            return MQTT::Holdback::Offer::Later;
                        if (onSend)
                            onSend(message);
                        std::lock_guard guard(lock);
                        taken.push_back(message.payload);
                        return MQTT::Holdback::Offer::Taken;
                    },
                .ready = [] { return true; }};
    }
    std::vector<std::string> sent()
    {
        std::lock_guard guard(lock);
        return taken;
    }
};

MQTT::Outgoing reply(int n)
{
    return {"reply", std::to_string(n), 1, false};
}

std::vector<std::string> numbers(int from, int to)
{
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n)
        out.push_back(std::to_string(n));
    return out;
}

// Held replies leave without a connection event, once the link takes them,
// and a reply made while they leave (here by the send itself) comes after.
TEST(Holdback, HeldRepliesLeaveInOrderAsSoonAsTheLinkTakesThem)
{
    FakeLink link;
    MQTT::Holdback held("Test", link.hooks());
    for (int n = 1; n <= 3; ++n)
        held.answer(reply(n));
    EXPECT_EQ(held.size(), 3u);
    link.onSend = [&](const MQTT::Outgoing& message) {
        if (message.payload == "1")
            held.answer(reply(4));
    };
    link.open = true;
    ASSERT_TRUE(testsupport::waitFor([&] { return held.empty(); }, 5s));
    EXPECT_EQ(link.sent(), numbers(1, 4));
    held.answer(reply(5));
    EXPECT_EQ(link.sent(), numbers(1, 5));
}

// The retry thread sleeps once it has sent every held reply; a reply the
// link refuses for room afterwards, while it is up, wakes it again.
TEST(Holdback, AReplyRefusedAfterTheHeldOnesLeftIsRetried)
{
    FakeLink link;
    MQTT::Holdback held("Test", link.hooks());
    held.answer(reply(1));
    link.open = true;
    ASSERT_TRUE(testsupport::waitFor([&] { return held.empty(); }, 5s));
    // Time for the retry thread to go to sleep.
    std::this_thread::sleep_for(200ms);
    link.open = false;
    held.answer(reply(2));
    link.open = true;
    EXPECT_TRUE(testsupport::waitFor([&] { return held.empty(); }, 5s));
    EXPECT_EQ(link.sent(), numbers(1, 2));
}

// Two threads answer while the link keeps refusing and taking again: every
// reply goes out once, each thread's in its order.
TEST(Holdback, RepliesOfManyThreadsKeepTheirOrderAcrossRefusals)
{
    FakeLink link;
    MQTT::Holdback held("Test", link.hooks());
    std::atomic<bool> done{false};
    std::thread flapping([&] {
        while (!done) {
            link.open = !link.open;
            std::this_thread::sleep_for(1ms);
        }
        link.open = true;
    });
    std::vector<std::thread> answering;
    for (int t = 0; t < 2; ++t)
        answering.emplace_back([&, t] {
            for (int n = 0; n < 100; ++n)
                held.answer({"reply", std::to_string(t * 1000 + n), 1, false});
        });
    for (auto& thread : answering)
        thread.join();
    done = true;
    flapping.join();
    ASSERT_TRUE(testsupport::waitFor([&] { return held.empty(); }, 5s));
    const auto sent = link.sent();
    ASSERT_EQ(sent.size(), 200u);
    int last[2] = {-1, 999};
    for (const std::string& text : sent) {
        const int n = std::stoi(text);
        EXPECT_GT(n, last[n / 1000]) << text;
        last[n / 1000] = n;
    }
    EXPECT_EQ(held.dropped(), 0u);
}

// Past the bound the oldest go: each counted, the run logged once when it
// begins and once with its count when replies go out again.
TEST(Holdback, DropsPastTheBoundAreCountedAndLoggedOncePerRun)
{
    testsupport::LogCapture capture;
    FakeLink link;
    MQTT::Holdback held("Test", link.hooks());
    const int total = static_cast<int>(MQTT::Holdback::MaxCount) + 44;
    for (int n = 1; n <= total; ++n)
        held.answer(reply(n));
    EXPECT_EQ(held.dropped(), 44u);
    link.open = true;
    ASSERT_TRUE(testsupport::waitFor([&] { return held.empty(); }, 5s));
    EXPECT_EQ(link.sent(), numbers(45, total));
    held.close();
    std::string text;
    for (const std::string& line : capture.messages())
        text += line + "\n";
    EXPECT_EQ(testsupport::occurrences(text, "dropped: 256 replies wait for the broker already"), 1u) << text;
    EXPECT_EQ(testsupport::occurrences(text, " dropped"), 2u) << text;
    EXPECT_EQ(testsupport::occurrences(text, "Replies go out again: 44 were dropped"), 1u) << text;
}

// A reply the link refuses for good is dropped with a line; the ones behind
// it go out.
TEST(Holdback, AReplyRefusedForGoodHoldsNoneBehindIt)
{
    std::vector<std::string> taken;
    MQTT::Holdback held("Test", {.send =
                                     [&](const MQTT::Outgoing& message) {
                                         if (message.payload == "2")
                                             return MQTT::Holdback::Offer::Never;
                                         taken.push_back(message.payload);
                                         return MQTT::Holdback::Offer::Taken;
                                     },
                                 .ready = [] { return true; }});
    for (int n = 1; n <= 3; ++n)
        held.answer(reply(n));
    EXPECT_EQ(taken, std::vector<std::string>({"1", "3"}));
    EXPECT_EQ(held.dropped(), 1u);
}

// On a real link whose outbox takes two publications at a time: replies it
// refuses for room wait and then leave, all of them and in order.
TEST(HoldbackOnALink, RepliesRefusedForRoomLeaveInOrder)
{
    testsupport::Mosquitto broker;
    MqttProbe probe{broker.url(), "order-probe"};
    std::mutex lock;
    std::vector<std::string> received;
    probe.onMessage = [&](const ProbeMessage& message) {
        std::lock_guard guard(lock);
        received.push_back(message.payload);
    };
    probe.subscribe("order/#", 1);
    MQTT::Link::Hooks hooks;
    hooks.login = [&] { return MQTT::Link::Login{broker.url(), "", ""}; };
    MQTT::Link link("Order", hooks, 200);
    link.setMaxInflight(1);
    link.setQueueLimits(2, 1u << 20);
    std::atomic<size_t> refused{0};
    MQTT::Holdback held("Order", {.send =
                                      [&](const MQTT::Outgoing& message) {
                                          const auto result = link.offer(message.topic, message.payload,
                                                                         message.qos, message.retained);
                                          refused += result == MQTTOutbox::Result::Full ? 1 : 0;
                                          return MQTT::Holdback::offerOf(result, link.isConnected());
                                      },
                                  .ready = [&] { return link.isConnected(); }});
    link.start();
    ASSERT_TRUE(link.waitConnected(10000));
    constexpr int Count = 100;
    const std::string padding(10000, '.');
    for (int n = 1; n <= Count; ++n)
        held.answer({"order/reply", std::to_string(n) + padding, 1, false});
    EXPECT_GT(refused, 0u);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard guard(lock);
            return received.size() >= Count;
        },
        30s));
    // A copy: the probe's callback takes the lock on the library's thread,
    // under the library's own lock, which the link's stop below takes too.
    const std::vector<std::string> arrived = [&] {
        std::lock_guard guard(lock);
        return received;
    }();
    ASSERT_EQ(arrived.size(), static_cast<size_t>(Count));
    for (int n = 1; n <= Count; ++n)
        EXPECT_EQ(arrived[n - 1], std::to_string(n) + padding);
    EXPECT_EQ(held.dropped(), 0u);
    held.close();
    link.stop(0);
}

} // namespace
