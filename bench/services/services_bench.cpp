// Each running service's status/get round trip and a burst of 1000 of them,
// and its info/get round trip (an answer from what the service holds, where
// status/get may ask a device),
// each measured beside the same exchange with the bare Paho echo (paho_echo)
// at the QoS the service answers with, interleaved so that a shared machine
// weighs on both alike. The "ratio" counters are service time over echo
// time. scripts/bench-services starts the broker, the echo and the services
// and sets:
//   ULVO_BENCH_URL      the broker, e.g. tcp://127.0.0.1:1883
//   ULVO_BENCH_TARGETS  name=base,... e.g. rivane=ulvo/rfid,dovrel=ulvo/dovrel
// A service answers "<base>/status/get" on "<base>/status" and
// "<base>/info/get" on "<base>/info".
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "BurstOptions.h"
#include "NoDelay.h"
#include "PahoWait.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string echoBase(int qos)
{
    return "bench/echo/q" + std::to_string(qos);
}

// One client that asks status/get (or info/get) of every target and counts
// the replies that come back (retained copies sent at subscription are not
// replies and are left out).
class Driver : public virtual mqtt::callback {
public:
    // subscriptionQos: the QoS of the replies' delivery to the driver.
    Driver(const std::string& url, const std::string& clientId, int subscriptionQos)
        : m_client(url, clientId, burstOptions()), m_subscriptionQos(subscriptionQos)
    {
        m_client.set_callback(*this);
        m_client.connect()->wait();
        // As the services do: the driver ends each QoS 2 exchange, and its
        // next request must not wait for the broker's delayed acknowledgement.
        NoDelay::sendWithoutDelayTo(NoDelay::urlPort(url));
    }
    ~Driver() override { testsupport::disconnectQuietly(m_client); }

    void listen(const std::string& base)
    {
        for (const char* what : {"/status", "/info"})
            m_client.subscribe(base + what, m_subscriptionQos)->wait();
    }

    // Asks <base>/<what>/get once and waits for the reply: its QoS, or -1
    // after the limit.
    int ask(const std::string& base, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
            const std::string& what = "status")
    {
        const std::string topic = base + "/" + what;
        std::unique_lock lock(m_mutex);
        const int before = m_counts[topic];
        lock.unlock();
        m_client.publish(topic + "/get", "", 0, false);
        lock.lock();
        if (!m_arrived.wait_for(lock, limit, [&] { return m_counts[topic] > before; }))
            return -1;
        return m_qos[topic];
    }

    // Sends n requests back to back and waits for n replies, giving up after
    // `idle` without a new one. The replies that came, and the time from the
    // first request to the last reply.
    std::pair<int, Clock::duration> burst(const std::string& base, int n,
                                          std::chrono::milliseconds idle = std::chrono::milliseconds(3000))
    {
        const std::string topic = base + "/status";
        std::unique_lock lock(m_mutex);
        const int start = m_counts[topic];
        lock.unlock();
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            m_client.publish(base + "/status/get", "", 0, false);
        lock.lock();
        for (int seen = -1; m_counts[topic] - start < n && seen != m_counts[topic];) {
            seen = m_counts[topic];
            m_arrived.wait_for(lock, idle, [&] { return m_counts[topic] - start >= n; });
        }
        const int got = m_counts[topic] - start;
        return {got, got > 0 ? m_last[topic] - t0 : Clock::now() - t0};
    }

private:
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        if (msg->is_retained())
            return;
        std::lock_guard lock(m_mutex);
        ++m_counts[msg->get_topic()];
        m_qos[msg->get_topic()] = msg->get_qos();
        m_last[msg->get_topic()] = Clock::now();
        m_arrived.notify_all();
    }

    mqtt::async_client m_client;
    const int m_subscriptionQos;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::map<std::string, int> m_counts;
    std::map<std::string, int> m_qos;
    std::map<std::string, Clock::time_point> m_last;
};

struct Target {
    std::string name;
    std::string base;
    int qos = 0;      // of its status replies
    int infoQos = 0;  // of its info replies
};

struct World {
    std::unique_ptr<Driver> driver;
    // Bursts: the broker forwards the replies at QoS 0, since it keeps at most
    // 1000 QoS 1 and 2 messages queued per client (its default) and drops the
    // rest; the services still publish at their own QoS.
    std::unique_ptr<Driver> counter;
    std::vector<Target> targets;
};

World& world()
{
    static World instance;
    return instance;
}

std::string required(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        throw std::runtime_error(std::string(name) + " is not set (run scripts/bench-services)");
    return value;
}

// Connects, subscribes and learns each target's reply QoS with one ask.
void setUp()
{
    World& w = world();
    const std::string url = required("ULVO_BENCH_URL");
    w.driver = std::make_unique<Driver>(url, "bench-services-driver", 2);
    w.counter = std::make_unique<Driver>(url, "bench-services-counter", 0);
    for (int qos = 0; qos <= 2; ++qos) {
        w.driver->listen(echoBase(qos));
        w.counter->listen(echoBase(qos));
        if (w.driver->ask(echoBase(qos)) != qos)
            throw std::runtime_error("the Paho echo does not answer at QoS " + std::to_string(qos));
    }
    std::stringstream list(required("ULVO_BENCH_TARGETS"));
    for (std::string item; std::getline(list, item, ',');) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        Target t{item.substr(0, eq), item.substr(eq + 1)};
        w.driver->listen(t.base);
        w.counter->listen(t.base);
        t.qos = w.driver->ask(t.base, std::chrono::milliseconds(10000));
        if (t.qos < 0) {
            std::fprintf(stderr, "services_bench: %s does not answer %s/status/get; left out\n", t.name.c_str(),
                         t.base.c_str());
            continue;
        }
        t.infoQos = w.driver->ask(t.base, std::chrono::milliseconds(10000), "info");
        w.targets.push_back(t);
    }
}

// Each iteration runs the exchange with the service, then with the echo at
// the service's QoS; `exchange` returns the replies missing and the time it
// took. Mean times in `unit` (seconds times `scale`) and their ratio.
template <typename Exchange>
void beside(benchmark::State& state, const Target& target, int qos, Exchange exchange, const std::string& unit,
            double scale)
{
    const std::string echo = echoBase(qos);
    Clock::duration service{}, paho{};
    int64_t lost = 0;
    for (auto _ : state) {
        const auto [serviceLost, serviceTook] = exchange(target.base);
        const auto [echoLost, echoTook] = exchange(echo);
        lost += serviceLost + echoLost;
        service += serviceTook;
        paho += echoTook;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["qos"] = qos;
    state.counters["service_" + unit] = secondsOf(service) / n * scale;
    state.counters["echo_" + unit] = secondsOf(paho) / n * scale;
    state.counters["ratio"] = secondsOf(service) / secondsOf(paho);
    state.counters["unanswered"] = static_cast<double>(lost);
}

// One round trip of <base>/<what>/get.
void BM_Get(benchmark::State& state, Target target, std::string what)
{
    Driver& driver = *world().driver;
    const int qos = what == "info" ? target.infoQos : target.qos;
    if (qos < 0) {
        state.SkipWithError(("no answer to " + what + "/get").c_str());
        return;
    }
    beside(
        state, target, qos,
        [&](const std::string& base) {
            const auto t0 = Clock::now();
            const int missing = driver.ask(base, std::chrono::milliseconds(5000), what) < 0 ? 1 : 0;
            return std::make_pair(missing, Clock::now() - t0);
        },
        "ms", 1e3);
}

void BM_Burst1000(benchmark::State& state, Target target)
{
    constexpr int kCommands = 1000;
    Driver& counter = *world().counter;
    beside(
        state, target, target.qos,
        [&](const std::string& base) {
            const auto [got, took] = counter.burst(base, kCommands);
            return std::make_pair(kCommands - got, took);
        },
        "s", 1);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    try {
        setUp();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "services_bench: %s\n", e.what());
        return 1;
    }
    for (const Target& t : world().targets)
        for (const char* what : {"status", "info"})
            benchmark::RegisterBenchmark((std::string(what) + "_get/" + t.name).c_str(), BM_Get, t, std::string(what))
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2.0);
    for (const Target& t : world().targets)
        benchmark::RegisterBenchmark(("burst1000/" + t.name).c_str(), BM_Burst1000, t)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world().counter.reset();
    world().driver.reset();
    return 0;
}
