// Request/response calls of MQTT::Client, served and made, against an
// outside client on a private broker.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "mqtt_service_fixture.h"
#include "LogCapture.h"

using namespace std::chrono_literals;
using MQTT::Client;
using nlohmann::json;

TEST(MQTTRpc, ReplyPayloads)
{
    // What counts is emptiness, not falseness: null and an empty object or array leave "data" out,
    // while 0 and "" are kept as results. The exact string comparison works because nlohmann::json
    // orders object keys alphabetically.
    const struct {
        std::string built;
        const char* expected;
    } cases[] = {
        {Client::makeRpcCompleted(nullptr), R"({"completed":true})"},
        {Client::makeRpcCompleted(json::object()), R"({"completed":true})"},
        {Client::makeRpcCompleted(0), R"({"completed":true,"data":0})"},
        {Client::makeRpcCompleted(""), R"({"completed":true,"data":""})"},
        {Client::makeRpcFailed("x", nullptr), R"({"completed":false,"error":"x"})"},
        {Client::makeRpcFailed(nullptr, json::array()), R"({"completed":false})"},
        {Client::makeRpcFailed({{"description", "d"}}, 5), R"({"completed":false,"data":5,"error":{"description":"d"}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.expected);
}

TEST(MQTTRpc, ParsesRequestAndResponseTopics)
{
    Client client("ulvo/tenvik", "MQTT");
    // The form is base/name/request/[issuer/]id, where the name may span levels:
    // "lcd/clear/request/42" has no issuer, "ota/request/app7/42" has "app7". An empty id or
    // issuer level voids the whole result, not just that field. "ulvo/tenvik2" begins with the
    // base as text, yet is another base, so the match has to end at a level.
    const struct {
        const char* topic;
        const char* issuer;
        const char* name;
        const char* id;
    } requests[] = {
        {"ulvo/tenvik/lcd/clear/request/42", "", "lcd/clear", "42"},
        {"ulvo/tenvik/ota/request/app7/42", "app7", "ota", "42"},
        {"ulvo/tenvik/lcd/clear/request/", "", "", ""},
        {"ulvo/tenvik/lcd/clear/request//42", "", "", ""},
        {"ulvo/tenvik2/lcd/request/42", "", "", ""},
        {"other/lcd/request/42", "", "", ""},
        {"ulvo/tenvik/lcd/clear", "", "", ""},
    };
    for (const auto& c : requests) {
        const auto parsed = client.parseRpcTopicRequest(c.topic);
        EXPECT_EQ(parsed.issuer, c.issuer) << c.topic;
        EXPECT_EQ(parsed.name, c.name) << c.topic;
        EXPECT_EQ(parsed.id, c.id) << c.topic;
    }
    // Unlike a request, a response is not tied to the client's own base: the name is the full
    // topic before "/response/", as the answer comes from whichever peer was called. Without that
    // level the id stays empty.
    const auto response = client.parseRpcTopicResponse("ulvo/rfid/sam/command/response/12345");
    EXPECT_EQ(response.name, "ulvo/rfid/sam/command");
    EXPECT_EQ(response.id, "12345");
    EXPECT_TRUE(client.parseRpcTopicResponse("ulvo/rfid/sam/command").id.empty());
}

TEST_F(ServiceTest, ServesRequestsOnTheirResponseTopics)
{
    // Returns its three arguments as data, so each expected payload below shows exactly what the
    // client handed to the handler.
    auto echo = [](const std::string& name, const std::string& payload, const std::string& id) {
        return Client::makeRpcCompleted({{"name", name}, {"payload", payload}, {"id", id}});
    };
    client.subscribeRpc("lcd/clear", echo);
    client.subscribeRpc("led/+", echo);
    client.subscribeRpc("busy", [](const std::string&, const std::string&, const std::string&) -> std::string {
        throw std::runtime_error("busy");
    });
    EXPECT_TRUE(client.subscribeRpc("lcd/clear", nullptr));  // the first handler stays
    startClient();

    probe.publish("test/svc/lcd/clear/request/42", "p", 1);
    auto got = probe.waitFor("test/svc/lcd/clear/response/42");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, R"({"completed":true,"data":{"id":"42","name":"lcd/clear","payload":"p"}})");
    EXPECT_EQ(got->qos, 0);  // the request's, which the QoS 0 subscription delivered at 0
    EXPECT_FALSE(got->retained);

    // The issuer is carried over into the response topic but not into the id: the handler sees
    // "42", while the answer goes to "response/app7/42".
    EXPECT_EQ(ask("test/svc/lcd/clear/request/app7/42", "", "test/svc/lcd/clear/response/app7/42"),
              R"({"completed":true,"data":{"id":"42","name":"lcd/clear","payload":""}})");
    // Under a wildcard the handler receives the name actually asked for, "led/off", not the filter
    // "led/+".
    EXPECT_EQ(ask("test/svc/led/off/request/7", "", "test/svc/led/off/response/7"),
              R"({"completed":true,"data":{"id":"7","name":"led/off","payload":""}})");
    // The exception's text becomes the error description, so the caller gets an answer instead of
    // waiting for its timeout.
    EXPECT_EQ(ask("test/svc/busy/request/1", "", "test/svc/busy/response/1"),
              R"({"completed":false,"error":{"description":"busy"}})");

    EXPECT_TRUE(client.unsubscribeRpc("led/+"));
    EXPECT_FALSE(client.unsubscribeRpc("led/+"));
    probe.publish("test/svc/led/off/request/8", "");
    // The probe also receives its own request under "test/svc/#"; only the exact response topic
    // has to stay silent.
    EXPECT_TRUE(probe.quietOn("test/svc/led/off/response/8", 500ms));
}

namespace {

// Answers requests on "peer/svc/request/<id>" when told to, echoing the payload.
class Responder {
public:
    explicit Responder(const std::string& url) : m_probe(url, "responder")
    {
        // Only records the request. Answering from here would wait for a publication on the
        // library's own thread, so answer is left to the test's thread, which also lets the test
        // choose the order.
        m_probe.onMessage = [this](const ProbeMessage& m) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(m);
            m_arrived.notify_all();
        };
        m_probe.subscribe("peer/svc/request/+", 2);
    }

    // Requests are never removed, so count is the total since construction, not the number of new
    // ones. After 5 s it returns what has come so far, possibly fewer, so the caller has to check
    // the size.
    std::vector<ProbeMessage> waitRequests(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, 5s, [&] { return m_requests.size() >= count; });
        return m_requests;
    }

    void answer(const ProbeMessage& request, const std::string& on = "peer/svc", const std::string& prefix = "re:")
    {
        // The id is the last level: "peer/svc/request/12" is answered on "peer/svc/response/12".
        const std::string id = request.topic.substr(request.topic.rfind('/') + 1);
        m_probe.publish(on + "/response/" + id, prefix + request.payload);
    }

private:
    MqttProbe m_probe;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<ProbeMessage> m_requests;
};

} // namespace

TEST_F(ServiceTest, OverlappingCallsEachGetTheirOwnResponse)
{
    Responder responder(broker.url());
    startClient();
    // Makes the client listen on a second response topic, so that the misdirected answer below
    // really reaches it and has to be rejected by topic, not just by id.
    ASSERT_TRUE(client.subscribeExpectedRpc("other/svc"));

    // rpc blocks until its answer comes, so each call needs a thread of its own. Without
    // launch::async a call could be deferred until get(), and waitRequests would never see it.
    auto first = std::async(std::launch::async, [&] { return client.rpc("peer/svc", "one", 8000); });
    auto second = std::async(std::launch::async, [&] { return client.rpc("peer/svc", "two", 8000); });
    auto requests = responder.waitRequests(2);
    // Either call may arrive first. The checks hold both ways, because each answer echoes the
    // payload of the request it belongs to.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].topic, requests[1].topic);  // distinct ids
    // The responder subscribes at QoS 2, so the broker does not lower the level and this shows the
    // one the request was published with.
    EXPECT_EQ(requests[0].qos, 2);
    // An answer with a pending id on another awaited topic is not theirs.
    responder.answer(requests[1], "other/svc", "wrong:");
    // The later call finishes first; the earlier one must still get its answer.
    responder.answer(requests[1]);
    // Leaves time for the second answer to be handled while the first call is still pending.
    std::this_thread::sleep_for(300ms);
    responder.answer(requests[0]);

    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a, std::make_pair(true, std::string("re:one")));
    EXPECT_EQ(b, std::make_pair(true, std::string("re:two")));
}

TEST_F(ServiceTest, TimedOutCallLeavesNoSubscriptionBehind)
{
    startClient();
    probe.subscribe("nobody/#");
    EXPECT_EQ(client.rpc("nobody/svc", "x", 300), std::make_pair(false, std::string()));
    // A late answer must not reach the client: were it still subscribed
    // without awaiting it, it would report an unknown topic.
    probe.publish("nobody/svc/response/12345", "late");
    EXPECT_TRUE(probe.quietOn("test/svc/error", 700ms));

    // An awaited topic kept from outside stays through calls.
    EXPECT_TRUE(client.subscribeExpectedRpc("nobody/svc"));
    // The call uses the same response topic as the subscription above; when it times out, its
    // cleanup must leave that one in place.
    EXPECT_FALSE(client.rpc("nobody/svc", "x", 200).first);
    probe.publish("nobody/svc/response/99999", "late");
    EXPECT_TRUE(probe.quietOn("test/svc/error", 500ms));  // taken and dropped
    EXPECT_TRUE(client.unsubscribeExpectedRpc("nobody/svc"));
    // Giving up a topic that was never expected also succeeds, unlike unsubscribeRpc, which
    // returns false for an unknown filter.
    EXPECT_TRUE(client.unsubscribeExpectedRpc("never/expected"));
}

TEST_F(ServiceTest, ExpectedRpcTraceNamesTheCallersTopic)
{
    MQTT::Config config = client.getConfig();
    config.setLogSubscriptions(true);
    client.setConfig(config);
    // Made before the client starts and before the capture begins, so a captured line for
    // "peer/early" can only come from the start.
    client.subscribeExpectedRpc("peer/early");
    testsupport::LogCapture capture;
    startClient();  // the subscription thread's line
    client.subscribeExpectedRpc("peer/late");  // the line of a running client
    // Read straight after the call, so the line for "peer/late" must be written before
    // subscribeExpectedRpc returns.
    const auto lines = capture.messages();
    for (const char* topic : {"peer/early", "peer/late"}) {
        // Compared as a whole message: a topic logged with an added response level or wildcard
        // would not match.
        const std::string line = std::string("[MQTT::Client] Subscribing to expected rpc '") + topic + "'...";
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}
