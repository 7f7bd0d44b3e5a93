#pragma once
// One plain service's broker connection, owned in one place: it connects with
// the login it reads at every attempt, retries a failed or lost connection
// after the retry period on its own worker thread (one retry at a time, none
// once stopped), subscribes the service's command topics again after every
// connection, and hands received messages to the service. It never logs a
// payload: services log them through MQTT::loggablePayload.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

    struct Login {
        std::string url;
        std::string username;
        std::string password;
    };
    // Called on the library's or the worker's threads.
    struct Hooks {
        std::function<Login()> login;                        // read at every attempt
        std::function<std::vector<std::string>()> topics;    // subscribed after every connection
        std::function<void()> connected;                     // after the subscriptions were asked
        std::function<void()> disconnected;
        std::function<void()> restarting;                    // before a restart's disconnect
        std::function<void(const std::string& topic, const std::string& payload, int qos, bool retained)> received;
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

    void setClientId(const std::string& clientId) { m_client.setClientId(clientId); }
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained)
    {
        m_client.setWill(topic, payload, qos, retained);
    }

    // Connects now; failures are retried until stop.
    void start();
    // No retry after it; disconnects and waits for the broker's answer at
    // most waitMs (0: does not wait).
    void stop(int waitMs = 0);
    // Reconnects with the current login and topics, on the worker thread
    // (safe from a message callback).
    void restart();

    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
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

private:
    void beginGeneration(bool running);
    void connect();
    // Waits until the client is (or is not) connected; false after the time
    // limit (negative: none).
    bool waitState(bool connected, int timeoutMs);
    void scheduleRetry();
    void worker();

    const std::string m_name;
    const Hooks m_hooks;
    const std::chrono::milliseconds m_retry;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_connections{0};

    std::mutex m_lifeLock;  // start, stop and restart one at a time
    std::mutex m_workLock;
    std::condition_variable m_work;
    bool m_quit = false;
    bool m_restartDue = false;
    bool m_retryDue = false;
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
