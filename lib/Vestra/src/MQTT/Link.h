#pragma once
// A service's broker connection, owned in one place: it connects with the
// login and will it reads at every attempt, retries a failed or lost
// connection after the retry period on its own worker thread (one retry at a
// time), subscribes the service's topics again after every connection, and
// hands received messages to the service. Every attempt holds an attempt
// lock that stop() waits for; after stop() returns nothing connects and no
// hook is called until the next start(). It never logs a payload: services
// log them through MQTT::loggablePayload.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "MQTTClient.h"
#include "MQTTClientListener.h"
#include "Utils.h"

namespace MQTT {

class Link : public MQTTClientListener {
public:
    static constexpr int DefaultRetryMs = 2000;
    static constexpr std::chrono::milliseconds DefaultSettleDeadline{10000};

    struct Login {
        std::string url;
        std::string username;
        std::string password;
    };
    struct Will {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retained = false;
    };
    // Called on the library's or the worker's threads, only while running.
    struct Hooks {
        std::function<Login()> login;                        // read at every attempt
        std::function<std::vector<std::string>()> topics;    // subscribed after every connection
        std::function<void()> connected;                     // after the subscriptions were asked
        std::function<void()> disconnected;
        std::function<void()> restarting;                    // before a restart's disconnect
        std::function<void(const std::string& topic, const std::string& payload, int qos, bool retained)> received;
        std::function<std::optional<Will>()> will;           // read at every attempt, before setWill's
        // A publication no connection got through was given up (see
        // MQTTClient::givenUp); called once a connection is up again.
        std::function<void(const std::string& topic, std::size_t bytes)> givenUp{};
    };

    // Adds the topic of every name of a command table under base, each
    // followed by suffix ("/request/+" for requests).
    template <typename Table>
    static void addTopics(std::vector<std::string>& topics, const std::string& base, const Table& table,
                          const std::string& suffix = "")
    {
        for (const auto& entry : table)
            topics.push_back(Utils::combinePath(base, entry.first) + suffix);
    }

    // name: the log prefix ("[name] ...").
    Link(std::string name, Hooks hooks, int retryMs = DefaultRetryMs);
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Apply from the next attempt on.
    void setClientId(const std::string& clientId);
    void setKeepAlive(int seconds);
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    // The broker's limit of unacknowledged QoS 1/2 messages (20 unless it was
    // raised) and the bounds of the queue of publications waiting for their
    // turn (see MQTTClient). Apply at once.
    void setMaxInflight(int messages) { m_client.setMaxInflight(messages); }
    void setQueueLimits(size_t messages, size_t bytes) { m_client.setQueueLimits(messages, bytes); }
    // Publications waiting for their turn.
    size_t queued() const { return m_client.queued(); }
    // Publications given up since construction (see MQTTClient::givenUp).
    size_t givenUp() const { return m_client.givenUp(); }
    // The brokerTag of the last attempt to connect (empty before the first):
    // where a request that comes in now came from.
    std::string brokerTag() const { return m_client.brokerTag(); }
    // Those and the ones handed to the library that are not yet acknowledged
    // (QoS 1/2) or written (QoS 0).
    size_t unsent() const { return m_client.queued() + m_client.inFlight(); }
    // When nothing moved for this long while the library holds publications
    // (no acknowledgement, no QoS 0 publication written, no byte of the
    // connection taken by the broker), the connection no longer works though
    // it stays open: it is made again, and what the broker never
    // acknowledged receiving goes out again on the new one. Apply at once.
    void setSettleDeadline(std::chrono::milliseconds deadline);
    // Whether every subscription's answer is logged (on by default).
    void setTraceSubscriptions(bool on) { m_traceSubscriptions = on; }

    // Connects now; failures are retried until stop.
    void start();
    // No retry after it; waits for the broker to acknowledge what was
    // published (an orderly disconnect must not lose a last status), then
    // disconnects and waits for the broker's answer: at most waitMs in all
    // (0: does not wait).
    void stop(int waitMs = 0);
    // No new attempt until the next start or stop (an attempt under way is
    // waited for); the connection and the hooks stay. For an owner that
    // still publishes a while before it stops.
    void holdRetries();
    // Reconnects with the current login and topics, on the worker thread
    // (safe from a message callback).
    void restart();

    // True: sent or queued in order; false (logged): not connected, the
    // queue full, or refused by the library. Never waits. broker: the
    // brokerTag it is for (a reply: the one its request came in on); it goes
    // out only on a connection made with that login's url and username,
    // and is dropped once the link is up on another. Empty: any.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                 const std::string& broker = {});
    // The same, telling why a publication was not taken (see MQTTClient).
    MQTTOutbox::Result offer(const std::string& topic, const std::string& payload, int qos, bool retained,
                             const std::string& broker = {})
    {
        return m_client.offer(topic, payload, qos, retained, broker);
    }
    // For topics beyond the hook's (they are not subscribed again).
    bool subscribe(const std::string& topic, int qos) { return m_client.subscribe(topic, qos); }
    bool unsubscribe(const std::string& topic) { return m_client.unsubscribe(topic); }
    bool isConnected() const { return m_client.isConnected(); }
    bool isRunning() const { return m_running; }
    // Waits until connected (negative: without limit).
    bool waitConnected(int timeoutMs);
    // How many connections were made since construction.
    uint64_t connections() const { return m_connections; }

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // MQTTClientListener, on the library's threads.
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int messageId) override;
    void onMessageDelivered(int messageId) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int messageId) override;
    void onPublicationGivenUp(const std::string& topic, std::size_t bytes) override;

private:
    void beginGeneration(bool running);
    // With the attempt lock held: reads login and will, then connects unless
    // a stop came meanwhile.
    void connect(const std::unique_lock<std::mutex>& attempt);
    // Runs a hook unless stopped; stop() waits for one under way (except on
    // the hook's own thread).
    template <typename F>
    void callHook(F&& f);
    // Waits until the client is (or is not) connected; false after the time
    // limit (negative: none).
    bool waitState(bool connected, int timeoutMs);
    // Waits until done() or the end; false at the end.
    bool waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end);
    void scheduleRetry();
    void worker();

    const std::string m_name;
    const Hooks m_hooks;
    const std::chrono::milliseconds m_retry;
    std::atomic<bool> m_running{false};
    std::chrono::milliseconds m_settleDeadline{DefaultSettleDeadline};  // under m_workLock
    std::atomic<uint64_t> m_connections{0};
    std::atomic<bool> m_traceSubscriptions{true};

    std::mutex m_lifeLock;  // start, stop and restart one at a time
    std::mutex m_attemptLock;  // held by every attempt to connect
    std::mutex m_hookLock;     // held while a library callback runs a hook
    std::atomic<std::thread::id> m_hookThread{};
    std::mutex m_settingsLock;
    std::optional<Will> m_will;  // of setWill
    std::mutex m_workLock;
    std::condition_variable m_work;
    bool m_quit = false;
    bool m_restartDue = false;
    bool m_retryDue = false;
    bool m_retryHeld = false;
    uint64_t m_generation = 0;  // every start and stop opens a new one
    uint64_t m_retryGeneration = 0;
    std::chrono::steady_clock::time_point m_retryAt;
    std::set<std::string> m_failedTopics;
    std::chrono::steady_clock::time_point m_resubscribeAt;
    std::condition_variable m_connectionChanged;  // with m_workLock
    std::thread m_worker;

    // Last: goes first, so that no callback runs on the members above.
    MQTTClient m_client;
};

} // namespace MQTT
