// Nothing older overtakes something newer on a topic, however often the
// connection ends: after broker restarts under a stream of retained
// statuses and events every subscriber's sequence per topic goes forward
// (a repeat of one sent again aside) and the broker keeps the newest
// status; after a flood in which the broker dropped the acknowledgements of
// older statuses and acknowledged a newer one, the older ones are not sent
// over it. The outbox's rule for what goes again, case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MQTT/Link.h"
#include "MQTTOutbox.h"
#include "Mosquitto.h"
#include "Subscriber.h"
#include "TimeFactor.h"
#include "TopicOrder.h"
#include "WaitFor.h"
#include "mqtt_flood.h"

using namespace std::chrono_literals;

namespace {

// A link to the test broker; counts its connections and what it receives.
struct LinkOwner {
    std::atomic<int> connected{0};
    std::atomic<int> received{0};
    std::atomic<int> receiveDelayMs{0};

    std::unique_ptr<MQTT::Link> make(const std::string& url, std::vector<std::string> topics = {})
    {
        auto link = std::make_unique<MQTT::Link>(
            "OrderTest",
            MQTT::Link::Hooks{.login = [url] { return MQTT::Link::Login{url, "", ""}; },
                              .topics = [topics] { return topics; },
                              .connected = [this] { ++connected; },
                              .disconnected = {},
                              .restarting = {},
                              .received =
                                  [this](const std::string&, const std::string&, int, bool) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(receiveDelayMs.load()));
                                      ++received;
                                  },
                              .will = {}},
            100);
        link->setClientId("order-test");
        return link;
    }
};

// The retained message the broker keeps on the topic, as "topic payload".
std::string retainedOn(const testsupport::Mosquitto& broker, const std::string& topic)
{
    std::string line = broker.subscribe(topic, 1, 5);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

} // namespace

// Ordinary broker restarts while a service publishes a retained status and
// an event at QoS 1 about every millisecond: what the library had taken but
// not written when a connection ended never goes out ahead of what is sent
// again, so no subscriber sees a publication for the first time after a
// newer one, and the broker ends with the newest status.
TEST(MQTTOrder, BrokerRestartsUnderAStreamSendNothingOlderAfterSomethingNewer)
{
    testsupport::Mosquitto broker;
    testsupport::Subscriber subscriber(broker, {"order/#"});
    LinkOwner owner;
    auto link = owner.make(broker.url());
    link->start();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));

    std::atomic<bool> streaming{true};
    std::atomic<long> lastStatus{-1};
    std::thread stream([&] {
        for (long n = 0; streaming; ++n) {
            if (link->publish("order/status", std::to_string(n), 1, true))
                lastStatus = n;
            link->publish("order/event", std::to_string(n), 1, false);
            std::this_thread::sleep_for(1ms);
        }
    });
    constexpr int restarts = 6;
    for (int restart = 0; restart < restarts; ++restart) {
        std::this_thread::sleep_for(300ms);
        broker.stop();
        std::this_thread::sleep_for(100ms);
        broker.start();
        EXPECT_TRUE(testsupport::waitFor([&] { return owner.connected >= restart + 2; }, 20s)) << restart;
    }
    std::this_thread::sleep_for(300ms);
    streaming = false;
    stream.join();
    ASSERT_TRUE(testsupport::waitFor([&] { return link->unsent() == 0; }, 20s)) << link->unsent();
    const std::string newest = std::to_string(lastStatus.load());
    EXPECT_TRUE(subscriber.waitFor(testsupport::on("order/status", {newest}), 20s));
    EXPECT_EQ(testsupport::stepsBack(subscriber.messages()), "");
    EXPECT_EQ(retainedOn(broker, "order/status"), "order/status " + newest);
    link->stop();
}

// A flood the service reads slowly fills the broker's queue towards it, and
// the broker drops the acknowledgements with it: statuses 1 to 5 stay
// unacknowledged, 6 is acknowledged once the queue has room again, and the
// stall rule makes the connection again. 1 to 5 do not go out again over 6:
// the broker keeps 6, and nothing follows 6 to the subscriber.
TEST(MQTTOrder, AfterAFloodTheBrokerKeepsTheNewestAcknowledgedStatus)
{
    for (const int qos : {1, 2}) {
        SCOPED_TRACE("QoS " + std::to_string(qos));
        testsupport::Mosquitto broker(DroppingFlood::brokerOptions());
        testsupport::Subscriber subscriber(broker, {"order/status"});
        LinkOwner owner;
        owner.receiveDelayMs = 10;
        auto link = owner.make(broker.url(), {"order/cmd"});
        link->setSettleDeadline(testsupport::scaled(4s));
        link->start();
        ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));

        DroppingFlood flood(broker, "order/cmd");
        const bool dropped = flood.dropsFor("order-test");
        for (int n = 1; dropped && n <= 5; ++n)
            EXPECT_TRUE(link->publish("order/status", std::to_string(n), qos, true));
        flood.end();
        ASSERT_TRUE(dropped) << flood.output();
        // The link has read what the broker held for it: the queue has room.
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const int before = owner.received;
                std::this_thread::sleep_for(300ms);
                return owner.received == before;
            },
            30s));
        const size_t held = link->unsent();
        ASSERT_GT(held, 0u) << "the broker acknowledged every status: no flood dropped one";
        ASSERT_EQ(owner.connected, 1) << "the connection was made again before the newest status";
        ASSERT_TRUE(link->publish("order/status", "6", qos, true));
        EXPECT_TRUE(subscriber.waitFor(testsupport::on("order/status", {"6"}), 20s));
        ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected >= 2 && link->unsent() == 0; }, 60s))
            << link->unsent() << " unsent, " << owner.connected << " connection(s)";
        std::this_thread::sleep_for(500ms);  // nothing more comes
        EXPECT_EQ(retainedOn(broker, "order/status"), "order/status 6");
        std::vector<std::string> arrived;
        for (const testsupport::Message& message : subscriber.messages())
            arrived.push_back(message.payload);
        ASSERT_FALSE(arrived.empty());
        EXPECT_EQ(arrived.back(), "6") << testing::PrintToString(arrived);
        EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "6"), 1) << testing::PrintToString(arrived);
        link->stop();
    }
}

// The outbox alone: publications handed over on one connection, some
// acknowledged (QoS 2: some only received), then the connection ends. What
// goes again on the next one: the unacknowledged ones in the order they
// were made, but none that a newer one on its topic, acknowledged, has
// overtaken (QoS 1: the broker had it; retained: the newer state stands),
// a QoS 2 event the broker never passed on aside.
TEST(MQTTOutbox, WhatANewerAcknowledgedPublicationOvertookDoesNotGoAgain)
{
    struct Made {
        std::string topic;
        int qos;
        bool retained = true;
    };
    const struct {
        const char* name;
        std::vector<Made> made;            // payloads "0", "1", ... in this order
        std::set<int> acknowledged;        // QoS 2: completed
        std::set<int> received;            // QoS 2: PUBREC only
        std::vector<std::string> again;
    } cases[] = {
        {"a newer status acknowledged",
         {{"s", 1}, {"s", 1}, {"s", 1}, {"s", 1}, {"s", 1}, {"s", 1}}, {5}, {}, {}},
        {"at QoS 2, completed",
         {{"s", 2}, {"s", 2}, {"s", 2}}, {2}, {}, {}},
        {"at QoS 2, only received: not overtaken",
         {{"s", 2}, {"s", 2}}, {}, {1}, {"0", "1"}},
        {"a QoS 2 event the broker never passed on goes again",
         {{"e", 2, false}, {"e", 2, false}}, {1}, {}, {"0"}},
        {"a QoS 1 event the broker had goes no more",
         {{"e", 1, false}, {"e", 1, false}}, {1}, {}, {}},
        {"another topic's acknowledgement overtakes nothing",
         {{"a", 1}, {"b", 1}}, {1}, {}, {"0"}},
        {"an older one acknowledged leaves the newer",
         {{"s", 1}, {"s", 1}}, {0}, {}, {"1"}},
        {"a QoS 0 one written overtakes nothing, and goes again unconfirmed",
         {{"s", 1}, {"s", 0}}, {1}, {}, {"0", "1"}},
        {"interleaved topics",
         {{"s", 1}, {"e", 1}, {"s", 1}, {"e", 1}, {"s", 1}}, {3}, {}, {"0", "2", "4"}},
        {"newer than the acknowledged one stays",
         {{"s", 1}, {"s", 1}, {"s", 1}}, {1}, {}, {"2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Handed {
            std::string payload;
            uint64_t seq;
            int messageId;
        };
        std::vector<std::vector<Handed>> carried(1);  // by connection
        int lastId = 0;
        MQTTOutbox outbox([&](const MQTTOutbox::Item& item, int& messageId) {
            messageId = ++lastId;
            carried.back().push_back({item.payload, item.seq, messageId});
            return true;
        });
        outbox.up();
        for (size_t n = 0; n < c.made.size(); ++n)
            ASSERT_EQ(outbox.publish({0, c.made[n].topic, std::to_string(n), c.made[n].qos, c.made[n].retained}),
                      MQTTOutbox::Result::Taken);
        ASSERT_EQ(carried.back().size(), c.made.size());
        for (size_t n = 0; n < c.made.size(); ++n) {
            const Handed& handed = carried.back()[n];
            if (c.received.count(int(n)))
                outbox.received(handed.messageId);
            if (c.acknowledged.count(int(n)) || c.made[n].qos == 0) {
                EXPECT_TRUE(outbox.settle(handed.seq));
            }
        }
        outbox.down();
        carried.emplace_back();
        outbox.up();
        // Each goes alone once it lost a connection: acknowledged in turn.
        std::vector<std::string> again;
        for (size_t n = 0; n < carried.back().size(); ++n) {
            again.push_back(carried.back()[n].payload);
            outbox.settle(carried.back()[n].seq);
            outbox.pump();
        }
        EXPECT_EQ(again, c.again);
        EXPECT_EQ(outbox.queued(), 0u);
    }
}
