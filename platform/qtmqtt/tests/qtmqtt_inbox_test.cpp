// Messages arriving while the owner's thread is busy: what waits for it is
// bounded in count and bytes, a payload past its bound is refused unread,
// every message still reaches the owner (taken, refused, or at worst counted)
// and connection events pass a full queue. The test's own thread owns the
// client and runs no events until the broker has seen the last message
// acknowledged.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "MQTT/Inbox.h"
#include "MQTTOutbox.h"
#include "ProcessCost.h"
#include "WaitFor.h"
#include "qtmqtt_fixture.h"

using namespace qtmqtt;
using namespace qtmqtt::test;
using namespace std::chrono_literals;
using testsupport::Mosquitto;

namespace {

// What a client handed its owner.
struct Tally {
    explicit Tally(Client& client)
    {
        QObject::connect(&client, &Client::messageReceived, [this](const QByteArray& message, const TopicName& topic) {
            ++received;
            receivedBytes += size_t(message.size()) + size_t(topic.name().toUtf8().size());
        });
        QObject::connect(&client, &Client::messageRefused, [this](const TopicName&, const QString& reason) {
            ++refused[reason.toStdString()];
        });
        QObject::connect(&client, &Client::messagesDropped, [this](quint64 count) { dropped += count; });
    }
    size_t refusals() const
    {
        size_t total = 0;
        for (const auto& [reason, count] : refused)
            total += count;
        return total;
    }
    size_t refusedFor(const std::string& reason) const
    {
        const auto it = refused.find(reason);
        return it == refused.end() ? 0 : it->second;
    }
    size_t total() const { return received + refusals() + dropped; }

    size_t received = 0;
    size_t receivedBytes = 0;
    std::map<std::string, size_t> refused;
    size_t dropped = 0;
};

// A broker that keeps a whole flood for the held client: past its default
// bound (1000 packets waiting for one client) it drops the rest, which it
// reaches whenever the client reads more slowly than the flood comes (a busy
// machine, the thread checker), and every message must reach the client.
Mosquitto::Options keepsTheFlood()
{
    Mosquitto::Options options;
    options.maxQueuedMessages = 10000;
    return options;
}

// A client of its own connected and subscribed to "flood/#" with QoS 1.
struct Receiver {
    explicit Receiver(const Mosquitto& broker)
    {
        client.setClientId("held");
        EXPECT_TRUE(connectTo(client, broker));
        Subscription* subscription = client.subscribe(QString("flood/#"), 1);
        EXPECT_TRUE(subscription && waitUntil([&] { return subscription->state() == Subscription::Subscribed; }));
    }
    // Holds the thread, running no events, until the broker has seen the
    // acknowledgement of the last of `batches` floods.
    bool waitRead(const Mosquitto& broker, size_t batches) const
    {
        return testsupport::waitFor([&] { return loggedFor(broker, "Received PUBACK from", "held") >= batches; }, 60s);
    }
    Client client;
    Tally tally{client};
};

} // namespace

TEST(QtMqttInbox, WhileTheOwnerIsBusyMessagesWaitWithinTheirBytesAndEveryOneReachesIt)
{
    Mosquitto broker(keepsTheFlood());
    Receiver receiver(broker);
    const testsupport::PeakGrowth peak;
    ASSERT_TRUE(peak.ready());
    // 20 payloads past the bound, then 1500 of 10 kB: 15 MB in all.
    ASSERT_TRUE(publishMany(broker, "flood/large/", 20, 3'000'000));
    ASSERT_TRUE(publishMany(broker, "flood/small/", 1500, 10'000));
    ASSERT_TRUE(receiver.waitRead(broker, 2)) << broker.log().substr(0, 2000);
    const long long growth = peak.kib();

    const Tally& tally = receiver.tally;
    ASSERT_TRUE(waitUntil([&] { return tally.total() == 1520; })) << tally.total();
    RecordProperty("peakGrowthKiB", std::to_string(growth));
    if (testsupport::kPeaksAreMeaningful) {
        EXPECT_LT(growth, 32 * 1024) << "peak grew by " << growth << " KiB while 75 MB arrived";
    }
    EXPECT_EQ(tally.refusedFor("Invalid payload: too large"), 20u);
    // The owner gets what waited (within the bytes of one lane, give or take
    // the last message read after the thread was let go) and a refusal for
    // the rest.
    EXPECT_LE(tally.receivedBytes, MQTT::Inbox::DefaultBytes + 10'100);
    EXPECT_GE(tally.refusedFor("Too many requests waiting"), 1u);
    EXPECT_EQ(tally.received + tally.refusedFor("Too many requests waiting"), 1500u);
    EXPECT_EQ(tally.dropped, 0u);
}

TEST(QtMqttInbox, PastTheRefusalsBoundMessagesAreCountedAndConnectionEventsAlwaysPass)
{
    constexpr size_t Flood = 6000;
    Mosquitto broker(keepsTheFlood());
    Receiver receiver(broker);
    SignalLog log(receiver.client);
    ASSERT_TRUE(publishMany(broker, "flood/tiny/", int(Flood), 10));
    ASSERT_TRUE(receiver.waitRead(broker, 1));
    // With the queue full: a subscription's result and the loss of the broker.
    Subscription* late = receiver.client.subscribe(QString("late"), 1);
    ASSERT_NE(late, nullptr);
    std::vector<Subscription::SubscriptionState> states;
    QObject::connect(late, &Subscription::stateChanged, [&](Subscription::SubscriptionState s) { states.push_back(s); });
    ASSERT_TRUE(testsupport::waitFor([&] { return loggedFor(broker, "Sending SUBACK to", "held") >= 2; }, 20s));
    broker.stop();

    ASSERT_TRUE(log.waitFor("disconnected")) << log.joined();
    const Tally& tally = receiver.tally;
    ASSERT_TRUE(waitUntil([&] { return tally.total() == Flood; })) << tally.total();
    // The message count bounds what waits; as many as the client's outbox
    // takes answers for are refused, and the rest are counted (the last
    // message may come after the thread was let go).
    EXPECT_LE(tally.received, MQTT::Inbox::DefaultCapacity + 1);
    EXPECT_LE(tally.refusedFor("Too many requests waiting"), MQTTOutbox::DefaultQueueMessages + 1);
    EXPECT_GE(tally.dropped, Flood - MQTT::Inbox::DefaultCapacity - MQTTOutbox::DefaultQueueMessages - 1);
    // Subscribed, then unsubscribed with the connection: its result came.
    EXPECT_EQ(states, (std::vector<Subscription::SubscriptionState>{Subscription::Subscribed, Subscription::Unsubscribed}));
}
