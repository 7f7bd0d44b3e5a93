// A client living in a worker thread, and clients destroyed while messages
// stream in. Meant to be run under ThreadSanitizer and AddressSanitizer too.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <mutex>

#include "qtmqtt_fixture.h"

using namespace qtmqtt;
using namespace qtmqtt::test;
using testsupport::Mosquitto;

namespace {

// Makes, uses and deletes its client inside run(), so nothing of the client
// crosses threads except through the client's own hand-over.
class Worker : public QThread {
public:
    explicit Worker(quint16 port) : m_port(port) {}
    // QThread::wait() synchronises in ways ThreadSanitizer does not see;
    // the mutex orders the worker's last writes before the members go.
    ~Worker() override { std::lock_guard lock(m_mutex); }

    // Atomic because the test thread polls it while the worker writes it.
    std::atomic<bool> subscribed = false;

    // Returns a copy, so the caller can read it without the lock while the worker goes on adding.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool allOnWorker()
    {
        std::lock_guard lock(m_mutex);
        return m_allOnWorker;
    }

protected:
    // The client is created here because a QObject belongs to the thread that constructs it. It is
    // declared after the loop its handlers use, so it is destroyed first.
    void run() override
    {
        QEventLoop loop;
        Client client;
        client.setClientId("qt-worker");
        client.setHostname("127.0.0.1");
        client.setPort(m_port);
        QObject::connect(&client, &Client::stateChanged, [&](Client::ClientState s) { add("state " + std::to_string(s)); });
        QObject::connect(&client, &Client::connected, [&] {
            add("connected");
            // Subscribing waits for this signal, since subscribe() returns null while there is no
            // connection.
            Subscription* subscription = client.subscribe(QString("worker/#"), 2);
            QObject::connect(subscription, &Subscription::stateChanged, [&](Subscription::SubscriptionState s) {
                add("subscription " + std::to_string(s));
                subscribed = s == Subscription::Subscribed;
            });
        });
        QObject::connect(&client, &Client::messageReceived, [&](const QByteArray& message, const TopicName& topic) {
            add("message " + topic.name().toStdString() + " " + message.toStdString());
            loop.quit();
        });
        // Ends the loop after 10 seconds if no message comes, so that run() returns and the test
        // can fail on its checks.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        // Called after all handlers are attached; otherwise the first state change could be
        // missing from the record.
        client.connectToHost();
        loop.exec();
    }

private:
    void add(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
        // Once a line has come from another thread this stays false, whatever follows.
        m_allOnWorker = m_allOnWorker && QThread::currentThread() == this;
    }

    quint16 m_port;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    bool m_allOnWorker = true;
};

} // namespace

TEST(QtMqttThreads, SignalsArriveOnTheWorkerThreadOwningTheClient)
{
    Mosquitto broker;
    Worker worker(broker.port());
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return worker.subscribed.load(); }));
    ASSERT_EQ(broker.publish("worker/x", "work"), 0);
    // When this returns, run() has destroyed its client. The exact list below therefore also shows
    // that the destruction recorded nothing further.
    ASSERT_TRUE(worker.wait(10000));
    EXPECT_EQ(worker.lines(), (std::vector<std::string>{"state 1", "state 2", "connected", "subscription 2",
                                                        "message worker/x work"}));
    EXPECT_TRUE(worker.allOnWorker());
}

// The first round streams at QoS 1 and the second at QoS 2, so the client is destroyed under both
// acknowledgement schemes.
TEST(QtMqttThreads, DestroyingAClientWhileMessagesStreamInIsClean)
{
    Mosquitto broker;
    Client publisher;
    ASSERT_TRUE(connectTo(publisher, broker));
    for (int round = 0; round < 2; ++round) {
        auto receiver = std::make_unique<Client>();
        ASSERT_TRUE(connectTo(*receiver, broker)) << "round " << round << ", error " << int(receiver->error()) << "\n" << broker.log();
        int received = 0;
        QObject::connect(receiver.get(), &Client::messageReceived, [&] { ++received; });
        Subscription* subscription = receiver->subscribe(QString("flood"), round + 1);
        ASSERT_TRUE(waitUntil([&] { return subscription->state() == Subscription::Subscribed; }));
        for (int i = 0; i < 300; ++i)
            ASSERT_GE(publisher.publish(QString("flood"), QByteArray::number(i), round + 1), 0);
        // One message is enough: waiting for all 300 would leave nothing streaming in when the
        // receiver is destroyed.
        ASSERT_TRUE(waitUntil([&] { return received > 0; }));
        receiver.reset();
    }
}
