// Round trips through MQTT::Client on a private broker: a command answered by
// the client against the same exchange answered by a bare Paho echo (the
// "ratio" counter is client time over echo time), a get of a 200-leaf tree,
// and a burst of 1000 commands fed back to back (commands per second until
// the last reply, and the replies lost); and, without a broker, the lookup of
// a received topic in a command table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <mqtt/async_client.h>

#include "Log.h"
#include "MQTT/Client.h"
#include "Mosquitto.h"
#include "PahoPeers.h"
#include "PahoWait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Publishes a request and waits for the message on its reply topic.
class Driver : public testsupport::PahoRequester {
public:
    explicit Driver(const std::string& url) : PahoRequester(url, "bench-driver") {}
};

// Counts the replies of a burst and whether they came in order.
class ReplyCounter : public virtual mqtt::callback {
public:
    ReplyCounter(const std::string& url, const std::string& topic) : m_client(url, "bench-counter")
    {
        m_client.set_callback(*this);
        testsupport::settle(m_client.connect(), "the counter's connection");
        testsupport::settle(m_client.subscribe(topic, 0), "the counter's subscription");
    }
    ~ReplyCounter() override { testsupport::disconnectQuietly(m_client); }

    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_count = 0;
        m_inOrder = true;
    }
    // Waits for n replies, giving up after a second without one.
    int waitFor(int n, bool& inOrder)
    {
        std::unique_lock lock(m_mutex);
        for (int seen = -1; m_count < n && seen != m_count;) {
            seen = m_count;
            m_arrived.wait_for(lock, std::chrono::seconds(1), [&] { return m_count >= n; });
        }
        inOrder = m_inOrder;
        return m_count;
    }

private:
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        std::lock_guard lock(m_mutex);
        m_inOrder = m_inOrder && msg->get_payload_str() == std::to_string(m_count);
        ++m_count;
        m_arrived.notify_all();
    }

    mqtt::async_client m_client;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    int m_count = 0;
    bool m_inOrder = true;
};

// The baseline: answers every message on its topic straight from the callback.
using testsupport::PahoEcho;

// A service client on "bench/svc" with an echo command and a 200-leaf tree.
class Service {
public:
    explicit Service(const std::string& url) : m_client("bench/svc", "MQTT")
    {
        MQTT::Config config = m_client.getConfig();
        config.setUrl(url);
        m_client.setConfig(config);
        m_client.subscribeCommand(
            "echo",
            [this](const MQTT::Message& m) {
                m_client.publish(MQTT::Message("echo/reply", m.payload, MQTT::Retained::No, MQTT::QoS::AtMostOnce),
                                 true);
            },
            true);
        LambdaTree tree;
        for (int i = 0; i < 200; ++i)
            tree.insert({"leaf" + std::to_string(i), LambdaTree([i] { return LambdaTree::Result(true, i); })});
        m_client.subscribeLambdaTree(tree, "tree");
        m_client.start();
        if (!m_client.connected.wait(10000))
            throw std::runtime_error("service did not connect");
    }

private:
    MQTT::Client m_client;
};

// MQTT_BENCH_URL names another broker to measure against. The private one
// sends without delay (testsupport::Mosquitto sets it): with Nagle's
// algorithm on, mosquitto's default, every small reply would wait for the
// peer's delayed acknowledgement, some 40 ms, which would hide what the
// clients cost.
std::string brokerUrl(std::unique_ptr<testsupport::Mosquitto>& own)
{
    if (const char* url = std::getenv("MQTT_BENCH_URL"))
        return url;
    testsupport::Mosquitto::Options options;
    options.quiet = true;
    own = std::make_unique<testsupport::Mosquitto>(options);
    return own->url();
}

struct World {
    // Services run at info level: debug lines cost nothing then.
    const bool quiet = [] {
        Log::setLevel(Log::Info);
        return true;
    }();
    std::unique_ptr<testsupport::Mosquitto> broker;
    std::string url = brokerUrl(broker);
    Service service{url};
    PahoEcho echo{url, "bench/raw/echo"};
    Driver driver{url};

    World()
    {
        driver.listen("bench/#");
        // Subscriptions settle before the first measured exchange.
        driver.ask("bench/svc/echo", "bench/svc/echo/reply");
        driver.ask("bench/raw/echo", "bench/raw/echo/reply");
    }
};

World& world()
{
    static World instance;
    return instance;
}

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_CommandRoundTrip(benchmark::State& state)
{
    Driver& driver = world().driver;
    Clock::duration client{}, paho{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        driver.ask("bench/svc/echo", "bench/svc/echo/reply");
        auto t1 = Clock::now();
        driver.ask("bench/raw/echo", "bench/raw/echo/reply");
        auto t2 = Clock::now();
        client += t1 - t0;
        paho += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["client_us"] = secondsOf(client) / n * 1e6;
    state.counters["paho_us"] = secondsOf(paho) / n * 1e6;
    state.counters["ratio"] = secondsOf(client) / secondsOf(paho);
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_TreeGet200Leaves(benchmark::State& state)
{
    Driver& driver = world().driver;
    size_t bytes = 0;
    for (auto _ : state)
        bytes = driver.ask("bench/svc/tree/get", "bench/svc/tree").size();
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TreeGet200Leaves)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_CommandBurst(benchmark::State& state)
{
    constexpr int kCommands = 1000;
    const int qos = static_cast<int>(state.range(0));
    const std::string url = world().url;
    ReplyCounter counter(url, "bench/svc/echo/reply");
    // The feeder queues the whole burst at once (mosquitto_pub -l itself
    // manages only some 3000 lines a second).
    mqtt::create_options options;
    options.set_max_buffered_messages(kCommands * 2);
    mqtt::async_client feeder(url, "bench-feeder", options);
    testsupport::settle(feeder.connect(), "the feeder's connection");

    Clock::duration spent{};
    int64_t sent = 0, lost = 0, disordered = 0;
    for (auto _ : state) {
        counter.reset();
        const auto t0 = Clock::now();
        for (int i = 0; i < kCommands; ++i)
            feeder.publish("bench/svc/echo", std::to_string(i), qos, false);
        bool inOrder = true;
        const int got = counter.waitFor(kCommands, inOrder);
        spent += Clock::now() - t0;
        sent += kCommands;
        lost += kCommands - got;
        disordered += inOrder ? 0 : 1;
    }
    testsupport::disconnectQuietly(feeder);
    state.counters["commands_per_s"] = static_cast<double>(sent) / secondsOf(spent);
    state.counters["replies_lost"] = static_cast<double>(lost);
    state.counters["bursts_out_of_order"] = static_cast<double>(disordered);
}
BENCHMARK(BM_CommandBurst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The command table a received message is looked up in, shaped as a
// service's topic trees make it: three trees of 30 nodes, each with get, set
// and monitor (270 filters), and two wildcard commands.
const std::map<std::string, int>& commandTable()
{
    static const std::map<std::string, int> table = [] {
        std::map<std::string, int> out;
        int n = 0;
        for (const char* tree : {"config", "info", "status"})
            for (int node = 0; node < 30; ++node)
                for (const char* verb : {"get", "monitor", "set"})
                    out["ulvo/board/" + std::string(tree) + "/device/node" + std::to_string(node) + "/" + verb] = n++;
        out["ulvo/board/+/request/#"] = n++;
        out["ulvo/board/call/+"] = n++;
        return out;
    }();
    return table;
}

// One lookup of a received topic (no broker): 0 a topic matched early in key
// order, 1 one matched at the end, 2 one matched by no filter (every filter
// tried).
void BM_FirstMatch(benchmark::State& state)
{
    static const char* const topics[] = {
        "ulvo/board/config/device/node0/get",
        "ulvo/board/status/device/node9/set",
        "ulvo/board/status/device/unknown/get",
    };
    const std::string topic = topics[state.range(0)];
    const auto& table = commandTable();
    for (auto _ : state)
        benchmark::DoNotOptimize(MQTT::Client::firstMatch(table, topic));
}
BENCHMARK(BM_FirstMatch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
