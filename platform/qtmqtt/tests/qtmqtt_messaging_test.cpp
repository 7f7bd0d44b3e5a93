// Publishing and subscribing through mosquitto, checked with its own log and
// mosquitto_pub/mosquitto_sub as the outside client.
#include <gtest/gtest.h>

#include <algorithm>

#include "qtmqtt_fixture.h"

using namespace qtmqtt;
using namespace qtmqtt::test;
using testsupport::Mosquitto;


// Without a connection publish() gives -1 and subscribe() gives null, and ending a connection that
// does not exist must raise no signal.
TEST(QtMqttMessaging, NothingIsSentWhileNotConnected)
{
    Client client;
    SignalLog log(client);
    EXPECT_EQ(client.publish(QString("a/b"), "x"), -1);
    EXPECT_EQ(client.subscribe(QString("a/#")), nullptr);
    client.disconnectFromHost();
    client.abortConnection();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(QtMqttMessaging, PublishesWithTheGivenQosAndRetainFlag)
{
    struct Case {
        const char* topic;
        quint8 qos;
        bool retain;
        const char* payload;
    };
    const Case cases[] = {{"pub/q0", 0, false, "zero"}, {"pub/q1", 1, true, "one"}, {"pub/q2", 2, true, "two"},
                          {"pub/q1r0", 1, false, "plain"}};
    Mosquitto broker;
    Client client;
    client.setClientId("qt-pub");
    ASSERT_TRUE(connectTo(client, broker));
    // Ids of earlier publications. Each new id is compared before it is added, so it cannot match
    // itself.
    std::vector<qint32> ids;
    for (const auto& c : cases) {
        const qint32 id = client.publish(QString(c.topic), c.payload, c.qos, c.retain);
        if (c.qos == 0) {
            EXPECT_EQ(id, 0);
        } else {
            EXPECT_GT(id, 0) << c.topic;
            EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "message id reused";
        }
        ids.push_back(id);
        // For the second case this gives "Received PUBLISH from qt-pub (d0, q1, r1, m<id>,
        // 'pub/q1'". Matching the id ties the value publish() returned to the one sent on the
        // wire.
        const std::string line = "Received PUBLISH from qt-pub (d0, q" + std::to_string(c.qos) + ", r"
                                 + (c.retain ? "1" : "0") + ", m" + std::to_string(id) + ", '" + c.topic + "'";
        EXPECT_TRUE(waitForLog(broker, line)) << line << "\n" << broker.log();
    }
    // Only the two cases with the retain flag may be left on the broker; "pub/q0" and "pub/q1r0"
    // must not show up.
    EXPECT_EQ(retainedOn(broker, "pub/#", 2), "1 1 pub/q1 one\n1 2 pub/q2 two\n");

    // Rejected although connected: a QoS above 2, a wildcard in a topic name and an empty topic.
    EXPECT_EQ(client.publish(QString("pub/q3"), "x", 3), -1);
    EXPECT_EQ(client.publish(QString("pub/+"), "x"), -1);
    EXPECT_EQ(client.publish(QString(""), "x"), -1);
}

TEST(QtMqttMessaging, SubscribesAndReceivesOnTheOwnersThread)
{
    Mosquitto broker;
    // Published before the client subscribes, so it can reach the client only as a retained
    // message.
    ASSERT_EQ(broker.publish("in/old", "retained", true), 0);
    Client client;
    client.setClientId("qt-sub");
    ASSERT_TRUE(connectTo(client, broker));
    // Created after connecting, so the exact comparison below sees no state or connected lines.
    SignalLog log(client);
    Subscription* subscription = client.subscribe(QString("in/#"), 1);
    ASSERT_TRUE(subscription);
    // The broker's answer has not been handled yet, because no events have run since subscribe().
    EXPECT_EQ(subscription->state(), Subscription::SubscriptionPending);
    EXPECT_EQ(subscription->topic().filter(), "in/#");
    ASSERT_TRUE(waitUntil([&] { return subscription->state() == Subscription::Subscribed; }));
    EXPECT_EQ(subscription->qos(), 1);
    EXPECT_TRUE(waitForLog(broker, "qt-sub 1 in/#"));

    ASSERT_EQ(broker.publish("in/new", "hello world"), 0);
    ASSERT_TRUE(log.waitFor("message in/new hello world")) << log.joined();
    // The order is fixed because "in/new" was published only after the subscription was confirmed
    // and the retained message goes out with it.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"message in/old retained", "message in/new hello world"}));
    for (QThread* thread : log.threads())
        EXPECT_EQ(thread, QThread::currentThread());

    // In a filter "#" must be the last level and "+" must fill a whole level; the third call fails
    // for its QoS.
    EXPECT_EQ(client.subscribe(QString("in/#/x")), nullptr);
    EXPECT_EQ(client.subscribe(QString("in/a+")), nullptr);
    EXPECT_EQ(client.subscribe(QString("in/x"), 3), nullptr);
}

TEST(QtMqttMessaging, DeletingASubscriptionSendsNothing)
{
    Mosquitto broker;
    Client client;
    ASSERT_TRUE(connectTo(client, broker));
    SignalLog log(client);
    Subscription* subscription = client.subscribe(QString("keep/#"));
    ASSERT_TRUE(waitUntil([&] { return subscription->state() == Subscription::Subscribed; }));
    delete subscription;
    ASSERT_EQ(broker.publish("keep/a", "still"), 0);
    // The message arriving shows that the broker still holds the subscription after the object is
    // gone. Only then is the log searched for an unsubscribe request.
    EXPECT_TRUE(log.waitFor("message keep/a still")) << log.joined();
    EXPECT_EQ(broker.log().find("UNSUBSCRIBE"), std::string::npos);
}

// The refusal concerns the one subscription: it ends in Error while the client stays Connected.
TEST(QtMqttMessaging, RefusedSubscriptionIsMarkedFailed)
{
    ScriptedPeer peer({"connack", "0"});
    Client client;
    startConnect(client, peer.port());
    ASSERT_TRUE(waitUntil([&] { return client.state() == Client::Connected; }));
    Subscription* subscription = client.subscribe(QString("refused/topic"), 1);
    ASSERT_TRUE(subscription);
    EXPECT_TRUE(waitUntil([&] { return subscription->state() == Subscription::Error; }))
        << subscription->state();
    EXPECT_EQ(client.state(), Client::Connected);
}

// mosquitto takes 20 unacknowledged QoS 1/2 messages from a client and drops
// the rest after acknowledging them: a burst is handed over no faster, so
// every message arrives, in order.
TEST(QtMqttMessaging, ABurstOfPublicationsArrivesWholeAndInOrder)
{
    Mosquitto broker;
    Client publisher;
    Client receiver;
    ASSERT_TRUE(connectTo(publisher, broker));
    ASSERT_TRUE(connectTo(receiver, broker));
    std::vector<QByteArray> received;
    QObject::connect(&receiver, &Client::messageReceived,
                     [&](const QByteArray& message, const TopicName&) { received.push_back(message); });
    // The subscription has to be confirmed before the burst starts, since messages published
    // earlier would not reach this receiver.
    Subscription* subscription = receiver.subscribe(QString("burst"), 2);
    ASSERT_TRUE(waitUntil([&] { return subscription->state() == Subscription::Subscribed; }));
    // Far above the 20 the broker accepts unacknowledged, so the publisher must hold most of the
    // burst back.
    constexpr int kBurst = 1000;
    std::vector<QByteArray> sent;
    for (int i = 0; i < kBurst; ++i) {
        sent.push_back(QByteArray::number(i));
        // Every call must return a message id at once, even though this loop runs no events
        // between the calls.
        ASSERT_GT(publisher.publish(QString("burst"), sent.back(), 2), 0) << i;
    }
    // The result is not checked here because the comparison at the end shows what is missing. The
    // further 200 ms give duplicates time to arrive, which would make the lists differ.
    waitUntil([&] { return received.size() >= sent.size(); }, 60000);
    waitUntil([] { return false; }, 200);  // nothing more comes
    EXPECT_EQ(received, sent);
}
