// Nothing older overtakes something newer on a topic, however often the
// connection ends (the support library's rule, through the Qt client):
// after broker restarts under a stream of retained statuses and events no
// subscriber sees a publication for the first time after a newer one and
// the broker keeps the newest status; statuses whose acknowledgements were
// lost are not sent again over a newer one the broker acknowledged.
#include <gtest/gtest.h>

#include <QTimer>

#include <string>
#include <vector>

#include "Subscriber.h"
#include "TopicOrder.h"
#include "qtmqtt_fixture.h"

using namespace qtmqtt;
using namespace qtmqtt::test;
using Lines = std::vector<std::string>;


// Ordinary broker restarts while the owner publishes a retained status and
// an event at QoS 1 about every millisecond and connects again after every
// loss, as the services do.
TEST(QtMqttOrder, BrokerRestartsUnderAStreamSendNothingOlderAfterSomethingNewer)
{
    testsupport::Mosquitto broker;
    testsupport::Subscriber subscriber(broker, {"order/#"});
    Client client;
    int connections = 0;
    QObject::connect(&client, &Client::connected, &client, [&] { ++connections; });
    QObject::connect(&client, &Client::disconnected, &client,
                     [&client] { QTimer::singleShot(100, &client, [&client] { client.connectToHost(); }); });
    ASSERT_TRUE(connectTo(client, broker));

    long next = 0;
    long lastStatus = -1;
    QTimer stream;
    stream.setInterval(1);
    QObject::connect(&stream, &QTimer::timeout, &client, [&] {
        const QByteArray payload = QByteArray::number(static_cast<qlonglong>(next));
        if (client.publish(TopicName(QStringLiteral("order/status")), payload, 1, true) > 0)
            lastStatus = next;
        client.publish(TopicName(QStringLiteral("order/event")), payload, 1);
        ++next;
    });
    stream.start();
    constexpr int restarts = 6;
    for (int restart = 0; restart < restarts; ++restart) {
        waitUntil([] { return false; }, 300);
        broker.stop();
        waitUntil([] { return false; }, 100);
        broker.start();
        EXPECT_TRUE(waitUntil([&] { return connections >= restart + 2; })) << restart;
    }
    waitUntil([] { return false; }, 300);
    stream.stop();
    ASSERT_TRUE(waitUntil([&] { return client.state() == Client::Connected && client.publicationsPending() == 0; }))
        << client.publicationsPending();
    const std::string newest = std::to_string(lastStatus);
    EXPECT_TRUE(subscriber.waitFor(testsupport::on("order/status", {newest}), std::chrono::seconds(20)));
    EXPECT_EQ(testsupport::stepsBack(subscriber.messages()), "");
    EXPECT_EQ(retainedOn(broker, "order/#"), "1 1 order/status " + newest + "\n");
}

// Statuses 1 to 5 arrive at the peer but their acknowledgements are lost
// (as when mosquitto drops the packets for a client whose queue it holds
// full); 6 is acknowledged. The acknowledgement deadline ends the
// connection, and on the next one 1 to 5 do not go out again over 6.
TEST(QtMqttOrder, StatusesANewerAcknowledgedOneOvertookAreNotSentAgain)
{
    for (const int qos : {1, 2}) {
        SCOPED_TRACE("QoS " + std::to_string(qos));
        ScriptedPeer peer({"dropping", "5"});
        Client client;
        client.setAcknowledgementDeadline(1000);
        QObject::connect(&client, &Client::disconnected, &client,
                         [&client] { QTimer::singleShot(100, &client, [&client] { client.connectToHost(); }); });
        startConnect(client, peer.port());
        ASSERT_TRUE(waitUntil([&] { return client.state() == Client::Connected; }));
        for (int n = 1; n <= 6; ++n)
            ASSERT_GT(client.publish(TopicName(QStringLiteral("order/status")), QByteArray::number(n), quint8(qos), true),
                      0)
                << n;
        ASSERT_TRUE(peer.waitLines([](const Lines& lines) { return byConnection(lines, "publish ").size() >= 2; }))
            << "the connection was not made again";
        ASSERT_TRUE(waitUntil([&] { return client.state() == Client::Connected && client.publicationsPending() == 0; }))
            << client.publicationsPending();
        peer.waitLines([](const Lines&) { return false; }, 300);  // nothing more comes
        const std::vector<Lines> published = byConnection(peer.lines(), "publish ");
        EXPECT_EQ(published.front(), (Lines{"1", "2", "3", "4", "5", "6"}));
        for (size_t n = 1; n < published.size(); ++n)
            EXPECT_EQ(published[n], Lines{}) << "connection " << n + 1;
        Lines delivered;
        for (const Lines& payloads : byConnection(peer.lines(), "deliver "))
            delivered.insert(delivered.end(), payloads.begin(), payloads.end());
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.back(), "6") << testing::PrintToString(delivered);
    }
}
