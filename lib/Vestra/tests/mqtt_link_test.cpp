// MQTT::Link against a private broker: the command topics are subscribed
// again after every connection (a broker restart, a restart with a new
// login), a lost broker is retried with one attempt at a time, and a stop
// ends the attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "MQTT/Link.h"
#include "Mosquitto.h"
#include "WaitFor.h"

using namespace std::chrono_literals;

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
};

std::unique_ptr<MQTT::Link> makeLink(Owner& owner, const std::string& url, int retryMs)
{
    auto link = std::make_unique<MQTT::Link>(
        "LinkTest",
        MQTT::Link::Hooks{.login = [url] { return MQTT::Link::Login{url, "", ""}; },
                          .topics = [&owner] {
                              std::lock_guard hold(owner.lock);
                              return std::vector<std::string>{owner.base + "/cmd", owner.base + "/call/request/+"};
                          },
                          .connected = [&owner] { ++owner.connected; },
                          .disconnected = {},
                          .restarting = {},
                          .received = [&owner](const std::string& topic, const std::string& payload, int, bool) {
                              std::lock_guard hold(owner.lock);
                              owner.received.push_back(topic + " " + payload);
                          },
                          .will = {}},
        retryMs);
    link->setClientId("link-test");
    return link;
}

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

} // namespace
