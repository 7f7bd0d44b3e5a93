// The outbox's memory of publications given up, its clearing of a retained
// state given up, the publications that go once (those clearings, reports
// of a give-up) and its bounds, driven by hand; and a randomized model of
// the outbox against modelled brokers (cuts, size limits, floods, moves,
// time) holding its rules after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MQTTOutbox.h"
#include "mqtt_wire.h"

using namespace std::chrono_literals;
using Result = MQTTOutbox::Result;
using Payloads = std::vector<std::string>;

namespace {

// Ends connections on broker, the broker acknowledging nothing, until one
// gives something up; the outbox is up again after it, wire.sent what went
// on that connection. Returns what was given up.
std::vector<MQTTOutbox::GivenUp> endUntilGivenUp(MQTTOutbox& outbox, Wire& wire, const std::string& broker = "A")
{
    for (int connection = 0; connection < 10; ++connection) {
        const MQTTOutbox::Ended ended = outbox.down();
        wire.unsettled.clear();
        wire.sent.clear();
        outbox.up(broker);
        if (!ended.givenUp.empty())
            return ended.givenUp;
    }
    return {};
}

// Gives up a retained publication made alone on a connection to "A"; what
// the broker is sent after (the clearing) is acknowledged.
MQTTOutbox::GivenUp giveUpAlone(MQTTOutbox& outbox, Wire& wire, const MQTTOutbox::Item& item)
{
    EXPECT_EQ(outbox.publish(item), Result::Taken) << item.topic;
    const std::vector<MQTTOutbox::GivenUp> lost = endUntilGivenUp(outbox, wire);
    wire.acknowledgeAll(outbox);
    EXPECT_EQ(lost.size(), 1u) << item.topic;
    return lost.empty() ? MQTTOutbox::GivenUp{} : lost.front();
}

MQTTOutbox::Item retained(const std::string& topic, std::string payload)
{
    return {0, topic, std::move(payload), 1, true};
}

// An item of exactly `bytes` bytes, topic and payload.
MQTTOutbox::Item retainedOfSize(const std::string& topic, std::size_t bytes)
{
    return retained(topic, std::string(bytes - topic.size(), 'x'));
}

} // namespace

// A given-up retained state never goes over a newer publication of its
// topic. The states are made in a row while the broker ends every
// connection with the first in flight, until it is given up. A newer one
// made meanwhile (it waited behind the suspect) ends the memory: it goes,
// and the one given up goes neither after the wait nor on another broker.
// Only the same payload made before any other is a copy: in "on", "off",
// "on" the last is the newest state and goes after "off". Left newest, the
// state given up is remembered, its topic cleared on the broker (the empty
// publication), and it goes again once due.
TEST(MQTTOutbox, AGivenUpStateNeverGoesOverANewerOneOfItsTopic)
{
    const struct {
        const char* name;
        Payloads made;      // on the topic, in a row
        Payloads after;     // on the connection after the give-up
        std::size_t copies;
        bool remembered;
        Payloads due;       // once due: after the wait, or on another broker
    } cases[] = {
        {"a newer state made while it was the suspect", {"x", "y"}, {"y"}, 0, false, {}},
        {"on, off, on", {"on", "off", "on"}, {"off", "on"}, 0, false, {}},
        {"on, on, off", {"on", "on", "off"}, {"off"}, 1, false, {}},
        {"on, on", {"on", "on"}, {""}, 1, true, {"on"}},
    };
    for (const auto& c : cases) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (move ? ", another broker" : ", the same broker after the wait"));
            Wire wire;
            MQTTOutbox outbox(wire.send());
            outbox.setOfferAgainAfter(1h);
            outbox.up("A");
            for (const std::string& payload : c.made)
                ASSERT_EQ(outbox.publish(retained("svc/state", payload)), Result::Taken);
            const std::vector<MQTTOutbox::GivenUp> lost = endUntilGivenUp(outbox, wire);
            ASSERT_EQ(lost.size(), 1u);
            EXPECT_EQ(lost[0].copies, c.copies);
            wire.acknowledgeAll(outbox);
            EXPECT_EQ(wire.sent, c.after);
            EXPECT_EQ(outbox.givenUp(), 1u);

            wire.sent.clear();
            if (move) {
                outbox.down();
                outbox.up("B");
            } else {
                outbox.setOfferAgainAfter(0ms);
                outbox.offerAgain();
            }
            wire.acknowledgeAll(outbox);
            EXPECT_EQ(wire.sent, c.due);
            EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
        }
    }
}

// The memory of publications given up is bounded: 4 MiB (an item of just
// that is remembered, the oldest forgotten for a newer one past it) and 64
// topics, the oldest forgotten first. An item larger than the whole memory
// is not remembered and makes it forget nothing.
TEST(MQTTOutbox, TheMemoryOfGiveUpsHoldsFourMiBAndSixtyFourTopics)
{
    constexpr std::size_t MiB = 1u << 20;
    {
        SCOPED_TRACE("bytes");
        Wire wire;
        MQTTOutbox outbox(wire.send());
        outbox.setOfferAgainAfter(1h);
        outbox.up("A");
        const MQTTOutbox::Item whole = retainedOfSize("svc/whole", 4 * MiB);
        const MQTTOutbox::Item past = retainedOfSize("svc/past", 4 * MiB + 1);
        const MQTTOutbox::Item small = retained("svc/small", "true");
        EXPECT_TRUE(giveUpAlone(outbox, wire, whole).remembered);
        EXPECT_EQ(outbox.publish(whole), Result::Repeated) << "4 MiB are remembered";
        EXPECT_FALSE(giveUpAlone(outbox, wire, past).remembered);
        EXPECT_EQ(outbox.publish(whole), Result::Repeated) << "one past the memory made it forget another";
        EXPECT_TRUE(giveUpAlone(outbox, wire, small).remembered);
        EXPECT_EQ(outbox.publish(small), Result::Repeated);
        EXPECT_EQ(outbox.publish(whole), Result::Taken) << "4 MiB and more are remembered";
        EXPECT_EQ(outbox.publish(past), Result::Taken) << "one past the memory is remembered";
    }
    {
        SCOPED_TRACE("topics");
        Wire wire;
        MQTTOutbox outbox(wire.send());
        outbox.setOfferAgainAfter(1h);
        outbox.up("A");
        outbox.setGiveUpAfter(1);
        std::vector<MQTTOutbox::Item> items;
        for (int n = 0; n < 65; ++n)
            items.push_back(retained("svc/" + std::to_string(n), "true"));
        for (const MQTTOutbox::Item& item : items)
            giveUpAlone(outbox, wire, item);
        for (std::size_t n = 1; n < items.size(); ++n)
            EXPECT_EQ(outbox.publish(items[n]), Result::Repeated) << items[n].topic;
        EXPECT_EQ(outbox.publish(items[0]), Result::Taken) << "the oldest of 65 is forgotten";
    }
}

// A QoS 0 publication written is kept unconfirmed until an acknowledgement
// of a later one shows the broker read it: at most 100, and within the
// queue's byte bound together with what waits, the oldest taken as read
// past either. What goes again when the connection ends is what was kept.
TEST(MQTTOutbox, UnconfirmedQoS0PublicationsAreAHundredAtMostWithinTheQueuesBytes)
{
    const struct {
        const char* name;
        int count;
        std::size_t payloadBytes;
        std::size_t kept;  // go again at the connection's end
    } cases[] = {
        {"101 small ones", 101, 10, 100},
        {"150 of 1 MiB", 150, 1u << 20, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> handed;
        MQTTOutbox outbox([&](const MQTTOutbox::Item& item, int& messageId) {
            handed.push_back(item.seq);
            messageId = int(handed.size());
            return true;
        });
        outbox.up("A");
        const std::string payload(c.payloadBytes, 'x');
        for (int n = 0; n < c.count; ++n) {
            ASSERT_EQ(outbox.publish({0, "svc/data", payload, 0, false}), Result::Taken) << n;
            ASSERT_TRUE(outbox.settle(handed.back())) << n;  // written
        }
        const MQTTOutbox::Ended ended = outbox.down();
        EXPECT_EQ(ended.again, c.kept);
        EXPECT_LE(ended.again * (payload.size() + 8), MQTTOutbox::DefaultQueueBytes);
    }
}

// A report of a give-up (its payload holds givenUpText) and the clearing of
// a retained state given up go once: beside a suspect, and a connection
// that ends with one unacknowledged drops it without a word; it is never
// given up, reported or remembered.
TEST(MQTTOutbox, AReportOfAGiveUpAndAClearingGoOnce)
{
    Wire wire;
    MQTTOutbox outbox(wire.send());
    outbox.setOfferAgainAfter(1h);
    outbox.up("A");
    const MQTTOutbox::Item state = retained("svc/status", "true");
    ASSERT_EQ(outbox.publish(state), Result::Taken);
    for (unsigned connection = 1; connection < MQTTOutbox::DefaultGiveUpAfter; ++connection) {
        ASSERT_TRUE(outbox.down().givenUp.empty());
        outbox.up("A");
    }
    const std::string report = R"({"code":1,"what":")" + MQTTOutbox::givenUpText(100) + R"("})";
    ASSERT_EQ(outbox.publish({0, "svc/error", report, 1, false}), Result::Taken);
    EXPECT_EQ(outbox.inFlight(), 2u) << "the report goes beside the suspect";
    MQTTOutbox::Ended ended = outbox.down();
    ASSERT_EQ(ended.givenUp.size(), 1u);
    EXPECT_EQ(ended.givenUp[0].topic, "svc/status");
    EXPECT_TRUE(ended.givenUp[0].cleared);
    EXPECT_EQ(ended.again, 0u);
    wire.sent.clear();
    outbox.up("A");
    EXPECT_EQ(wire.sent, Payloads{""}) << "the clearing";
    ended = outbox.down();
    EXPECT_TRUE(ended.givenUp.empty());
    EXPECT_EQ(ended.again + ended.waiting, 0u);
    EXPECT_EQ(outbox.takeGivenUp().size(), 1u);
    for (int connection = 0; connection < 2 * int(MQTTOutbox::DefaultGiveUpAfter); ++connection) {
        outbox.up("A");
        ASSERT_EQ(outbox.publish({0, "svc/error", report, 1, false}), Result::Taken);
        EXPECT_TRUE(outbox.down().givenUp.empty());
    }
    outbox.up("A");
    EXPECT_EQ(outbox.givenUp(), 1u);
    EXPECT_TRUE(outbox.takeGivenUp().empty());
    EXPECT_EQ(outbox.publish(state), Result::Repeated);
}

// A service with three retained states published at every connection,
// reporting each give-up once connected again, on a path that ends every
// connection at its first publication: the states cost their connections
// (one each at once, three more each alone), the clearings and reports one
// more in all; each time the wait is over, one each and one more.
TEST(MQTTOutbox, APathThatRefusesEveryPublicationCostsAFewConnections)
{
    Wire wire;
    MQTTOutbox outbox(wire.send());
    outbox.setOfferAgainAfter(1h);
    const Payloads topics{"svc/status", "svc/info", "svc/config"};
    int connections = 0;
    // Connections until one carries nothing.
    const auto connectUntilQuiet = [&] {
        const int before = connections;
        for (int attempt = 0; attempt < 100; ++attempt) {
            outbox.up("A");
            ++connections;
            for (const std::string& topic : topics)
                outbox.publish(retained(topic, "{}"));
            for (const MQTTOutbox::GivenUp& lost : outbox.takeGivenUp())
                outbox.publish({0, "svc/error", lost.topic + ": " + MQTTOutbox::givenUpText(lost.bytes), 1, false});
            if (outbox.inFlight() == 0)
                break;
            outbox.down();
            wire.unsettled.clear();
        }
        return connections - before;
    };
    const int first = connectUntilQuiet();
    EXPECT_EQ(outbox.givenUp(), 3u);
    EXPECT_LE(first, 1 + 3 * int(MQTTOutbox::DefaultGiveUpAfter - 1) + 1 + 1) << "the last one quiet";
    for (int round = 0; round < 2; ++round) {
        outbox.setOfferAgainAfter(0ms);
        ASSERT_EQ(outbox.offerAgain(), 3u);
        outbox.setOfferAgainAfter(1h);
        ASSERT_GT(outbox.inFlight(), 0u);
        outbox.down();
        wire.unsettled.clear();
        EXPECT_LE(connectUntilQuiet(), 3 + 1) << "round " << round;
    }
    EXPECT_EQ(outbox.givenUp(), 9u);
}
