// MQTT::Link against a private broker: the command topics are subscribed
// again after every connection (a broker restart, a restart with a new
// login), a lost broker is retried with one attempt at a time, and a stop
// ends the attempts. A burst of QoS 1/2 publications reaches a broker with
// its default in-flight limit whole and in order, a full queue of
// publications is refused, and acknowledgements the broker drops end the
// connection instead of silencing it. Whatever the broker had not
// acknowledged when a connection ended goes out again in the order it was
// made, after any number of drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Arrivals.h"
#include "LogCapture.h"
#include "MQTT/Link.h"
#include "NoDelay.h"
#include "Mosquitto.h"
#include "PahoCallbacks.h"
#include "PahoWait.h"
#include "PythonPublisher.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "mqtt_cut_proxy.h"
#include "mqtt_flood.h"
#include "mqtt_offer_again.h"
#include "mqtt_stand_in_broker.h"
#include "mqtt_wire.h"

using namespace std::chrono_literals;
using testsupport::firstArrivals;
using testsupport::joined;
using testsupport::numbered;

namespace {
// Allocations made by the calling thread (the replaced operator new below).
thread_local std::size_t t_allocations = 0;
} // namespace

void* operator new(std::size_t bytes)
{
    ++t_allocations;
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes))
        return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Owner {
    std::mutex lock;
    std::string base = "link/a";
    std::vector<std::string> received;
    std::atomic<int> connected{0};
    // How long each received message holds the library's thread.
    std::atomic<int> receiveDelayMs{0};
    // What the owner publishes at every connection.
    std::function<void()> atConnection{};
};

std::unique_ptr<MQTT::Link> makeLink(Owner& owner, const std::string& url, int retryMs,
                                     std::function<void(const std::string&, size_t)> givenUp = {})
{
    auto link = std::make_unique<MQTT::Link>(
        "LinkTest",
        MQTT::Link::Hooks{.login = [url] { return MQTT::Link::Login{url, "", ""}; },
                          .topics = [&owner] {
                              std::lock_guard hold(owner.lock);
                              return std::vector<std::string>{owner.base + "/cmd", owner.base + "/call/request/+"};
                          },
                          .connected = [&owner] {
                              ++owner.connected;
                              if (owner.atConnection)
                                  owner.atConnection();
                          },
                          .disconnected = {},
                          .restarting = {},
                          .received = [&owner](const std::string& topic, const std::string& payload, int, bool) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(owner.receiveDelayMs.load()));
                              std::lock_guard hold(owner.lock);
                              owner.received.push_back(topic + " " + payload);
                          },
                          .will = {},
                          .givenUp = std::move(givenUp)},
        retryMs);
    link->setClientId("link-test");
    return link;
}

// A bare Paho subscriber that keeps every payload of its topic in arrival order.
class Collector : public virtual mqtt::callback {
public:
    Collector(const std::string& url, const std::string& topic) : m_client(url, "collector")
    {
        PahoCallbacks::attach(m_client, *this);
        testsupport::settle(m_client.connect(), "the collector's connect", std::chrono::seconds(20));
        testsupport::settle(m_client.subscribe(topic, 2), "the collector's subscription", std::chrono::seconds(20));
    }
    ~Collector() override { testsupport::disconnectQuietly(m_client, std::chrono::seconds(5)); }

    std::vector<std::string> payloads()
    {
        std::lock_guard hold(m_lock);
        return m_payloads;
    }
    size_t count()
    {
        std::lock_guard hold(m_lock);
        return m_payloads.size();
    }

private:
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        std::lock_guard hold(m_lock);
        m_payloads.push_back(msg->get_payload_str());
    }

    mqtt::async_client m_client;
    std::mutex m_lock;
    std::vector<std::string> m_payloads;
};

TEST(MQTTLink, SubscribesAgainAfterEveryConnection)
{
    testsupport::Mosquitto broker;
    Owner owner;
    auto link = makeLink(owner, broker.url(), 300);
    link->start();
    ASSERT_TRUE(link->waitConnected(20000));
    ASSERT_TRUE(testsupport::waitFor([&] { return occurrences(broker.log(), "\tlink/a/cmd (QoS 0)") == 1; }, 20s));

    // The broker goes and comes back: the same topics are asked again.
    broker.stop();
    broker.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 2; }, 30s));
    ASSERT_TRUE(testsupport::waitFor([&] { return occurrences(broker.log(), "\tlink/a/cmd (QoS 0)") == 2; }, 20s))
        << broker.log();
    ASSERT_EQ(broker.publish("link/a/cmd", "{}"), 0);
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard hold(owner.lock);
        return !owner.received.empty();
    }, 20s));

    // A restart (a new base, say) subscribes the topics of now.
    {
        std::lock_guard hold(owner.lock);
        owner.base = "link/b";
    }
    link->restart();
    ASSERT_TRUE(testsupport::waitFor([&] { return occurrences(broker.log(), "\tlink/b/cmd (QoS 0)") == 1; }, 20s));
    EXPECT_EQ(owner.connected, 3);
}

TEST(MQTTLink, RetriesOneAttemptAtATimeAndStopsWithTheStop)
{
    testsupport::Mosquitto broker;
    const std::string url = broker.url();
    broker.stop();
    Owner owner;
    auto link = makeLink(owner, url, 200);
    link->start();
    std::this_thread::sleep_for(1500ms);  // several failed attempts
    broker.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 30s));
    // One retry chain: exactly one connection, even after several failures.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(occurrences(broker.log(), "New client connected"), 1u) << broker.log();
    EXPECT_EQ(owner.connected, 1);

    link->stop(2000);
    broker.stop();
    broker.start();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(occurrences(broker.log(), "New client connected"), 1u) << broker.log();
    EXPECT_FALSE(link->isConnected());
}

// A stop while a retry is reading its login (a slow hook) waits for that
// attempt, which then does not connect: the link stays stopped, and no hook
// runs after the stop.
TEST(MQTTLink, StopDuringASlowLoginLeavesTheLinkStopped)
{
    testsupport::Mosquitto broker;
    const std::string url = broker.url();
    broker.stop();
    std::atomic<int> logins{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> hooksAfterStop{0};
    MQTT::Link link("LinkTest",
                    MQTT::Link::Hooks{.login = [&] {
                                          if (++logins >= 2)
                                              std::this_thread::sleep_for(1500ms);
                                          return MQTT::Link::Login{url, "", ""};
                                      },
                                      .topics = [&] {
                                          hooksAfterStop += stopped ? 1 : 0;
                                          return std::vector<std::string>{"link/a/cmd"};
                                      },
                                      .connected = [&] { hooksAfterStop += stopped ? 1 : 0; },
                                      .disconnected = {},
                                      .restarting = {},
                                      .received = {},
                                      .will = {}},
                    200);
    link.setClientId("link-test");
    link.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return logins >= 2; }, 20s));
    broker.start();  // the retry under way would reach it
    link.stop(0);
    stopped = true;
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(hooksAfterStop, 0);
    EXPECT_EQ(occurrences(broker.log(), "New client connected"), 0u) << broker.log();

    // A start after it connects as usual.
    link.start();
    EXPECT_TRUE(link.waitConnected(20000));
}


// mosquitto takes 20 unacknowledged QoS 1/2 messages from a client and
// acknowledges but drops the rest: the link hands it no more than that.
TEST(MQTTLink, ABurstOfPublicationsArrivesWholeAndInOrder)
{
    testsupport::Mosquitto broker;
    Owner owner;
    auto link = makeLink(owner, broker.url(), 300);
    link->start();
    // Publications are taken once the link has heard of its connection.
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));
    constexpr int kBurst = 1000;
    for (int qos : {1, 2}) {
        SCOPED_TRACE(qos);
        const std::string topic = "burst/" + std::to_string(qos);
        Collector collector(broker.url(), topic);
        for (const std::string& payload : numbered(kBurst))
            ASSERT_TRUE(link->publish(topic, payload, qos, false)) << payload;
        testsupport::waitFor([&] { return collector.count() >= size_t(kBurst); }, 60s);
        std::this_thread::sleep_for(200ms);  // nothing more comes
        EXPECT_EQ(collector.payloads(), numbered(kBurst));
    }
}

// While the broker reads nothing, 20 publications are in flight and the
// queue fills up to its bound; the next one is refused. Every one taken
// arrives once the broker reads again.
TEST(MQTTLink, AFullQueueOfPublicationsIsRefused)
{
    testsupport::Mosquitto broker;
    CutProxy proxy(broker.port());
    Collector collector(broker.url(), "full/#");
    Owner owner;
    auto link = makeLink(owner, proxy.url(), 300);
    link->setQueueLimits(50, 1u << 20);
    link->start();
    // Publications are taken once the link has heard of its connection.
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));
    proxy.hold();
    int taken = 0;
    while (taken < 200 && link->publish("full/a", std::to_string(taken), 1, false))
        ++taken;
    EXPECT_EQ(taken, MQTTClient::DefaultMaxInflight + 50);
    EXPECT_EQ(link->queued(), 50u);

    // The byte bound refuses too: one payload larger than all the room.
    link->setQueueLimits(1000, 4096);
    EXPECT_FALSE(link->publish("full/b", std::string(8192, 'x'), 1, false));

    proxy.release();
    ASSERT_TRUE(testsupport::waitFor([&] { return collector.count() >= size_t(taken); }, 60s));
    EXPECT_EQ(collector.payloads(), numbered(taken));
    EXPECT_EQ(link->queued(), 0u);
}

// A broker whose queue towards a client is full drops every packet for it,
// acknowledgements included (mosquitto 2.0, here with a queue of 5): a link
// that reads a flood of large messages slower than it comes gets none for
// the publications it makes meanwhile, which then hold the broker's whole
// window on an open connection. Once nothing has moved for the deadline the
// connection is made again, and what the broker had not acknowledged goes
// out again on it (at QoS 2 the broker delivers nothing before our PUBREL,
// so without that those would be lost), then what waited. A subscriber sees
// them in order but where a connection ended: a QoS 1 one whose PUBACK was
// dropped, or a QoS 2 one whose PUBCOMP was, may come again there.
TEST(MQTTLink, AcknowledgementsTheBrokerDropsDoNotSilenceTheLink)
{
    for (const int qos : {1, 2}) {
        SCOPED_TRACE("QoS " + std::to_string(qos));
        testsupport::Mosquitto broker(DroppingFlood::brokerOptions());
        Collector collector(broker.url(), "acks/#");
        Owner owner;
        owner.receiveDelayMs = 10;
        auto link = makeLink(owner, broker.url(), 300);
        link->setSettleDeadline(2s);
        // A service starts its link well after making it: the watch must not
        // depend on the link's thread starting late.
        std::this_thread::sleep_for(200ms);
        link->start();
        ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));

        DroppingFlood flood(broker, "link/a/cmd");
        const bool dropped = flood.dropsFor("link-test");
        // Publications made while the broker drops what it sends to the link,
        // until their lost acknowledgements hold the whole window: the queue
        // of those waiting their turn stops moving, for a while stretched by
        // the time factor (a slow machine's acknowledgements come late, not
        // lost, and one of them must not pass for the stall).
        const int total = 300;
        for (int n = 0; dropped && n < total; ++n)
            EXPECT_TRUE(link->publish("acks/a", std::to_string(n), qos, false));
        const bool stalled = dropped && testsupport::waitFor(
                                            [&] {
                                                const size_t before = link->queued();
                                                std::this_thread::sleep_for(testsupport::scaled(1s));
                                                return before > 0 && link->queued() == before;
                                            },
                                            60s);
        flood.end();
        ASSERT_TRUE(dropped) << flood.output();
        ASSERT_TRUE(stalled) << "the publications never stopped moving";

        // Every publication reaches the broker, in order, on this connection
        // or the next; a run of repeats starts only where one ended.
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return firstArrivals(collector.payloads()).size() >= static_cast<size_t>(total); }, 60s))
            << firstArrivals(collector.payloads()).size() << " of " << total << " arrived";
        std::this_thread::sleep_for(200ms);  // nothing more comes
        const std::vector<std::string> arrived = collector.payloads();
        EXPECT_EQ(firstArrivals(arrived), numbered(total)) << joined(arrived);
        size_t runs = arrived.empty() ? 0 : 1;
        for (size_t i = 1; i < arrived.size(); ++i)
            runs += std::stoi(arrived[i]) <= std::stoi(arrived[i - 1]);
        EXPECT_LE(runs, size_t(owner.connected)) << joined(arrived);
        EXPECT_GE(owner.connected, 2) << "the connection was not made again";
        link->stop();
    }
}

// Publications the library held when a connection ended go out again in
// the order they were made, ahead of newer ones, after any number of drops
// with acknowledgements between them; a QoS 2 one counts as delivered only
// at the end of its exchange (PUBCOMP): one the broker acknowledged
// receiving (PUBREC) but whose PUBREL it never got, the connection being
// cut, would never reach a subscriber unless sent again.
TEST(MQTTLink, AfterEveryDropWhatTheBrokerHasNotAcknowledgedGoesOutAgainInOrder)
{
    constexpr int total = 30;
    for (const auto& [name, script] : StandInBroker::dropScripts()) {
        for (const int qos : {1, 2}) {
            SCOPED_TRACE(name + ", QoS " + std::to_string(qos));
            StandInBroker broker(script);
            Owner owner;
            auto link = makeLink(owner, broker.url(), 100);
            link->start();
            ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));
            for (const std::string& payload : numbered(total))
                ASSERT_TRUE(link->publish("again/a", payload, qos, false)) << payload;
            EXPECT_TRUE(testsupport::waitFor([&] { return broker.completed().size() >= size_t(total); }, 30s))
                << broker.completed().size() << " of " << total << " completed";
            std::this_thread::sleep_for(200ms);  // nothing more comes
            EXPECT_EQ(broker.misdeeds(total, qos), "");
            EXPECT_EQ(broker.connections().size(), script.size() + 1);
            link->stop();
        }
    }
}

// The connection is cut between the broker's PUBREC and its PUBCOMP, before
// our PUBREL reached it: the publication arrives on the next connection.
TEST(MQTTLink, AQoS2PublicationWhoseExchangeWasCutArrivesOnTheNextConnection)
{
    StandInBroker broker({{0, 1, 1}});
    Owner owner;
    auto link = makeLink(owner, broker.url(), 100);
    link->start();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));
    ASSERT_TRUE(link->publish("again/a", "cut", 2, false));
    EXPECT_TRUE(testsupport::waitFor([&] { return !broker.delivered().empty(); }, 20s))
        << broker.connections().size() << " connection(s)";
    EXPECT_EQ(broker.delivered(), std::vector<std::string>{"cut"});
    link->stop();
}

namespace {

// What became of 1 MiB published on a new link through a path in front of
// the broker (some 26 s at 40 kB/s, well past the deadline of 10 s).
struct LargeOutcome {
    bool arrivedWhole = false;
    int connections = 0;  // the path accepted
};

LargeOutcome publishLargeThrough(testsupport::Mosquitto& broker, CutProxy& path, int mostConnections)
{
    Collector collector(broker.url(), "large/#");
    Owner owner;
    auto link = makeLink(owner, path.url(), 300);
    EXPECT_EQ(MQTT::Link::DefaultSettleDeadline, 10s);
    link->start();
    if (!testsupport::waitFor([&] { return owner.connected == 1; }, 20s))
        return {};
    std::string payload(1u << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char('a' + i % 26);
    EXPECT_TRUE(link->publish("large/a", payload, 1, false));
    // Arrived, or more connections than allowed: the stall rule loops.
    testsupport::waitFor([&] { return collector.count() >= 1 || path.accepted() > mostConnections; }, 100s);
    link->stop();
    return {collector.count() == 1 && collector.payloads().front() == payload, path.accepted()};
}

} // namespace

// A publication larger than a slow link carries within the deadline keeps
// the connection it started on: its bytes keep moving, so the connection
// works although the broker can acknowledge nothing before the last one.
TEST(MQTTLink, ALargePublicationOnASlowLinkArrivesOnItsFirstConnection)
{
    testsupport::Mosquitto broker;
    CutProxy slowLink(broker.port(), 40000);
    const LargeOutcome outcome = publishLargeThrough(broker, slowLink, 1);
    EXPECT_TRUE(outcome.arrivedWhole);
    EXPECT_EQ(outcome.connections, 1) << "the connection was made again";
}

// A hop that takes the bytes at once and forwards them slowly (a tunnel, a
// relay) shows no progress once it took them: the broker can acknowledge
// nothing before the hop has drained. Each connection made again for the
// same publication gives it twice as long (10 s, 20 s, 40 s for some 26 s of
// forwarding), so it arrives after a bounded number of connections instead
// of being cut and sent again for ever.
TEST(MQTTLink, ALargePublicationThroughABufferingHopArrivesAfterFewConnections)
{
    testsupport::Mosquitto broker;
    CutProxy relay(broker.port(), 40000, CutProxy::Pace::Forwarding);
    const LargeOutcome outcome = publishLargeThrough(broker, relay, 3);
    EXPECT_TRUE(outcome.arrivedWhole) << "not arrived after " << outcome.connections << " connection(s)";
    EXPECT_LE(outcome.connections, 3);
}

// A broker taking no packet past bytes (mosquitto's max_packet_size).
testsupport::Mosquitto::Options limitedTo(int bytes)
{
    testsupport::Mosquitto::Options options;
    options.maxPacketSize = bytes;
    return options;
}

// What a link's givenUp hook was told, "<topic> <bytes>" each.
class Told {
public:
    std::function<void(const std::string&, size_t)> hook()
    {
        return [this](const std::string& topic, size_t bytes) {
            std::lock_guard hold(m_lock);
            m_told.push_back(topic + " " + std::to_string(bytes));
        };
    }
    std::vector<std::string> entries()
    {
        std::lock_guard hold(m_lock);
        return m_told;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_told;
};

// How many of the log lines hold text.
long linesWith(const std::vector<std::string>& lines, const std::string& text)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A broker that takes no packet past its size limit ends the connection of
// a client that sends one (mosquitto: "disconnected due to oversize
// packet"). A reply over the limit, between a retained status before it and
// a new one after it, costs a bounded number of connections: it is given
// up, counted, logged and told with its topic and size, and what was made
// after it arrives, in the order it was made (what the library had not yet
// written when the broker cut the connection goes with that connection's
// library client, never ahead of what is sent again); the broker keeps the
// new status.
TEST(MQTTLink, APublicationTheBrokerWillNotTakeIsGivenUpAndWhatFollowsArrives)
{
    testsupport::Mosquitto broker(limitedTo(65536));
    Collector collector(broker.url(), "big/#");
    Owner owner;
    Told told;
    testsupport::LogCapture capture;
    auto link = makeLink(owner, broker.url(), 300, told.hook());
    link->start();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));
    const std::string large(100 * 1024, 'x');
    ASSERT_TRUE(link->publish("big/status", "s1", 1, true));
    ASSERT_TRUE(link->publish("big/reply", large, 1, false));
    ASSERT_TRUE(link->publish("big/status", "s2", 1, true));
    ASSERT_TRUE(link->publish("big/reply", "r2", 1, false));
    const auto arrivedAll = [&] {
        std::vector<std::string> arrived = firstArrivals(collector.payloads());
        std::sort(arrived.begin(), arrived.end());
        return arrived == std::vector<std::string>{"r2", "s1", "s2"};
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return arrivedAll() && link->unsent() == 0; }, 60s))
        << owner.connected << " connection(s), " << link->unsent() << " unsent";
    std::this_thread::sleep_for(1s);  // nothing more comes
    const std::vector<std::string> arrived = collector.payloads();
    EXPECT_TRUE(arrivedAll()) << joined(arrived);
    EXPECT_EQ(firstArrivals(arrived), (std::vector<std::string>{"s1", "s2", "r2"})) << joined(arrived);
    EXPECT_LE(owner.connected, int(1 + MQTTOutbox::DefaultGiveUpAfter));
    EXPECT_EQ(link->givenUp(), 1u);
    EXPECT_EQ(link->unsent(), 0u);
    EXPECT_EQ(told.entries(), std::vector<std::string>{"big/reply " + std::to_string(9 + large.size())});
    link->stop();
    EXPECT_EQ(broker.subscribe("big/status", 1, 5), "big/status s2\n");
    EXPECT_NE(broker.log().find("oversize packet"), std::string::npos);
    const std::vector<std::string> lines = capture.messages();
    EXPECT_EQ(linesWith(lines, "Publication on 'big/reply' (102409 bytes) given up"), 1) << joined(lines);
}

// A QoS 0 publication has no acknowledgement, but a broker that takes no
// packet past its size limit ends the connection all the same. A retained
// QoS 0 document published at every connection (a service's settings) over
// the limit costs a bounded number of connections: it is given up, told
// and logged with its topic and size, its topic is cleared on the broker
// (an empty retained publication, ahead of what was made after it), and
// the connection then stays and carries what is published on it.
TEST(MQTTLink, AQoS0PublicationTheBrokerWillNotTakeIsGivenUpAndTheConnectionStays)
{
    testsupport::Mosquitto broker(limitedTo(4096));
    Collector collector(broker.url(), "big/#");
    Owner owner;
    Told told;
    testsupport::LogCapture capture;
    const std::string large(5000, 'x');
    MQTT::Link* running = nullptr;
    owner.atConnection = [&] { running->publish("big/config", large, 0, true); };
    auto link = makeLink(owner, broker.url(), 300, told.hook());
    running = link.get();
    link->start();
    // Told once a connection is up again (it may have ended meanwhile).
    ASSERT_TRUE(testsupport::waitFor([&] { return !told.entries().empty(); }, 60s))
        << owner.connected << " connection(s)";
    ASSERT_TRUE(testsupport::waitFor([&] { return link->publish("big/answer", "a1", 0, false); }, 20s));
    EXPECT_TRUE(testsupport::waitFor([&] { return collector.count() >= 2; }, 20s));
    const int connections = owner.connected;
    std::this_thread::sleep_for(2s);  // the connection stays
    EXPECT_EQ(owner.connected, connections);
    EXPECT_LE(connections, int(1 + MQTTOutbox::DefaultGiveUpAfter));
    EXPECT_EQ(collector.payloads(), (std::vector<std::string>{"", "a1"}));
    EXPECT_EQ(link->givenUp(), 1u);
    EXPECT_EQ(told.entries(), std::vector<std::string>{"big/config " + std::to_string(10 + large.size())});
    const std::vector<std::string> lines = capture.messages();
    EXPECT_EQ(linesWith(lines, "Publication on 'big/config' (5010 bytes) given up"), 1) << joined(lines);
    link->stop();
}

// A link that publishes a retained status at every connection (none when
// empty), with the will "false" on its topic, to the broker at the address
// it is given.
struct StatusLink {
    static constexpr const char* topic = "big/status";
    std::mutex lock;
    std::string url;
    std::atomic<int> connected{0};
    MQTT::Link link;

    StatusLink(std::string address, std::string status)
        : url(std::move(address)),
          link("LinkTest",
               {.login = [this] {
                    std::lock_guard hold(lock);
                    return MQTT::Link::Login{url, "", ""};
                },
                .topics = {},
                .connected = [this, status] {
                    ++connected;
                    if (!status.empty())
                        link.publish(topic, status, 1, true);
                },
                .disconnected = {},
                .restarting = {},
                .received = {},
                .will = [] { return MQTT::Link::Will{topic, R"({"service": false})", 1, true}; }},
               300)
    {
        link.setClientId("link-state");
    }
    ~StatusLink() { link.stop(); }
    void moveTo(const std::string& address)
    {
        {
            std::lock_guard hold(lock);
            url = address;
        }
        link.restart();
    }
};

// A retained state given up is not lost for good. The status, published at
// every connection, is given up on a path that does not carry it: a broker
// that takes no packet past its size limit (the status is larger), or a
// relay that ends four connections in a row while the status is in flight
// (the broker publishes the will, "false", each time). Once the link is on
// a path that carries it the broker keeps the status: at once on another
// broker, and on the same one (its limit raised, the relay mended) once
// the wait of the outbox's memory is over.
TEST(MQTTLink, ARetainedStateGivenUpIsOnTheBrokerOnceAPathCarriesIt)
{
    const std::string padded = R"({"service": true, "pad": ")" + std::string(5000, 'p') + R"("})";
    const struct {
        const char* name;
        bool relay;  // else the broker's size limit
        bool move;   // to another broker; else the same path, mended
        std::chrono::milliseconds wait;
    } cases[] = {
        {"past the size limit, another broker", false, true, 1h},
        {"past the size limit, the same broker", false, false, 3s},
        {"through a failing relay, another broker", true, true, 1h},
        {"through a failing relay, the same broker", true, false, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OfferAgainAfter wait(c.wait);
        auto first = std::make_unique<testsupport::Mosquitto>(c.relay ? testsupport::Mosquitto::Options{}
                                                                        : limitedTo(4096));
        std::unique_ptr<CutProxy> relay;
        if (c.relay) {
            relay = std::make_unique<CutProxy>(first->port());
            relay->endAtPublish(int(MQTTOutbox::DefaultGiveUpAfter));
        }
        const std::string status = c.relay ? R"({"service": true})" : padded;
        StatusLink owner(c.relay ? relay->url() : first->url(), status);
        owner.link.start();
        ASSERT_TRUE(testsupport::waitFor([&] { return owner.link.givenUp() == 1; }, 60s)) << owner.connected;
        std::unique_ptr<testsupport::Mosquitto> second;
        if (c.move) {
            second = std::make_unique<testsupport::Mosquitto>();
            owner.moveTo(second->url());
        } else if (!c.relay) {
            const uint16_t port = first->port();
            first.reset();
            testsupport::Mosquitto::Options open;
            open.firstPort = port;
            second = std::make_unique<testsupport::Mosquitto>(open);
            ASSERT_EQ(second->port(), port);
        }
        const testsupport::Mosquitto& working = second ? *second : *first;
        const auto kept = [&] { return working.subscribe(StatusLink::topic, 1, 1) == "big/status " + status + "\n"; };
        EXPECT_TRUE(testsupport::waitFor(kept, 30s)) << owner.connected << " connection(s)";
    }
}

// A path that never carries a retained state (a relay that ends every
// connection while it is in flight) costs one connection each time the
// wait of the outbox's memory is over, not one at every retry: the state
// goes again alone and is given up again after that one connection.
TEST(MQTTLink, ARetainedStateAPathNeverCarriesCostsOneConnectionPerWait)
{
    // Some times as long as a connection's turn through the relay.
    constexpr auto wait = 4s;
    const OfferAgainAfter offerAgainAfter(wait);
    testsupport::Mosquitto broker;
    CutProxy relay(broker.port());
    relay.endAtPublish(-1);
    StatusLink owner(relay.url(), R"({"service": true})");
    owner.link.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.link.givenUp() == 1; }, 60s)) << owner.connected;
    // Offered again once the wait is over, and given up again.
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.link.givenUp() == 2; }, 60s));
    const int connections = owner.connected;
    const auto since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2 * wait);
    const auto waits = (std::chrono::steady_clock::now() - since) / wait;
    EXPECT_LE(owner.connected - connections, waits + 1) << "connections in " << waits << " waits";
}

// The retained state of a topic on a broker (empty: none), read by a
// subscriber of its own.
std::string retainedOn(const testsupport::Mosquitto& broker, const std::string& topic)
{
    const std::string line = broker.subscribe(topic, 1, 1);
    const std::string prefix = topic + " ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size(), line.size() - prefix.size() - 1) : "";
}

// A link publishing nothing at connection, through a relay in front of a
// broker that ends the first four connections at their first publication.
struct RelayedLink {
    testsupport::Mosquitto broker;
    CutProxy relay{broker.port()};
    StatusLink owner{relay.url(), ""};

    RelayedLink()
    {
        relay.endAtPublish(int(MQTTOutbox::DefaultGiveUpAfter));
        owner.link.start();
    }
    bool connected() { return testsupport::waitFor([&] { return owner.connected == 1; }, 20s); }
};

// States of one topic made in a row on a path that ends four connections in
// a row at the first publication (a relay): the first is given up. A newer
// state made while it was the suspect (it waited behind) goes, and the one
// given up never goes over it: neither on the same broker once the wait of
// the outbox's memory is over, nor at once on another broker. In "on",
// "off", "on" the last "on" is the newest state, not a copy of the one
// given up: the broker keeps it.
TEST(MQTTLink, AGivenUpStateNeverGoesOverANewerOne)
{
    constexpr auto wait = 3s;
    const struct {
        const char* name;
        std::vector<std::string> made;
        bool move;            // to another broker once the newest is on the first
        std::string kept;     // by the first broker in the end
        bool waitOver;        // the wait of the memory passes, else an hour
    } cases[] = {
        {"a newer state, the same broker after the wait", {"x", "y"}, false, "y", true},
        {"a newer state, another broker at once", {"x", "y"}, true, "y", false},
        {"on, off, on", {"on", "off", "on"}, false, "on", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OfferAgainAfter offerAgainAfter(c.waitOver ? std::chrono::milliseconds(wait) : 1h);
        RelayedLink path;
        StatusLink& owner = path.owner;
        const testsupport::Mosquitto& first = path.broker;
        ASSERT_TRUE(path.connected());
        for (const std::string& state : c.made)
            ASSERT_TRUE(owner.link.publish(StatusLink::topic, state, 1, true)) << state;
        ASSERT_TRUE(testsupport::waitFor([&] { return owner.link.givenUp() == 1 && owner.link.unsent() == 0; }, 60s))
            << owner.connected << " connection(s), " << owner.link.unsent() << " unsent";
        EXPECT_TRUE(testsupport::waitFor([&] { return retainedOn(first, StatusLink::topic) == c.kept; }, 20s))
            << retainedOn(first, StatusLink::topic);
        if (c.move) {
            testsupport::Mosquitto second;
            const int connections = owner.connected;
            owner.moveTo(second.url());
            ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected > connections; }, 20s));
            // Behind anything offered again at the connection.
            ASSERT_TRUE(owner.link.publish("big/marker", "m", 1, true));
            ASSERT_TRUE(testsupport::waitFor([&] { return retainedOn(second, "big/marker") == "m"; }, 20s));
            EXPECT_EQ(retainedOn(second, StatusLink::topic), "");
            continue;
        }
        if (!c.waitOver)
            continue;
        std::this_thread::sleep_for(wait + testsupport::scaled(2s));  // the link looks every second
        EXPECT_EQ(retainedOn(first, StatusLink::topic), c.kept);
        EXPECT_EQ(owner.link.givenUp(), 1u);
    }
}

// One publication given up past the memory's 4 MiB is not remembered, and
// makes it forget nothing: a status given up before still goes at once on
// another broker. The relay ends four connections at their first
// publication for each.
TEST(MQTTLink, AGiveUpPastTheMemoryForgetsNoOtherState)
{
    const OfferAgainAfter offerAgainAfter(1h);
    RelayedLink path;
    StatusLink& owner = path.owner;
    CutProxy& relay = path.relay;
    ASSERT_TRUE(path.connected());
    const std::string status = R"({"service": true})";
    ASSERT_TRUE(owner.link.publish(StatusLink::topic, status, 1, true));
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.link.givenUp() == 1 && owner.link.unsent() == 0; }, 60s));
    // A new connection, the next four ended at their first publication.
    const int connections = owner.connected;
    relay.endAtPublish(int(MQTTOutbox::DefaultGiveUpAfter));
    relay.cut();
    relay.restore();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected > connections; }, 20s));
    ASSERT_TRUE(owner.link.publish("big/large", std::string((4u << 20) + 1, 'x'), 1, true));
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.link.givenUp() == 2; }, 60s))
        << owner.connected << " connection(s)";
    testsupport::Mosquitto second;
    owner.moveTo(second.url());
    EXPECT_TRUE(testsupport::waitFor([&] { return retainedOn(second, StatusLink::topic) == status; }, 30s))
        << owner.connected << " connection(s)";
}

// A retained configuration the broker will not take (past its packet size
// limit) is given up: the broker is not left holding the older one as if it
// were in force. The topic is cleared there (an empty retained
// publication).
TEST(MQTTLink, ARetainedStateGivenUpLeavesNoOlderOneOnTheBroker)
{
    const OfferAgainAfter offerAgainAfter(1h);
    testsupport::Mosquitto broker(limitedTo(4096));
    StatusLink owner(broker.url(), "");
    owner.link.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.connected == 1; }, 20s));
    ASSERT_TRUE(owner.link.publish("big/config", R"({"mode": "auto"})", 1, true));
    ASSERT_TRUE(testsupport::waitFor([&] { return retainedOn(broker, "big/config") == R"({"mode": "auto"})"; }, 20s));
    ASSERT_TRUE(owner.link.publish("big/config", R"({"pad": ")" + std::string(5000, 'p') + R"("})", 1, true));
    ASSERT_TRUE(testsupport::waitFor([&] { return owner.link.givenUp() == 1 && owner.link.unsent() == 0; }, 60s))
        << owner.connected << " connection(s)";
    EXPECT_TRUE(testsupport::waitFor([&] { return retainedOn(broker, "big/config").empty(); }, 20s))
        << retainedOn(broker, "big/config");
}

// The library may find its connection gone before its callback tells the
// link, and refuse a publication meanwhile (a reply, say, which would then
// be dropped for good). Its owner takes the outbox down from the hand-over:
// that publication, and the ones the library held unacknowledged, wait in
// order for the next connection, and those offered meanwhile wait behind.
// Only the one the library held lost the connection and goes first, alone;
// the one it refused never reached the broker, so once the first is
// acknowledged it goes out with the one after it, under the plain stall
// deadline.
TEST(MQTTOutbox, APublicationRefusedForAConnectionGoneWaitsForTheNextOne)
{
    for (const int refusedQos : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "refused at QoS " << refusedQos);
        Wire wire;
        std::vector<std::string>& sent = wire.sent;
        bool gone = false;
        MQTTOutbox* self = nullptr;
        MQTTOutbox outbox([&, send = wire.send()](const MQTTOutbox::Item& item, int& messageId) {
            if (gone) {
                self->down();
                return false;
            }
            return send(item, messageId);
        });
        self = &outbox;
        outbox.up();
        using Result = MQTTOutbox::Result;
        EXPECT_EQ(outbox.publish({0, "t", "a", 1, false}), Result::Taken);
        gone = true;
        EXPECT_EQ(outbox.publish({0, "t", "b", refusedQos, false}), Result::Taken);
        EXPECT_EQ(outbox.publish({0, "t", "c", 2, false}), Result::Taken);
        EXPECT_EQ(outbox.queued(), 3u);
        gone = false;
        wire.unsettled.clear();  // the first connection's
        outbox.up();
        EXPECT_EQ(sent, (std::vector<std::string>{"a", "a"}));
        EXPECT_EQ(outbox.stallDeadline(10s), 20s);
        ASSERT_FALSE(wire.unsettled.empty());
        EXPECT_TRUE(outbox.settle(wire.unsettled.front().first));
        wire.unsettled.pop_front();
        outbox.pump();
        EXPECT_EQ(sent, (std::vector<std::string>{"a", "a", "b", "c"}));
        EXPECT_EQ(outbox.stallDeadline(10s), 10s);
        wire.acknowledgeAll(outbox);
        EXPECT_EQ(sent, (std::vector<std::string>{"a", "a", "b", "c"}));
    }
}

// The broker may end a connection while the publication it ended it for is
// still being handed to the library: the library's thread then tells of the
// end before the hand-over returns. That connection counts against the
// publication like any other, so it is given up after the same number of
// connections whatever the threads' timing. One the library refused on the
// sending thread, having found the connection gone, was never written and
// counts nothing.
TEST(MQTTOutbox, AConnectionEndedWhileItsCulpritIsHandedOverCountsAgainstIt)
{
    const struct {
        const char* name;
        bool written;  // else refused on the sending thread
        std::size_t givenUp;
        std::vector<std::string> sent;  // once the connections end no more
    } cases[] = {
        {"ended on the library's thread", true, 1, {"after"}},
        {"refused on the sending thread", false, 0, {"big", "after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        bool cutting = true;  // the broker ends every connection at "big"
        MQTTOutbox* self = nullptr;
        MQTTOutbox outbox([&, send = wire.send()](const MQTTOutbox::Item& item, int& messageId) {
            if (!cutting || item.payload != "big")
                return send(item, messageId);
            if (!c.written) {
                self->down();
                return false;
            }
            std::thread([&] { self->down(); }).join();
            return true;
        });
        self = &outbox;
        outbox.up();
        ASSERT_EQ(outbox.publish({0, "t/big", "big", 1, false}), MQTTOutbox::Result::Taken);
        ASSERT_EQ(outbox.publish({0, "t/after", "after", 1, false}), MQTTOutbox::Result::Taken);
        for (unsigned connection = 1; connection < MQTTOutbox::DefaultGiveUpAfter; ++connection)
            outbox.up();
        EXPECT_EQ(outbox.givenUp(), c.givenUp);
        cutting = false;
        outbox.up();
        wire.acknowledgeAll(outbox);
        EXPECT_EQ(wire.sent, c.sent);
        EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
    }
}

// The stall deadline of a connection doubles for each earlier one that
// ended with a publication it holds unacknowledged, up to a bound; a
// publication that never lost a connection gets the plain deadline, also
// behind one that did once that one was acknowledged.
TEST(MQTTOutbox, TheStallDeadlineGrowsForPublicationsThatLostConnections)
{
    std::vector<std::string> sent;
    uint64_t lastSeq = 0;
    MQTTOutbox outbox([&](const MQTTOutbox::Item& item, int& messageId) {
        sent.push_back(item.payload);
        lastSeq = item.seq;
        messageId = int(sent.size());
        return true;
    });
    outbox.setGiveUpAfter(100);  // not given up here
    outbox.up();
    ASSERT_EQ(outbox.publish({0, "t", "slow", 1, false}), MQTTOutbox::Result::Taken);
    std::vector<long long> deadlines;
    for (int connection = 0; connection < 8; ++connection) {
        deadlines.push_back(outbox.stallDeadline(10s).count());
        outbox.down();
        outbox.up();
    }
    EXPECT_EQ(deadlines, (std::vector<long long>{10000, 20000, 40000, 80000, 160000, 320000, 320000, 320000}));
    EXPECT_EQ(sent, std::vector<std::string>(9, "slow"));

    const uint64_t slow = lastSeq;
    ASSERT_EQ(outbox.publish({0, "t", "next", 1, false}), MQTTOutbox::Result::Taken);
    EXPECT_EQ(outbox.stallDeadline(10s), 320s);
    EXPECT_TRUE(outbox.settle(slow));
    outbox.pump();
    EXPECT_EQ(sent.back(), "next");
    EXPECT_EQ(outbox.stallDeadline(10s), 10s);
}

// The outbox alone, with a window of two: each connection acknowledges the
// first few of what it carried (QoS 2: the rest only received, PUBREC
// without PUBCOMP) and ends. Every connection carries what goes again in
// the order it was made, ahead of newer ones, and each publication is
// completed once, in that order.
TEST(MQTTOutbox, WhatGoesAgainKeepsTheOrderItWasMadeInAfterEveryDrop)
{
    const struct {
        int made;
        std::vector<int> acknowledged;  // on each connection but the last, which takes all
    } cases[] = {
        {3, {0, 1, 0}},
        {5, {1, 0, 2, 1}},
        {6, {0, 2, 1, 1}},
    };
    for (const auto& c : cases) {
        for (const int qos : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << c.made << " made, acknowledged " << ::testing::PrintToString(c.acknowledged)
                                              << ", QoS " << qos);
            struct Carried {
                std::string payload;
                uint64_t seq;
                int messageId;
            };
            std::vector<std::vector<Carried>> carried;  // by connection
            int lastId = 0;
            MQTTOutbox outbox([&](const MQTTOutbox::Item& item, int& messageId) {
                messageId = ++lastId;
                carried.back().push_back({item.payload, item.seq, messageId});
                return true;
            });
            outbox.setMaxInflight(2);
            std::vector<std::string> completed;
            // Acknowledges the connection's first `count` publications, each
            // freeing a slot for the next; QoS 2: the broker received the rest.
            const auto acknowledge = [&](std::size_t count) {
                for (std::size_t n = 0; n < carried.back().size(); ++n) {
                    const Carried item = carried.back()[n];
                    if (n >= count) {
                        if (qos == 2)
                            outbox.received(item.messageId);
                        continue;
                    }
                    if (outbox.settle(item.seq))
                        completed.push_back(item.payload);
                    outbox.pump();
                }
            };
            carried.emplace_back();
            outbox.up();
            for (const std::string& payload : numbered(c.made))
                ASSERT_EQ(outbox.publish({0, "t", payload, qos, false}), MQTTOutbox::Result::Taken);
            for (const int count : c.acknowledged) {
                acknowledge(std::size_t(count));
                outbox.down();
                carried.emplace_back();
                outbox.up();
            }
            acknowledge(std::size_t(c.made));
            EXPECT_EQ(completed, numbered(c.made));
            for (std::size_t n = 0; n < carried.size(); ++n) {
                std::vector<int> order;
                for (const Carried& item : carried[n])
                    order.push_back(std::stoi(item.payload));
                EXPECT_TRUE(std::adjacent_find(order.begin(), order.end(), std::greater_equal<int>()) == order.end())
                    << "connection " << n + 1 << ": " << ::testing::PrintToString(order);
            }
        }
    }
}

// Replies carry the broker their request came in on. When a connection
// comes up on a known broker, those waiting for another one (queued while
// down, or put back unacknowledged when the last connection ended) are
// dropped before anything goes out, and counted; the rest keep their order
// (those that lost the connection one at a time). A QoS 0 one written on
// the last connection may have arrived: it is dropped too, but no loss to
// count.
// While it is up, one for another broker is not taken. A connection whose
// broker is not known drops nothing.
TEST(MQTTOutbox, ItemsForAnotherBrokerAreDroppedWhenTheConnectionComesUp)
{
    using Result = MQTTOutbox::Result;
    using Payloads = std::vector<std::string>;
    const struct {
        const char* broker;  // of the new connection
        std::size_t dropped;
        Payloads sent;  // on it, in order
        Result forA, forB;  // a publication for each, made once it is up
    } cases[] = {
        {"B", 3, {"u1", "q0", "b1", "u2"}, Result::Elsewhere, Result::Taken},
        {"A", 1, {"a1", "u1", "q0", "a2", "w0", "a3", "u2"}, Result::Taken, Result::Elsewhere},
        {"", 0, {"a1", "u1", "q0", "a2", "w0", "b1", "a3", "u2"}, Result::Taken, Result::Taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("up on '") + c.broker + "'");
        Wire wire;
        Payloads& sent = wire.sent;
        MQTTOutbox outbox(wire.send());
        ASSERT_EQ(outbox.up("A"), 0u);
        // Handed over on A and never acknowledged: they come back, the QoS 0
        // one too (nothing showed that the broker took it).
        for (const MQTTOutbox::Item& item : {MQTTOutbox::Item{0, "t", "a1", 1, false, "A"},
                                             MQTTOutbox::Item{0, "t", "u1", 1, false, ""},
                                             MQTTOutbox::Item{0, "t", "q0", 0, false, ""},
                                             MQTTOutbox::Item{0, "t", "a2", 2, false, "A"},
                                             MQTTOutbox::Item{0, "t", "w0", 0, false, "A"}})
            ASSERT_EQ(outbox.publish(item), Result::Taken);
        ASSERT_EQ(wire.unsettled.back().second, "w0");
        ASSERT_TRUE(outbox.settle(wire.unsettled.back().first));  // written
        ASSERT_EQ(outbox.down().again, 5u);
        // Made while down: they wait behind.
        for (const MQTTOutbox::Item& item : {MQTTOutbox::Item{0, "t", "b1", 1, false, "B"},
                                             MQTTOutbox::Item{0, "t", "a3", 0, false, "A"},
                                             MQTTOutbox::Item{0, "t", "u2", 0, false, ""}})
            ASSERT_EQ(outbox.publish(item), Result::Taken);
        ASSERT_EQ(outbox.queued(), 8u);

        sent.clear();
        wire.unsettled.clear();
        EXPECT_EQ(outbox.up(c.broker), c.dropped);
        wire.acknowledgeAll(outbox);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(outbox.queued(), 0u);
        EXPECT_EQ(outbox.publish({0, "t", "late a", 1, false, "A"}), c.forA);
        EXPECT_EQ(outbox.publish({0, "t", "late b", 1, false, "B"}), c.forB);
        EXPECT_EQ(outbox.publish({0, "t", "late", 1, false, ""}), Result::Taken);
    }
}

// A broker ends a connection when a publication it will not take arrives
// (mosquitto's max_packet_size), and a restart ends one with whatever is in
// flight. What lost a connection goes alone, so the one the broker refuses
// is told from those merely in flight with it: it is given up after four
// connections ended with it, counted and reported once, and what was made
// after it goes out in order; publications in flight through two restarts
// arrive.
TEST(MQTTOutbox, APublicationNoConnectionCarriesIsGivenUpAndWhatFollowsGoesOut)
{
    using Payloads = std::vector<std::string>;
    const struct {
        const char* name;
        Payloads made;  // QoS 1, on topic "t/" + payload
        std::string refused;
        int restarts;  // the first connections end at once
        Payloads delivered;
        Payloads givenUp;
        int connections;
    } cases[] = {
        {"one refused among others", {"s1", "big", "r1", "r2", "s2"}, "big", 0, {"s1", "r1", "r2", "s2"}, {"big"}, 5},
        {"two restarts", {"a", "b", "c"}, "", 2, {"a", "b", "c"}, {}, 3},
        {"one refused after two restarts", {"a", "big", "b"}, "big", 2, {"a", "b"}, {"big"}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        MQTTOutbox outbox(wire.send());
        outbox.up();
        int connections = 1;
        for (const std::string& payload : c.made)
            ASSERT_EQ(outbox.publish({0, "t/" + payload, payload, 1, false}), MQTTOutbox::Result::Taken);
        Payloads delivered, givenUp, reported;
        while (connections < 20) {
            // The broker takes the publications in turn.
            bool ends = connections <= c.restarts;
            while (!ends && !wire.unsettled.empty()) {
                const auto [seq, payload] = wire.unsettled.front();
                if (payload == c.refused) {
                    ends = true;
                    break;
                }
                wire.unsettled.pop_front();
                ASSERT_TRUE(outbox.settle(seq));
                delivered.push_back(payload);
                outbox.pump();
            }
            if (!ends)
                break;
            wire.unsettled.clear();
            for (const MQTTOutbox::GivenUp& lost : outbox.down().givenUp) {
                givenUp.push_back(lost.topic);
                EXPECT_EQ(lost.bytes, lost.topic.size() * 2 - 2);
                EXPECT_EQ(lost.connections, MQTTOutbox::DefaultGiveUpAfter);
            }
            outbox.up();
            ++connections;
            for (const MQTTOutbox::GivenUp& lost : outbox.takeGivenUp())
                reported.push_back(lost.topic);
        }
        const auto topics = [](Payloads payloads) {
            for (std::string& payload : payloads)
                payload = "t/" + payload;
            return payloads;
        };
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(givenUp, topics(c.givenUp));
        EXPECT_EQ(reported, topics(c.givenUp));
        EXPECT_EQ(outbox.givenUp(), c.givenUp.size());
        EXPECT_EQ(connections, c.connections);
        EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
    }
}

// A retained state given up (a configuration the broker will not take,
// published again at every connection) is not sent again in that form: its
// copies waiting are dropped with it, and the same publication later is
// refused as Repeated, until the topic is published with another payload.
TEST(MQTTOutbox, ARetainedPublicationGivenUpGoesAgainOnlyOnceItChanges)
{
    using Result = MQTTOutbox::Result;
    Wire wire;
    MQTTOutbox outbox(wire.send());
    const MQTTOutbox::Item large{0, "svc/config", std::string(100, 'x'), 2, true};
    outbox.up();
    ASSERT_EQ(outbox.publish(large), Result::Taken);
    MQTTOutbox::Ended ended;
    for (unsigned connection = 1; connection <= MQTTOutbox::DefaultGiveUpAfter; ++connection) {
        ended = outbox.down();  // the broker ends it at the large one
        outbox.up();
        if (ended.givenUp.empty()) {
            ASSERT_EQ(outbox.publish(large), Result::Taken);  // at each connection; it waits behind
        }
    }
    ASSERT_EQ(ended.givenUp.size(), 1u);
    EXPECT_EQ(ended.givenUp[0].topic, "svc/config");
    EXPECT_TRUE(ended.givenUp[0].retained);
    EXPECT_EQ(ended.givenUp[0].copies, MQTTOutbox::DefaultGiveUpAfter - 1);
    EXPECT_TRUE(ended.givenUp[0].cleared);
    EXPECT_EQ(outbox.inFlight(), 1u);
    EXPECT_EQ(wire.sent.back(), "") << "the older state on the broker is cleared";
    wire.acknowledgeAll(outbox);
    EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);

    EXPECT_EQ(outbox.publish(large), Result::Repeated);
    EXPECT_EQ(outbox.repeated(), 1u);
    EXPECT_EQ(outbox.publish({0, "svc/status", "{}", 1, true}), Result::Taken);
    MQTTOutbox::Item small = large;
    small.payload = "{}";
    EXPECT_EQ(outbox.publish(small), Result::Taken);
    wire.acknowledgeAll(outbox);
    EXPECT_EQ(outbox.publish(large), Result::Taken);  // a change again
    EXPECT_EQ(wire.sent.back(), large.payload);
    EXPECT_EQ(outbox.givenUp(), 1u);
}

// A QoS 0 publication has no acknowledgement of its own: once written it
// is unconfirmed until the broker answers one handed over after it. One
// still unconfirmed when its connection ends may be what the broker ended it
// for (a packet past its size limit): it goes again on the next one, at QoS
// 1 so that its acknowledgement shows it arrived; one confirmed, or written
// before an orderly end, does not.
TEST(MQTTOutbox, AQoS0PublicationUnconfirmedWhenItsConnectionEndsGoesAgainAtQoS1)
{
    const struct {
        const char* name;
        std::vector<std::string> acknowledged;  // of "before" (QoS 1), "answer" (QoS 0, written), "after" (QoS 1)
        bool orderly;
        std::vector<std::string> again;  // payload and QoS, on the next connection
    } cases[] = {
        {"nothing acknowledged", {}, false, {"before 1", "answer 1", "after 1"}},
        {"only one made before it acknowledged", {"before"}, false, {"answer 1", "after 1"}},
        {"one made after it acknowledged", {"before", "after"}, false, {}},
        {"an orderly end", {"before"}, true, {"after 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        std::vector<std::string> handed;
        MQTTOutbox outbox([&, send = wire.send()](const MQTTOutbox::Item& item, int& messageId) {
            handed.push_back(item.payload + " " + std::to_string(item.qos));
            return send(item, messageId);
        });
        outbox.up();
        std::map<std::string, uint64_t> seqs;
        for (const auto& [payload, qos] : {std::pair{"before", 1}, {"answer", 0}, {"after", 1}}) {
            uint64_t seq = 0;
            ASSERT_EQ(outbox.publish({0, "t", payload, qos, false}, nullptr, &seq), MQTTOutbox::Result::Taken);
            seqs[payload] = seq;
        }
        EXPECT_TRUE(outbox.settle(seqs["answer"]));  // written
        for (const std::string& payload : c.acknowledged)
            EXPECT_TRUE(outbox.settle(seqs[payload]));
        if (c.orderly)
            outbox.confirmWritten();
        outbox.down();
        handed.clear();
        wire.unsettled.clear();
        outbox.up();
        wire.acknowledgeAll(outbox);
        EXPECT_EQ(handed, c.again);
        EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
        EXPECT_EQ(outbox.givenUp(), 0u);
    }
}

// A retained publication given up is remembered: the same one again is
// refused as Repeated while the memory lasts. The broker's retained state
// of the topic is cleared on the same broker (the empty publication first),
// and the state goes again at once when a connection comes up on another
// broker, and on the same broker once its wait is over; another payload
// for the topic that the queue takes ends the memory (nothing older goes
// over it), one the queue refuses leaves it.
TEST(MQTTOutbox, ARetainedPublicationGivenUpIsOfferedAgainOnAnotherBrokerOrAfterItsWait)
{
    using Result = MQTTOutbox::Result;
    using Payloads = std::vector<std::string>;
    const MQTTOutbox::Item status{0, "svc/status", "true", 1, true};
    MQTTOutbox::Item other = status;
    other.payload = "false";
    MQTTOutbox::Item huge = status;
    huge.payload = std::string(200, 'x');
    const struct {
        const char* name;
        std::string upOn;  // the broker of the next connection; given up on "A"
        bool waitOver;     // its wait passes on that connection (offerAgain)
        std::vector<std::pair<MQTTOutbox::Item, Result>> published;  // on it before the wait, with their results
        std::size_t queueMessages;  // the queue's bounds meanwhile
        std::size_t queueBytes;
        Payloads sent;  // on that connection, in order
    } cases[] = {
        {"another broker", "B", false, {{status, Result::Taken}}, 10, 1000, {"true", "true"}},
        {"the same broker, within the wait", "A", false, {{status, Result::Repeated}}, 10, 1000, {""}},
        {"the same broker, the wait over", "A", true, {{status, Result::Repeated}}, 10, 1000, {"", "true"}},
        {"another payload taken", "A", true, {{other, Result::Taken}, {status, Result::Taken}}, 10, 1000,
         {"", "false", "true"}},
        {"another payload too large", "A", false, {{huge, Result::TooLarge}, {status, Result::Repeated}}, 10, 100,
         {""}},
        {"another payload with the queue full", "A", false, {{other, Result::Full}, {status, Result::Repeated}}, 0,
         1000, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        MQTTOutbox outbox(wire.send());
        outbox.setOfferAgainAfter(1h);
        outbox.up("A");
        ASSERT_EQ(outbox.publish(status), Result::Taken);
        std::size_t givenUp = 0;
        for (unsigned connection = 1; connection <= MQTTOutbox::DefaultGiveUpAfter; ++connection) {
            givenUp += outbox.down().givenUp.size();  // the broker ends each at it
            wire.unsettled.clear();
            if (connection < MQTTOutbox::DefaultGiveUpAfter)
                outbox.up("A");
        }
        ASSERT_EQ(givenUp, 1u);
        wire.sent.clear();

        outbox.up(c.upOn);
        outbox.setQueueLimits(c.queueMessages, c.queueBytes);
        for (const auto& [item, result] : c.published)
            EXPECT_EQ(outbox.publish(item), result) << item.payload;
        outbox.setQueueLimits(MQTTOutbox::DefaultQueueMessages, MQTTOutbox::DefaultQueueBytes);
        wire.acknowledgeAll(outbox);
        EXPECT_EQ(outbox.offerAgain(), 0u);  // not yet
        if (c.waitOver) {
            outbox.setOfferAgainAfter(0ms);
            outbox.offerAgain();
        }
        wire.acknowledgeAll(outbox);
        EXPECT_EQ(wire.sent, c.sent);
        EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
    }
}

// A publication that is not retained (a configuration published at QoS 0
// at every connection, an answer), given up, is remembered too: made anew
// at the next connections it is refused as Repeated, so it does not cost
// another round of connections each time. It is never sent late by itself:
// the same one made anew once due (on another broker, or its wait over)
// goes with one connection left; another payload on the topic ends the
// memory and goes in order.
TEST(MQTTOutbox, APublicationNotRetainedGivenUpIsRefusedWhenMadeAnewUntilItIsDue)
{
    using Result = MQTTOutbox::Result;
    using Payloads = std::vector<std::string>;
    const MQTTOutbox::Item config{0, "svc/config", std::string(100, 'x'), 0, false};
    MQTTOutbox::Item other = config;
    other.payload = "{}";
    const struct {
        const char* name;
        std::string upOn;  // the broker of the next connection; given up on "A"
        bool waitOver;
        std::vector<std::pair<MQTTOutbox::Item, Result>> published;  // on it, with their results
        Payloads sent;        // on that connection, in order ("config" for the large one)
        unsigned connections;  // until the broker's refusals give it up again (0: not sent)
    } cases[] = {
        {"the same broker, within the wait", "A", false, {{config, Result::Repeated}}, {}, 0},
        {"the same broker, the wait over, not made anew", "A", true, {}, {}, 0},
        {"the same broker, the wait over, made anew", "A", true, {{config, Result::Taken}}, {"config"}, 1},
        {"another broker, made anew", "B", false, {{config, Result::Taken}}, {"config"}, 1},
        {"another payload, then the same again", "A", false, {{other, Result::Taken}, {config, Result::Taken}},
         {"{}", "config"}, MQTTOutbox::DefaultGiveUpAfter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        MQTTOutbox outbox(wire.send());
        // The broker takes all but the large one, and ends the connection at it.
        const auto takeAllButConfig = [&] {
            while (!wire.unsettled.empty() && wire.unsettled.front().second != config.payload) {
                outbox.settle(wire.unsettled.front().first);
                wire.unsettled.pop_front();
                outbox.pump();
            }
        };
        outbox.setOfferAgainAfter(1h);
        outbox.up("A");
        std::size_t givenUp = 0;
        for (unsigned connection = 1; givenUp == 0 && connection <= MQTTOutbox::DefaultGiveUpAfter; ++connection) {
            ASSERT_EQ(outbox.publish(config), Result::Taken);  // made at each connection
            givenUp += outbox.down().givenUp.size();
            wire.unsettled.clear();
            if (connection < MQTTOutbox::DefaultGiveUpAfter)
                outbox.up("A");
        }
        ASSERT_EQ(givenUp, 1u);
        ASSERT_EQ(outbox.queued(), 0u) << "its copies are dropped with it";
        wire.sent.clear();

        if (c.waitOver)
            outbox.setOfferAgainAfter(0ms);
        outbox.up(c.upOn);
        EXPECT_EQ(outbox.offerAgain(), 0u) << "not sent late by itself";
        for (const auto& [item, result] : c.published)
            EXPECT_EQ(outbox.publish(item), result) << item.payload;
        takeAllButConfig();
        Payloads sent = wire.sent;
        std::replace(sent.begin(), sent.end(), config.payload, std::string("config"));
        EXPECT_EQ(sent, c.sent);
        if (c.connections == 0) {
            EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
            continue;
        }
        unsigned connections = 0;
        MQTTOutbox::Ended ended;
        do {
            ended = outbox.down();
            wire.unsettled.clear();
            ++connections;
            outbox.setOfferAgainAfter(1h);
            outbox.up(c.upOn);
            takeAllButConfig();
        } while (ended.givenUp.empty() && connections < 10);
        EXPECT_EQ(connections, c.connections);
        ASSERT_EQ(ended.givenUp.size(), 1u);
        EXPECT_EQ(ended.givenUp[0].bytes, config.bytes());
        EXPECT_EQ(outbox.publish(config), Result::Repeated) << "remembered again";
        EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
    }
}

// One offered again goes with one connection left: a broker that still
// refuses it costs one connection each time its wait is over, and it is
// remembered again. Its topic was cleared on the broker at the first
// give-up, and is not cleared again.
TEST(MQTTOutbox, ARetainedPublicationOfferedAgainAndStillRefusedIsGivenUpAfterOneConnection)
{
    Wire wire;
    MQTTOutbox outbox(wire.send());
    const MQTTOutbox::Item config{0, "svc/config", std::string(100, 'x'), 0, true};
    outbox.up("A");
    ASSERT_EQ(outbox.publish(config), MQTTOutbox::Result::Taken);
    wire.acknowledgeAll(outbox);  // written: QoS 0
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::size_t connections = 0;
        MQTTOutbox::Ended ended;
        do {
            ended = outbox.down();  // the broker ends it at the publication
            wire.unsettled.clear();
            ++connections;
            outbox.setOfferAgainAfter(1h);
            outbox.up("A");
        } while (ended.givenUp.empty() && connections < 10);
        EXPECT_EQ(connections, round == 0 ? MQTTOutbox::DefaultGiveUpAfter : 1u);
        // The topic's retained state is cleared on the broker, once.
        EXPECT_EQ(!wire.unsettled.empty() && wire.unsettled.back().second.empty(), round == 0);
        wire.acknowledgeAll(outbox);
        EXPECT_EQ(outbox.publish(config), MQTTOutbox::Result::Repeated);
        EXPECT_EQ(outbox.queued() + outbox.inFlight(), 0u);
        outbox.setOfferAgainAfter(0ms);
        EXPECT_EQ(outbox.offerAgain(), 1u);
        EXPECT_EQ(outbox.inFlight(), 1u);
    }
    EXPECT_EQ(outbox.givenUp(), 3u);
}

// The link's worker asks every second whether a retained publication given
// up is due to be offered again. While none is, asking allocates nothing: a
// thread that allocates takes a malloc arena of its own (64 MiB of address
// space), which the long-lived worker would then keep.
TEST(MQTTOutbox, AskingWhetherToOfferAgainAllocatesNothingWhileNoneIsDue)
{
    for (const bool remembering : {false, true}) {
        SCOPED_TRACE(remembering ? "one remembered, its wait not over" : "nothing remembered");
        Wire wire;
        MQTTOutbox outbox(wire.send());
        outbox.setOfferAgainAfter(1h);
        outbox.up("A");
        if (remembering) {
            ASSERT_EQ(outbox.publish({0, "svc/status", "true", 1, true}), MQTTOutbox::Result::Taken);
            for (unsigned connection = 0; connection < MQTTOutbox::DefaultGiveUpAfter; ++connection) {
                outbox.down();  // the broker ends each at it
                wire.unsettled.clear();
                outbox.up("A");
            }
            ASSERT_EQ(outbox.givenUp(), 1u);
        }
        const std::size_t before = t_allocations;
        EXPECT_EQ(outbox.offerAgain(), 0u);
        EXPECT_EQ(t_allocations - before, 0u);
    }
}

} // namespace

// The option is set on the connection to the broker's port while other
// threads open and close descriptors of their own: those are never called
// upon (ThreadSanitizer reports a call on a descriptor being closed).
TEST(NoDelay, SetsTheOptionBesideDescriptorsComingAndGoing)
{
    testsupport::Mosquitto broker;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(broker.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t)
        churn.emplace_back([&] {
            while (!done) {
                int ends[2];
                if (pipe(ends) == 0) {
                    close(ends[0]);
                    close(ends[1]);
                }
            }
        });
    for (int i = 0; i < 200; ++i)
        NoDelay::sendWithoutDelayTo(NoDelay::urlPort(broker.url()));
    done = true;
    for (auto& thread : churn)
        thread.join();
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_EQ(on, 1);
    close(fd);
}
