// The service's broker connection against mosquitto and the scripted peers:
// remembered subscriptions, reconnection, the connection time limit, refused
// credentials and publishing with a result.
#include <algorithm>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <regex>

#include "LotvarTest.h"
#include "Mosquitto.h"
#include "Subscriber.h"
#include "manager/MqttClient.h"

using lotvartest::LogRecorder;
using lotvartest::spin;
using lotvartest::waitUntil;
using qtmqtt::test::ScriptedPeer;
using testsupport::Mosquitto;

namespace {

struct Recorded {
    int connected = 0;
    int disconnected = 0;
    std::vector<std::string> errors;
    std::vector<std::string> received;
};

// A connection to 127.0.0.1:port whose signals are recorded; the owner's
// connected handler leaves a mark in the log.
struct Connection {
    explicit Connection(quint16 port, const QString& id = "Lotvar")
    {
        client.setHostname("127.0.0.1");
        client.setPort(port);
        client.setClientId(id);
        QObject::connect(&client, &manager::MqttClient::connected, [this] {
            ++seen.connected;
            qInfo("owner connected");
        });
        QObject::connect(&client, &manager::MqttClient::disconnected, [this] { ++seen.disconnected; });
        QObject::connect(&client, &manager::MqttClient::error,
                         [this](const QString& text) { seen.errors.push_back(text.toStdString()); });
        QObject::connect(&client, &manager::MqttClient::received, [this](const QByteArray& data, const QByteArray& from) {
            seen.received.push_back(from.toStdString() + " " + data.toStdString());
        });
    }
    manager::MqttClient client;
    Recorded seen;
};

// The log lines from the n-th "owner connected" on that start with prefix.
std::vector<std::string> linesAfterConnect(const LogRecorder& log, int n, const std::string& prefix)
{
    std::vector<std::string> out;
    int marks = 0;
    for (const auto& line : log.lines()) {
        if (line == "info owner connected")
            ++marks;
        else if (marks == n && line.rfind(prefix, 0) == 0)
            out.push_back(line);
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(MqttConnection, SubscriptionsAreMadeOnEveryConnectionInOrderAfterTheOwnersHandler)
{
    Mosquitto broker;
    LogRecorder log;
    Connection c(broker.port());
    c.client.subscribe("lotvar/a", 1);
    c.client.subscribe("lotvar/a", 0);
    c.client.subscribe("lotvar/b", 2);
    spin(200);
    EXPECT_EQ(broker.log().find("SUBSCRIBE"), std::string::npos);  // nothing before the first connect

    c.client.connect();
    ASSERT_TRUE(waitUntil([&] { return occurrences(broker.log(), "Received SUBSCRIBE from Lotvar") == 3; }));
    const std::vector<std::string> expected = {
        "info [MqttClient] Subscribing to (qos=1) : lotvar/a",
        "info [MqttClient] Subscribing to (qos=0) : lotvar/a",
        "info [MqttClient] Subscribing to (qos=2) : lotvar/b",
    };
    EXPECT_EQ(linesAfterConnect(log, 1, "info [MqttClient] Subscribing"), expected);
    EXPECT_TRUE(log.contains("info [MqttClient] Connected to broker 127.0.0.1 (clientId=Lotvar)"));

    // A subscription made while connected is sent at once and remembered.
    c.client.subscribe("lotvar/c", 0);
    ASSERT_TRUE(waitUntil([&] { return occurrences(broker.log(), "Received SUBSCRIBE from Lotvar") == 4; }));

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return c.seen.disconnected >= 1; }));
    EXPECT_TRUE(log.contains("info [MqttClient] Disconnected from broker 127.0.0.1"));
    broker.start();
    ASSERT_TRUE(waitUntil([&] { return occurrences(broker.log(), "Received SUBSCRIBE from Lotvar") == 8; }, 15000));
    auto again = expected;
    again.push_back("info [MqttClient] Subscribing to (qos=0) : lotvar/c");
    EXPECT_EQ(linesAfterConnect(log, 2, "info [MqttClient] Subscribing"), again);

    ASSERT_EQ(broker.publish("lotvar/b", "{\"x\": 1}"), 0);
    ASSERT_TRUE(waitUntil([&] { return !c.seen.received.empty(); }));
    EXPECT_EQ(c.seen.received.front(), "lotvar/b {\"x\": 1}");
}

// Settings sent to the program carry passwords: the debug log of received
// payloads masks them (a broker password, an FTP address's password) and
// never quotes what is not JSON; the owner still gets the payload whole.
TEST(MqttConnection, ReceivedPayloadsAreLoggedMasked)
{
    Mosquitto broker;
    LogRecorder log;
    Connection c(broker.port());
    c.client.subscribe("lotvar/set", 0);
    c.client.connect();
    ASSERT_TRUE(waitUntil([&] { return occurrences(broker.log(), "Received SUBSCRIBE from Lotvar") == 1; }));
    const std::string valid =
        R"({"mqtt": {"password": "pw-Broker-1"}, "RouteRecorder": {"ftp": "ftp://rec:pw-Ftp-2@h/x"}})";
    ASSERT_EQ(broker.publish("lotvar/set", valid), 0);
    ASSERT_EQ(broker.publish("lotvar/set", R"({"mqtt": {"password": "pw-Broken-3)"), 0);
    ASSERT_TRUE(waitUntil([&] { return c.seen.received.size() == 2; }));
    EXPECT_EQ(c.seen.received.front(), "lotvar/set " + valid);
    for (const char* secret : {"pw-Broker-1", "pw-Ftp-2", "pw-Broken-3"})
        for (const auto& line : log.lines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(MqttConnection, AHungAttemptIsAbandonedAfterThreeSecondsAndRetriedThreeSecondsLater)
{
    ScriptedPeer peer({"silent"});
    Connection c(peer.port());
    QElapsedTimer clock;
    qint64 abandoned = -1;
    qint64 retrying = -1;
    int attempts = 0;
    QObject::connect(&c.client, &manager::MqttClient::disconnected, [&] {
        if (abandoned < 0)
            abandoned = clock.elapsed();
    });
    QObject::connect(&c.client, &manager::MqttClient::connecting, [&] {
        if (++attempts == 2)
            retrying = clock.elapsed();
    });
    clock.start();
    c.client.connect();
    // The last look before the abandonment was seen comes before the retry
    // was timed, however late this thread ran: the gap from it is never
    // shorter than the retry interval.
    qint64 lastBefore = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (abandoned < 0)
                lastBefore = clock.elapsed();
            return abandoned >= 0;
        },
        15000));
    ASSERT_TRUE(waitUntil([&] { return retrying >= 0; }, 15000));
    // Both attempts reached the peer: the first hung, it was not refused.
    ASSERT_TRUE(peer.waitLines(
        [](const std::vector<std::string>& lines) { return std::count(lines.begin(), lines.end(), "connect") == 2; },
        15000));
    const std::string seen = "abandoned at " + std::to_string(abandoned) + " ms, last look before it at "
                             + std::to_string(lastBefore) + " ms, retried at " + std::to_string(retrying) + " ms";
    // Lower bounds are the behaviour; the upper ones only catch a stall.
    EXPECT_GE(abandoned, 2900) << seen;
    EXPECT_LT(abandoned, 12000) << seen;
    EXPECT_GE(retrying - lastBefore, 2900) << seen;
    EXPECT_LT(retrying - abandoned, 12000) << seen;
}

TEST(MqttConnection, RefusedCredentialsWarnReportAndRetryWithoutEnd)
{
    Mosquitto broker(Mosquitto::Options{"lotvar", "right"});
    LogRecorder log;
    Connection c(broker.port());
    c.client.setUsername("lotvar");
    c.client.setPassword("wrong");
    c.client.connect();
    ASSERT_TRUE(waitUntil([&] { return c.seen.errors.size() >= 2; }, 15000));
    EXPECT_EQ(c.seen.errors[0], "Mqtt client error.");
    EXPECT_TRUE(log.contains("warning [MqttClient] Not authorized: Lotvar. The client is not authorized to connect."));
    EXPECT_FALSE(log.contains("wrong"));  // the password is never logged

    ScriptedPeer peer({"connack", "4"});
    LogRecorder peerLog;
    Connection refused(peer.port());
    refused.client.connect();
    ASSERT_TRUE(waitUntil([&] { return !refused.seen.errors.empty(); }));
    EXPECT_TRUE(peerLog.contains(
        "warning [MqttClient] Bad username or password. The data in the username or password is malformed."));
    ASSERT_TRUE(peer.waitLine("connect"));
    ASSERT_TRUE(peer.waitLine("connect", 15000));  // tried again
}

TEST(MqttConnection, PublishReportsWhetherTheClientTookTheMessage)
{
    Mosquitto broker;
    LogRecorder log;
    Connection c(broker.port());
    EXPECT_TRUE(c.client.publish("{}", "lotvar/early"));
    EXPECT_TRUE(c.seen.errors.empty());

    c.client.connect();
    ASSERT_TRUE(waitUntil([&] { return c.seen.connected == 1; }));
    EXPECT_TRUE(c.client.publish("{\"a\": 1}", "lotvar/t", 2, true));
    EXPECT_EQ(qtmqtt::test::retainedOn(broker, "lotvar/#"), "1 2 lotvar/t {\"a\": 1}\n");
    EXPECT_TRUE(log.contains("debug [MqttClient] Publishing to topic 'lotvar/t' with Qos = 2 and Retain = true:\n{\"a\": 1}"));

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return c.seen.disconnected == 1; }));
    EXPECT_FALSE(c.client.publish("{}", "lotvar/late"));
    EXPECT_FALSE(c.client.publish("{}", "lotvar/later"));
    // One report for the run, a second after it began.
    const std::string report = "2 publication(s) not sent, the last to lotvar/later: not connected to the broker";
    ASSERT_TRUE(waitUntil([&] { return !c.seen.errors.empty() && c.seen.errors.back() == report; }))
        << c.seen.errors.size() << " errors";
    EXPECT_EQ(std::count(c.seen.errors.begin(), c.seen.errors.end(), report), 1);
}

// Replies the client cannot take (the broker held, its 16 MiB waiting full)
// are reported once for the run, and each is answered with a refusal on its
// response topic while a small one still fits.
TEST(MqttConnection, RepliesTheClientCannotTakeAreCountedAndRefusedOnTheirTopic)
{
    // The debug lines would quote every megabyte.
    QLoggingCategory::setFilterRules("default.debug=false");
    struct Restore {
        ~Restore() { QLoggingCategory::setFilterRules(""); }
    } restore;
    Mosquitto broker;
    testsupport::Subscriber responses(broker, {"lotvar/x/response/+"});
    Connection c(broker.port());
    c.client.connect();
    ASSERT_TRUE(waitUntil([&] { return c.seen.connected == 1; }));
    broker.hold();
    const QByteArray large(1 << 20, 'x');
    int refused = 0;
    for (int i = 0; i < 40; ++i)
        refused += c.client.publish(large, "lotvar/x/response/" + QByteArray::number(i), 2, false) ? 0 : 1;
    ASSERT_GT(refused, 0);
    const std::string report = std::to_string(refused) +
                               " publication(s) not sent, the last to lotvar/x/response/39: too many publications "
                               "wait for the broker";
    ASSERT_TRUE(waitUntil([&] { return !c.seen.errors.empty(); })) << "no report";
    EXPECT_EQ(c.seen.errors, std::vector<std::string>{report});
    broker.resume();
    const auto refusals = [&] {
        int n = 0;
        for (const testsupport::Message& m : responses.messages())
            n += m.payload.find(R"("error": "Reply not sent: too many publications wait for the broker")") !=
                 std::string::npos;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return refusals() == refused; }, 60000)) << refusals() << " of " << refused;
}

TEST(MqttConnection, DisconnectBeforeTheFirstConnectDoesNothing)
{
    Mosquitto broker;
    Connection c(broker.port());
    c.client.disconnect();
    spin(100);
    EXPECT_EQ(c.seen.disconnected, 0);
    c.client.connect();
    ASSERT_TRUE(waitUntil([&] { return c.seen.connected == 1; }));
    // An orderly disconnect is followed by a new connection.
    c.client.disconnect();
    ASSERT_TRUE(waitUntil([&] { return c.seen.connected == 2; }, 15000));
}
