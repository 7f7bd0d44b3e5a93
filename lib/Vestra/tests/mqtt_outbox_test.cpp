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

namespace {

// The outbox against modelled brokers, driven by a seeded random sequence
// of steps: publications of a few retained topics (some past a broker's
// size limit), acknowledgements (lost in a flood), connections that end
// (at a packet past the limit, at random, at a broker's restart that
// keeps nothing), moves between two brokers, and time passing (the wait of
// the memory over). It checks the rules at every arrival and at the end.
class OutboxModel {
public:
    explicit OutboxModel(unsigned seed)
        : m_random(seed),
          m_outbox([this](const MQTTOutbox::Item& item, int& messageId) { return send(item, messageId); })
    {
        m_outbox.setOfferAgainAfter(1h);
        m_outbox.up(m_on);
    }

    void step()
    {
        ++m_step;
        switch (pick(12)) {
        case 0: case 1: case 2: case 3:
            publish();
            break;
        case 4: case 5: case 6:
            acknowledge();
            break;
        case 7:
            endConnection(pick(4) == 0 ? other() : m_on, pick(6) == 0);
            break;
        case 8:
            timePasses();
            break;
        case 9:
            m_brokers[m_on].limit = pick(2) == 0 ? 0 : Limit;
            break;
        case 10:
            m_flood = pick(3) == 0;
            m_cutChance = pick(3) == 0 ? 0.2 : 0.0;
            break;
        default:
            report();
            break;
        }
        // The library tells of a connection the broker ended.
        if (m_cutting)
            endConnection(m_on, false);
    }

    // A path that carries everything, the wait over: every state goes, and
    // the broker keeps the newest made of each topic.
    void settle()
    {
        m_flood = false;
        m_cutChance = 0;
        for (auto& [name, broker] : m_brokers)
            broker.limit = 0;
        if (m_cutting)
            endConnection(m_on, false);
        for (int round = 0; round < 20; ++round) {
            // Answers a flood dropped stall the connection: it is made again.
            if (m_handed.empty() && m_outbox.inFlight() > 0)
                endConnection(m_on, false);
            report();
            acknowledge();
            timePasses();
            acknowledge();
            if (m_outbox.queued() + m_outbox.inFlight() == 0 && m_outbox.offerAgain() == 0)
                break;
        }
        if (m_outbox.queued() + m_outbox.inFlight() != 0)
            fail("publications left after the path carried everything: " + std::to_string(m_outbox.queued()) +
                 " queued, " + std::to_string(m_outbox.inFlight()) + " in flight, " + std::to_string(m_handed.size()) +
                 " unanswered");
        const auto& retained = m_brokers[m_on].retained;
        for (const auto& [topic, made] : m_made) {
            const Made& newest = made.back();
            if (newest.step <= m_lostAt)
                continue;  // made before a move or a restart: another broker's
            const auto kept = retained.find(topic);
            if (kept == retained.end() || kept->second != newest.payload)
                fail("the broker keeps " + (kept == retained.end() ? "nothing" : "'" + kept->second.substr(0, 8) + "'") +
                     " on " + topic + ", the newest made is '" + newest.payload.substr(0, 8) + "'");
        }
        for (const auto& [topic, made] : m_made)
            for (const Made& publication : made)
                if (!accounted(topic, publication))
                    fail("publication " + std::to_string(publication.order) + " on " + topic + " lost unseen");
    }

    const std::string& failure() const { return m_failure; }
    // What happened on the topics, to read a failure by.
    std::string trace() const
    {
        std::string text;
        for (const std::string& line : m_trace)
            text += line + "\n";
        return text;
    }

private:
    static constexpr std::size_t Limit = 64;  // bytes of a packet, when limited
    struct Broker {
        std::map<std::string, std::string> retained;
        std::size_t limit = 0;  // 0: none
    };
    struct Made {
        uint64_t order;
        std::string payload;
        long step;
    };
    struct Lost {
        long step;        // of the give-up
        std::string payload;
    };
    struct Handed {
        uint64_t seq;
        bool arrived;
        bool written;  // QoS 0: the library tells once it wrote it, whatever the broker drops
    };

    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_random); }
    std::string other() const { return m_on == "A" ? "B" : "A"; }
    void note(const std::string& line) { m_trace.push_back(std::to_string(m_step) + " " + line); }
    void fail(const std::string& what)
    {
        if (m_failure.empty())
            m_failure = "step " + std::to_string(m_step) + ": " + what;
    }

    void publish()
    {
        static const char* const payloads[] = {"on", "off", "big"};
        const std::string topic = "t/" + std::to_string(pick(3));
        std::string payload = payloads[pick(3)];
        if (payload == "big")
            payload = std::string(Limit, 'b');  // past the limit with its topic
        uint64_t order = 0;
        ++m_step;
        const Result result = m_outbox.publish({0, topic, payload, int(pick(3)), true}, nullptr, &order);
        if (result == Result::Taken)
            m_made[topic].push_back({order, payload, m_step});
        note("made " + topic + " " + payload.substr(0, 3) + " #" + std::to_string(order) + " " +
             std::to_string(int(result)));
    }
    // Each give-up reported, as a service does once connected.
    void report()
    {
        for (const MQTTOutbox::GivenUp& lost : m_outbox.takeGivenUp())
            m_outbox.publish({0, "svc/error", lost.topic + ": " + MQTTOutbox::givenUpText(lost.bytes), 1, false});
    }
    bool send(const MQTTOutbox::Item& item, int& messageId)
    {
        messageId = int(++m_messageIds);
        Broker& broker = m_brokers[m_on];
        const bool tooLarge = broker.limit > 0 && item.bytes() > broker.limit;
        const bool cut = m_cutting || tooLarge || std::bernoulli_distribution(m_cutChance)(m_random);
        m_cutting = m_cutting || cut;
        m_handed.push_back({item.seq, !cut, item.qos == 0});
        note((cut ? "cut " : "sent ") + item.topic + " " + item.payload.substr(0, 3) + " #" + std::to_string(item.order) +
             " qos " + std::to_string(item.qos) + " lost " + std::to_string(item.lostConnections));
        if (cut)
            return true;
        if (item.kind == MQTTOutbox::Kind::Made)
            arrived(item);
        if (item.topic.rfind("t/", 0) == 0) {
            if (item.payload.empty())
                broker.retained.erase(item.topic);
            else
                broker.retained[item.topic] = item.payload;
        }
        return true;
    }
    // A publication given up goes again only as the newest of its topic:
    // no other payload was made after it before it was offered again.
    void arrived(const MQTTOutbox::Item& item)
    {
        m_arrived.insert(item.order);
        const auto lost = m_givenUp.find(item.order);
        if (lost == m_givenUp.end())
            return;
        const auto offered = std::upper_bound(m_offers.begin(), m_offers.end(), lost->second.step);
        if (offered == m_offers.end()) {
            fail("publication " + std::to_string(item.order) + " given up went again, never offered again");
            return;
        }
        // Its copies (the same payload) aside: another payload made first
        // ends them.
        for (const Made& made : m_made[item.topic])
            if (made.order > item.order && made.step < *offered && made.payload != item.payload)
                fail("publication " + std::to_string(item.order) + " given up went over a newer one on " + item.topic);
    }
    void acknowledge()
    {
        // The broker answers in order; a flood drops some of its answers.
        while (!m_cutting && !m_handed.empty()) {
            const Handed handed = m_handed.front();
            m_handed.pop_front();
            const bool answered = handed.written || !(m_flood && pick(2) == 0);
            if (handed.arrived && answered && m_outbox.settle(handed.seq))
                note("acknowledged seq " + std::to_string(handed.seq));
            m_outbox.pump();
        }
    }
    void endConnection(const std::string& next, bool restart)
    {
        const MQTTOutbox::Ended ended = m_outbox.down();
        for (const MQTTOutbox::GivenUp& lost : ended.givenUp) {
            if (lost.topic == "svc/error") {
                fail("a report of a give-up was given up");
                continue;
            }
            m_givenUp[lost.order] = {m_step, payloadOf(lost.topic, lost.order)};
            note("given up #" + std::to_string(lost.order));
        }
        note("end, then up on " + next + (restart ? " restarted" : ""));
        m_handed.clear();
        m_cutting = false;
        if (restart)
            m_brokers[next].retained.clear();
        ++m_step;  // what follows comes after those give-ups
        if (restart || next != m_on)
            m_lostAt = m_step;
        if (next != m_on)
            m_offers.push_back(m_step);  // a move makes them due
        m_on = next;
        m_outbox.up(m_on);
    }
    void timePasses()
    {
        m_offers.push_back(++m_step);
        note("time passes");
        m_outbox.setOfferAgainAfter(0ms);
        m_outbox.offerAgain();
        m_outbox.setOfferAgainAfter(1h);
    }
    std::string payloadOf(const std::string& topic, uint64_t order)
    {
        for (const Made& made : m_made[topic])
            if (made.order == order)
                return made.payload;
        fail("a give-up of publication " + std::to_string(order) + ", never made, on " + topic);
        return {};
    }
    // It arrived, was given up, or was a copy of one given up: the same
    // payload made after it before any other payload of its topic.
    bool accounted(const std::string& topic, const Made& publication)
    {
        if (m_arrived.count(publication.order) || m_givenUp.count(publication.order))
            return true;
        const std::vector<Made>& made = m_made[topic];
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->order >= publication.order)
                continue;
            if (it->payload != publication.payload)
                return false;
            if (m_givenUp.count(it->order))
                return true;
        }
        return false;
    }

    std::mt19937 m_random;
    MQTTOutbox m_outbox;
    std::map<std::string, Broker> m_brokers{{"A", {}}, {"B", {}}};
    std::string m_on = "A";
    std::deque<Handed> m_handed;  // on this connection, not yet answered
    bool m_cutting = false;       // the connection ends: nothing more arrives
    bool m_flood = false;
    double m_cutChance = 0;
    int m_messageIds = 0;
    long m_step = 0;
    long m_lostAt = 0;  // the last move or restart
    std::map<std::string, std::vector<Made>> m_made;  // by topic, in order
    std::map<uint64_t, Lost> m_givenUp;               // by order, the last give-up
    std::set<uint64_t> m_arrived;
    std::vector<long> m_offers;  // steps that made memories due
    std::string m_failure;
    std::vector<std::string> m_trace;
};

} // namespace

// The outbox against modelled brokers: many seeded runs of random steps,
// each checked at every arrival (a publication given up goes again only as
// the newest of its topic) and at its end (on a path that carries
// everything, once the wait is over, the broker keeps the newest state made
// of each topic, and every publication arrived, was given up, or was a copy
// of one given up).
TEST(MQTTOutbox, ARandomizedModelAgainstBrokersThatCutLimitFloodAndMove)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        OutboxModel model(seed);
        for (int n = 0; n < 300 && model.failure().empty(); ++n)
            model.step();
        if (model.failure().empty())
            model.settle();
        ASSERT_EQ(model.failure(), "") << "seed " << seed << "\n" << model.trace();
    }
}
