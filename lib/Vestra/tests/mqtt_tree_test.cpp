// A LambdaTree served by MQTT::Client as get/set/monitor topics.
#include <atomic>
#include <thread>

#include "Signal.h"
#include "mqtt_tree_fixture.h"
#include "runtime_clock_shift.h"

using namespace std::chrono_literals;
using MQTT::Client;

TEST_F(TreeTest, GetAndSet)
{
    startClient();
    EXPECT_EQ(ask("test/svc/a/b/get", "", "test/svc/a/b"), "1");
    // leaf's setter returns a null result, so the 5 that comes back is not that result: the node's
    // value is published after the set.
    EXPECT_EQ(ask("test/svc/a/b/set", "5", "test/svc/a/b"), "5");
    EXPECT_EQ(board().level, 5);
    EXPECT_EQ(ask("test/svc/a/b/set", "", "test/svc/a/b"), "5");  // publishes only
    EXPECT_EQ(ask("test/svc/a/get", "", "test/svc/a"), R"({"b":5})");

    // A payload that does not parse yields an error and nothing else: the node stays unpublished
    // and level keeps 5. The empty payload above is no such error, it just publishes the node.
    EXPECT_EQ(ask("test/svc/a/b/set", "{x", "test/svc/error"), R"({"command":"a/b/set","error":"Malformed json"})");
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 300ms));
    EXPECT_EQ(board().level, 5);
    // A value the setter cannot take is reported, and the node still published.
    EXPECT_EQ(ask("test/svc/a/b/set", "\"text\"", "test/svc/a/b"), "5");
    // "text" is valid JSON, so it gets as far as leaf's setter, where get<int>() throws before
    // anything is stored. Unlike malformed JSON, this gives two messages: the unchanged 5 on the
    // node and this one on the error topic.
    auto error = probe.waitFor("test/svc/error");
    ASSERT_TRUE(error);
    EXPECT_NE(error->payload.find(R"("command":"a/b/set")"), std::string::npos);

    // With /request/1 appended to the command, the answer goes to /response/1, wrapped with a
    // completed flag; a failure comes back there as well.
    EXPECT_EQ(ask("test/svc/a/b/get/request/1", "", "test/svc/a/b/get/response/1"), R"({"completed":true,"data":5})");
    EXPECT_EQ(ask("test/svc/a/b/set/request/2", "7", "test/svc/a/b/set/response/2"), R"({"completed":true,"data":7})");
    EXPECT_EQ(ask("test/svc/a/b/set/request/3", "{x", "test/svc/a/b/set/response/3"),
              R"({"completed":false,"error":{"description":"Malformed json"}})");
}

TEST_F(TreeTest, MonitorPublishesChanges)
{
    startClient();
    EXPECT_EQ(ask("test/svc/a/b/monitor", R"({"active":1})", "test/svc/error"),
              R"({"command":"a/b/monitor","error":"'active' must be boolean"})");
    EXPECT_EQ(ask("test/svc/a/b/monitor", "{x", "test/svc/error"),
              R"({"command":"a/b/monitor","error":"Malformed json"})");

    // Activation publishes the current value at once.
    EXPECT_EQ(ask("test/svc/a/b/monitor", R"({"active":true})", "test/svc/a/b"), "1");
    // The signal carries no value: the monitor reads level through leaf's getter, so the store has
    // to come before the emit.
    board().level = 2;
    board().levelChanged.emit();
    auto change = probe.waitFor("test/svc/a/b");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->payload, "2");
    // Without a skip period the next change goes out too, however soon.
    board().level = 3;
    board().levelChanged.emit();
    change = probe.waitFor("test/svc/a/b");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->payload, "3");

    probe.publish("test/svc/a/b/monitor", R"({"active":false})");
    // No reply is awaited for the deactivation, so this quiet spell also gives it time to take
    // effect before the next emit.
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 300ms));
    board().levelChanged.emit();
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 500ms));

    // Called this way, the response holds the monitor's settings, not the node's value. Switching
    // off answers without skipChangesForMs.
    EXPECT_EQ(ask("test/svc/c/monitor/request/5", R"({"active":true,"skipChangesForMs":500})",
                  "test/svc/c/monitor/response/5"),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":500}})");
    EXPECT_EQ(ask("test/svc/c/monitor/request/6", R"({"active":false})", "test/svc/c/monitor/response/6"),
              R"({"completed":true,"data":{"active":false}})");
    EXPECT_EQ(ask("test/svc/c/monitor/request/7", R"({"active":"yes"})", "test/svc/c/monitor/response/7"),
              R"({"completed":false,"error":{"description":"'active' must be boolean"}})");
}

TEST_F(TreeTest, EachMonitorThrottlesOnItsOwn)
{
    startClient();
    const std::string skip = R"({"active":true,"skipChangesForMs":2000})";
    EXPECT_EQ(ask("test/svc/a/b/monitor", skip, "test/svc/a/b"), "1");
    EXPECT_EQ(ask("test/svc/c/monitor", skip, "test/svc/c"), "10");

    // The first change of each monitor goes out, even right after another's.
    board().level = 3;
    // The value published on activation does not start the skip period: 3 has to go out although
    // far less than 2000 ms have passed since the 1.
    board().levelChanged.emit();
    board().other = 11;
    board().otherChanged.emit();
    auto b = probe.waitFor("test/svc/a/b");
    auto c = probe.waitFor("test/svc/c");
    ASSERT_TRUE(b && c);
    EXPECT_EQ(b->payload, "3");
    EXPECT_EQ(c->payload, "11");

    // A second change within the skip period is dropped.
    board().level = 4;
    board().levelChanged.emit();
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 500ms));
}

TEST_F(TreeTest, SettingTheClockBackDoesNotSilenceAMonitor)
{
    startClient();
    EXPECT_EQ(ask("test/svc/a/b/monitor", R"({"active":true,"skipChangesForMs":300})", "test/svc/a/b"), "1");
    board().level = 2;
    board().levelChanged.emit();
    ASSERT_TRUE(probe.waitFor("test/svc/a/b"));

    // If the period were measured on the wall clock, the time since the last publication would now
    // be negative, still below 300 ms, and the 3 below would be dropped.
    runtime_test::RealtimeShift back(-3600);
    std::this_thread::sleep_for(500ms);  // past the skip period
    board().level = 3;
    board().levelChanged.emit();
    auto change = probe.waitFor("test/svc/a/b");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->payload, "3");
}

// Monitors are switched on the receive thread while the service signals
// changes on its own; the listener tables they share must stay whole.
TEST_F(TreeTest, MonitorsSwitchWhileTheServiceSignalsChanges)
{
    startClient();
    std::atomic<bool> running{true};
    std::thread service([&] {
        while (running) {
            board().otherChanged.emit();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Even rounds switch the monitor on and odd ones off, so round 19 leaves it off. The round's
    // own id in the topic keeps a late response to one call from passing for the answer to the
    // next.
    for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(i);
        const bool on = i % 2 == 0;
        EXPECT_EQ(ask("test/svc/c/monitor/request/" + id, on ? R"({"active":true})" : R"({"active":false})",
                      "test/svc/c/monitor/response/" + id),
                  on ? R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"
                     : R"({"completed":true,"data":{"active":false}})");
    }
    // The thread uses running by reference and must be joined before it goes out of scope;
    // destroying a joinable std::thread ends the program. The loop above uses EXPECT, which does
    // not return early past this join.
    running = false;
    service.join();
}

TEST_F(TreeTest, ServesTheTreeAgainAfterABrokerRestartAndMountsWhileRunning)
{
    startClient();
    broker.stop();
    broker.start();
    // Reconnection waits 2000 ms after the loss; allow for a failed attempt.
    EXPECT_EQ(askUntilAnswered(probe, "test/svc/c/get", "", "test/svc/c", 60), "10");

    // Mounted while running: served at once.
    LambdaTree extra;
    extra.insert({"version", LambdaTree([] { return LambdaTree::Result(true, "1.0"); })});
    EXPECT_TRUE(client.subscribeLambdaTree(extra, "info"));
    // The subscriptions for the new nodes may still be on their way to the broker, and a get
    // published before they arrive is lost, hence the repeated asking.
    EXPECT_EQ(askUntilAnswered(probe, "test/svc/info/version/get", "", "test/svc/info/version"), R"("1.0")");
    EXPECT_EQ(ask("test/svc/info/get", "", "test/svc/info"), R"({"version":"1.0"})");
}

TEST_F(ServiceTest, NodesFollowTheShapeOfTheirData)
{
    // A leaf whose value grows a member "2" and loses it again.
    static std::atomic<bool> wide{false};
    // The captureless getter can reach wide only because it is static, and a static keeps its
    // value between runs in one process, so it is reset here.
    wide = false;
    LambdaTree tree;
    tree.insert({"serial", LambdaTree([] {
                     nlohmann::json ports = {{"1", "a"}};
                     if (wide)
                         ports["2"] = "b";
                     return LambdaTree::Result(true, ports);
                 })});
    client.subscribeLambdaTree(tree, "");
    startClient();
    EXPECT_EQ(ask("test/svc/serial/1/get", "", "test/svc/serial/1"), R"("a")");

    wide = true;
    // Flipping wide signals nothing to the client. This call makes it look at the tree's data
    // again, from the root, and subscribe the topic for 2.
    EXPECT_TRUE(client.updateLambdaTreeSubscriptions("", true));
    EXPECT_EQ(askUntilAnswered(probe, "test/svc/serial/2/get", "", "test/svc/serial/2"), R"("b")");

    wide = false;
    EXPECT_TRUE(client.updateLambdaTreeSubscriptions("", true));
    EXPECT_EQ(askUntilAnswered(probe, "test/svc/serial/get", "", "test/svc/serial"), R"({"1":"a"})");
    // Unsubscribed: the request does not even reach the client.
    probe.publish("test/svc/serial/2/get", "");
    EXPECT_TRUE(probe.quietOn("test/svc/error", 500ms));
    // The 500 ms wait on the error topic has already given a reply time to arrive, so this only
    // looks at what is there.
    EXPECT_TRUE(probe.quietOn("test/svc/serial/2", 0ms));
}

TEST_F(TreeTest, TreeFunctionsOnMissingNodes)
{
    EXPECT_FALSE(client.publishLambdaTreeNode("nowhere", MQTT::Retained::No, MQTT::QoS::AtMostOnce));
    EXPECT_FALSE(client.updateLambdaTreeSubscriptions("nowhere", true));
    // With no tree mounted, even the root path is not found.
    Client empty("test/empty", "MQTT");
    EXPECT_FALSE(empty.updateLambdaTreeSubscriptions("", false));

    startClient();
    EXPECT_TRUE(client.publishLambdaTreeNode("c", MQTT::Retained::Yes, MQTT::QoS::AtMostOnce));
    auto got = probe.waitFor("test/svc/c");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "10");
}

TEST_F(ServiceTest, SetsOutsideAParametersRangeAreRefusedOnTheErrorTopic)
{
    // Typed parameters as a service binds them.
    struct Params {
        int level = 0;
        uint32_t count = 0;
        LambdaTree::Result getLevel() { return {true, level}; }
        LambdaTree::Result setLevel(int v)
        {
            // The setters check nothing, so a value outside the range must be stopped before the
            // call. The range follows the parameter type: int here, uint32_t for count.
            level = v;
            return {true, nullptr};
        }
        LambdaTree::Result getCount() { return {true, count}; }
        LambdaTree::Result setCount(uint32_t v)
        {
            count = v;
            return {true, nullptr};
        }
    };
    static Params params;  // outlives the client, whose tree calls it
    params = Params{};
    LambdaTree tree;
    tree.insert({"level", LambdaTree(LambdaTree::bindGetter(&Params::getLevel, &params),
                                     LambdaTree::bindSetter(&Params::setLevel, &params))});
    tree.insert({"count", LambdaTree(LambdaTree::bindGetter(&Params::getCount, &params),
                                     LambdaTree::bindSetter(&Params::setCount, &params))});
    client.subscribeLambdaTree(tree, "");
    startClient();

    const std::string intRange = "[-2147483648, 2147483647]";
    const std::string u32Range = "[0, 4294967295]";
    // node, payload, value then published, or the range named on the error topic
    struct Case {
        const char* node;
        const char* payload;
        const char* published;
        std::string range;
    };
    // The rows build on each other: a refused value leaves the last accepted one in place, and
    // that is published again. For example 2147483648 is one too many for an int, so level still
    // shows the 2147483647 accepted in the second row.
    const Case cases[] = {
        {"level", "-2147483648", "-2147483648", ""}, {"level", "2147483647", "2147483647", ""},
        {"level", "-2147483649", "2147483647", intRange}, {"level", "2147483648", "2147483647", intRange},
        {"level", "1e300", "2147483647", intRange},       {"level", "3.3e19", "2147483647", intRange},
        {"count", "4294967295", "4294967295", ""},         {"count", "4294967296", "4294967295", u32Range},
        {"count", "-1", "4294967295", u32Range},           {"count", "1e300", "4294967295", u32Range},
    };
    for (const auto& c : cases) {
        const std::string node = c.node;
        EXPECT_EQ(ask("test/svc/" + node + "/set", c.payload, "test/svc/" + node), c.published) << c.payload;
        if (c.range.empty())
            continue;
        auto error = probe.waitFor("test/svc/error");
        ASSERT_TRUE(error) << c.payload;
        const auto body = nlohmann::json::parse(error->payload);
        EXPECT_EQ(body["command"], node + "/set");
        // The message prints the number as nlohmann::json writes it, not as it was sent: 1e300
        // appears as 1e+300. Dumping the parsed payload gives the same spelling.
        EXPECT_EQ(body["error"][node], "Value " + nlohmann::json::parse(c.payload).dump() + " is out of range " + c.range);
    }
    EXPECT_TRUE(probe.quietOn("test/svc/error", 0ms));
}

// The client reads a received payload once: the handler of a set, plain or
// as a call, takes that reading instead of parsing the text again. (Logging
// is off meanwhile: masking a logged payload reads it too.)
TEST_F(TreeTest, EachReceivedPayloadIsParsedOnce)
{
    startClient();
    Log::setLevel(Log::Warning);
    // In the last row the payload parses but get<int>() throws on the object, so other stays 10; a
    // refused set must not cost a second parse either.
    const struct {
        const char* topic;
        const char* payload;
        const char* replyTopic;
        const char* reply;
    } cases[] = {
        {"test/svc/a/b/set", "6", "test/svc/a/b", "6"},
        {"test/svc/a/b/set/request/4", "8", "test/svc/a/b/set/response/4", R"({"completed":true,"data":8})"},
        {"test/svc/c/set", R"({"x":[1,2]})", "test/svc/c", "10"},
    };
    for (const auto& c : cases) {
        const size_t before = MQTT::payloadsRead();
        EXPECT_EQ(ask(c.topic, c.payload, c.replyTopic), c.reply) << c.topic;
        EXPECT_EQ(MQTT::payloadsRead() - before, 1u) << c.topic;
    }
    Log::setLevel(Log::Debug);
}
