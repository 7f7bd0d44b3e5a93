// The Qt MQTT client class against a bare Paho client on one private
// mosquitto: a publish -> messageReceived round trip (the "ratio" counter is
// class time over Paho time) and bursts of 10k messages at QoS 0 and 2, each
// published and received back by the same client.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <mqtt/async_client.h>

#include "Mosquitto.h"
#include "PahoWait.h"
#include "qtmqtt/Client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 10000;
// At most this many messages on their way at once: with more, mosquitto
// (2.0.11, default limits) dropped QoS 2 messages for the bare Paho client
// and the class alike.
constexpr int kWindow = 20;

// A bare Paho client that counts what arrives on its subscriptions; it may
// queue as many requests as the class does.
mqtt::create_options pahoOptions()
{
    mqtt::create_options options(MQTTVERSION_3_1_1);
    options.set_max_buffered_messages(65535);
    return options;
}

class PahoPeer : public virtual mqtt::callback {
public:
    explicit PahoPeer(const std::string& url) : m_client(url, "bench-paho", pahoOptions())
    {
        m_client.set_callback(*this);
        testsupport::settle(m_client.connect(), "the peer's connection");
    }
    ~PahoPeer() override { testsupport::disconnectQuietly(m_client); }

    void subscribe(const std::string& filter, int qos)
    {
        testsupport::settle(m_client.subscribe(filter, qos), "the peer's subscription");
    }

    // Publishes count messages and waits until count have come back.
    void exchange(const std::string& topic, int count, int qos)
    {
        std::unique_lock lock(m_mutex);
        m_received = 0;
        for (int sent = 0; sent < count || m_received < count;) {
            if (sent < count && sent - m_received < kWindow) {
                lock.unlock();
                m_client.publish(topic, "x", 1, qos, false);
                lock.lock();
                ++sent;
                continue;
            }
            const int before = m_received;
            if (!m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_received > before; }))
                throw std::runtime_error("paho: messages lost on " + topic);
        }
    }

private:
    void message_arrived(mqtt::const_message_ptr) override
    {
        std::lock_guard lock(m_mutex);
        ++m_received;
        m_arrived.notify_all();
    }

    mqtt::async_client m_client;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    int m_received = 0;
};

// The class under test on the main thread's event loop.
class QtPeer {
public:
    explicit QtPeer(const testsupport::Mosquitto& broker)
    {
        m_client.setHostname("127.0.0.1");
        m_client.setPort(broker.port());
        m_guard.setSingleShot(true);
        QObject::connect(&m_guard, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        QObject::connect(&m_client, &qtmqtt::Client::messageReceived, [this] {
            if (++m_received >= m_wanted)
                m_loop.quit();
        });
        QObject::connect(&m_client, &qtmqtt::Client::stateChanged, &m_loop, &QEventLoop::quit);
        m_client.connectToHost();
        m_loop.exec();
        if (m_client.state() != qtmqtt::Client::Connected)
            throw std::runtime_error("qtmqtt client did not connect");
    }

    void subscribe(const QString& filter, quint8 qos)
    {
        qtmqtt::Subscription* subscription = m_client.subscribe(filter, qos);
        if (!subscription)
            throw std::runtime_error("qtmqtt subscribe refused");
        QObject::connect(subscription, &qtmqtt::Subscription::stateChanged, &m_loop, &QEventLoop::quit);
        m_loop.exec();
    }

    // Publishes count messages and waits until count have come back.
    void exchange(const QString& topic, int count, quint8 qos)
    {
        m_received = 0;
        for (int sent = 0; sent < count || m_received < count;) {
            if (sent < count && sent - m_received < kWindow) {
                if (m_client.publish(topic, "x", qos) < 0)
                    throw std::runtime_error("qtmqtt publish refused");
                ++sent;
                continue;
            }
            const int before = m_received;
            m_wanted = before + 1;
            m_guard.start(10000);
            m_loop.exec();
            m_guard.stop();
            if (m_received == before)
                throw std::runtime_error("qtmqtt: messages lost");
        }
    }

private:
    qtmqtt::Client m_client;
    QEventLoop m_loop;
    QTimer m_guard;  // ends a wait in which nothing arrives
    int m_received = 0;
    int m_wanted = 1;
};

// "bench/<side>/q<qos>"
std::string topicOf(const char* side, int qos)
{
    std::string topic = "bench/";
    topic += side;
    topic += "/q";
    topic += static_cast<char>('0' + qos);
    return topic;
}

struct World {
    int argc = 1;
    char name[8] = "bench";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    testsupport::Mosquitto broker{testsupport::Mosquitto::Options{"", "", true}};
    PahoPeer paho{broker.url()};
    QtPeer qt{broker};

    World()
    {
        for (int qos = 0; qos <= 2; qos += 2) {
            paho.subscribe(topicOf("paho", qos), qos);
            qt.subscribe(QString::fromStdString(topicOf("qt", qos)), static_cast<quint8>(qos));
        }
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

// count messages out and back per iteration through the class, then through
// bare Paho; sets both mean times in microseconds and their ratio.
void compare(benchmark::State& state, int qos, int count)
{
    World& w = world();
    const QString qtTopic = QString::fromStdString(topicOf("qt", qos));
    const std::string pahoTopic = topicOf("paho", qos);
    Clock::duration qt{}, paho{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        w.qt.exchange(qtTopic, count, static_cast<quint8>(qos));
        auto t1 = Clock::now();
        w.paho.exchange(pahoTopic, count, qos);
        auto t2 = Clock::now();
        qt += t1 - t0;
        paho += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["qtmqtt_us"] = secondsOf(qt) / n * 1e6;
    state.counters["paho_us"] = secondsOf(paho) / n * 1e6;
    state.counters["qtmqtt_msg_per_s"] = count * n / secondsOf(qt);
    state.counters["ratio"] = secondsOf(qt) / secondsOf(paho);
}

// One QoS 0 message: publish -> messageReceived.
void BM_RoundTrip(benchmark::State& state)
{
    compare(state, 0, 1);
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// 10k messages out and back, at the QoS of the argument.
void BM_Burst10k(benchmark::State& state)
{
    compare(state, static_cast<int>(state.range(0)), kBurst);
}
BENCHMARK(BM_Burst10k)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
