#include "MQTT/Link.h"

#include <cstdarg>

#include "String.h"

namespace MQTT {

namespace {

constexpr int RestartPauseMs = 100;
constexpr int DisconnectWaitMs = 1000;

} // namespace

Link::Link(std::string name, Hooks hooks, int retryMs)
    : m_name(std::move(name)), m_hooks(std::move(hooks)), m_retry(retryMs), m_client(this)
{
    m_worker = std::thread([this] { worker(); });
}

Link::~Link()
{
    stop(0);
    {
        std::lock_guard lock(m_workLock);
        m_quit = true;
    }
    m_work.notify_all();
    m_worker.join();
}

void Link::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const std::string text = String::vformat(format, args);
    va_end(args);
    Log::print(level, "[" + m_name + "] " + text);
}

void Link::connect()
{
    const Login login = m_hooks.login ? m_hooks.login() : Login{};
    m_client.setUrl(login.url);
    m_client.setUsername(login.username);
    m_client.setPassword(login.password);
    m_client.connect();
}

void Link::beginGeneration(bool running)
{
    // Callbacks and retries of the previous generation find it outdated.
    std::lock_guard lock(m_workLock);
    ++m_generation;
    m_retryDue = false;
    m_restartDue = false;
    m_failedTopics.clear();
    m_running = running;
}

void Link::start()
{
    std::lock_guard life(m_lifeLock);
    if (m_running)
        return;
    beginGeneration(true);
    connect();
}

void Link::stop(int waitMs)
{
    std::lock_guard life(m_lifeLock);
    if (!m_running)
        return;
    beginGeneration(false);
    if (!m_client.isConnected()) {
        m_client.disconnect(0);
        return;
    }
    m_client.disconnect(0);
    if (waitMs > 0)
        waitState(false, waitMs);
}

bool Link::waitState(bool connected, int timeoutMs)
{
    // The client is never asked while m_workLock is held: its callbacks take
    // that lock while holding the library's own.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_client.isConnected() != connected) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end)
            return false;
        std::unique_lock lock(m_workLock);
        m_connectionChanged.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

void Link::restart()
{
    std::lock_guard lock(m_workLock);
    if (!m_running)
        return;
    m_restartDue = true;
    m_work.notify_all();
}

bool Link::publish(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    return m_client.publish(topic, payload, qos, retained);
}

bool Link::waitConnected(int timeoutMs)
{
    return waitState(true, timeoutMs);
}

void Link::scheduleRetry()
{
    std::lock_guard lock(m_workLock);
    if (!m_running)
        return;
    // One retry at a time: a later failure only moves it.
    m_retryDue = true;
    m_retryGeneration = m_generation;
    m_retryAt = std::chrono::steady_clock::now() + m_retry;
    m_work.notify_all();
}

void Link::worker()
{
    std::unique_lock lock(m_workLock);
    while (!m_quit) {
        const auto now = std::chrono::steady_clock::now();
        if (m_restartDue) {
            m_restartDue = false;
            const uint64_t generation = m_generation;
            lock.unlock();
            if (m_hooks.restarting && m_running)
                m_hooks.restarting();
            if (m_client.isConnected()) {
                m_client.disconnect(0);
                waitState(false, DisconnectWaitMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(RestartPauseMs));
            {
                std::lock_guard again(m_workLock);
                // The disconnect's own retry is not needed: we connect now.
                if (m_generation == generation)
                    m_retryDue = false;
            }
            if (m_running)
                connect();
            lock.lock();
            continue;
        }
        if (m_retryDue && now >= m_retryAt) {
            m_retryDue = false;
            const bool current = m_retryGeneration == m_generation && m_running;
            lock.unlock();
            if (current && !m_client.isConnected()) {
                log(Log::Info, "Reconnecting to the broker.");
                connect();
            }
            lock.lock();
            continue;
        }
        if (!m_failedTopics.empty() && now >= m_resubscribeAt) {
            std::set<std::string> topics;
            topics.swap(m_failedTopics);
            lock.unlock();
            if (m_running)
                for (const std::string& topic : topics)
                    m_client.subscribe(topic, 0);
            lock.lock();
            continue;
        }
        auto wake = std::chrono::steady_clock::time_point::max();
        if (m_retryDue)
            wake = m_retryAt;
        if (!m_failedTopics.empty())
            wake = std::min(wake, m_resubscribeAt);
        if (wake == std::chrono::steady_clock::time_point::max())
            m_work.wait(lock);
        else
            m_work.wait_until(lock, wake);
    }
}

void Link::onConnected()
{
    log(Log::Info, "Connected to MQTT Broker");
    ++m_connections;
    // Every connection subscribes again: the broker keeps no session.
    if (m_hooks.topics)
        for (const std::string& topic : m_hooks.topics())
            m_client.subscribe(topic, 0);
    {
        std::lock_guard lock(m_workLock);
        m_connectionChanged.notify_all();
    }
    if (m_hooks.connected)
        m_hooks.connected();
}

void Link::onDisconnected()
{
    log(Log::Info, "Disconnected from MQTT Broker.");
    {
        std::lock_guard lock(m_workLock);
        m_connectionChanged.notify_all();
    }
    if (m_hooks.disconnected)
        m_hooks.disconnected();
    // After a restart this may be the late answer to the old connection's
    // disconnect: the retry then finds the new one connected.
    scheduleRetry();
}

void Link::onConnectFailed(const std::string& reason)
{
    log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
    scheduleRetry();
}

void Link::onSubscribeFailed(const std::string& topic)
{
    log(Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
    std::lock_guard lock(m_workLock);
    if (!m_running)
        return;
    m_failedTopics.insert(topic);
    m_resubscribeAt = std::chrono::steady_clock::now() + m_retry;
    m_work.notify_all();
}

void Link::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    if (m_hooks.received)
        m_hooks.received(topic, payload, qos, retained);
}

void Link::onSubscribed(const std::string& topic)
{
    log(Log::Info, "Subscribed to : %s", topic.c_str());
}

void Link::onUnsubscribed(const std::string& topic)
{
    log(Log::Info, "Unsubscribed from : %s", topic.c_str());
}

void Link::onMessageSent(int messageId)
{
    log(Log::Debug, "Message sent  : id=%d", messageId);
}

void Link::onMessageDelivered(int messageId)
{
    log(Log::Debug, "Message delivered : id=%d.", messageId);
}

void Link::onUnsubscribeFailed(const std::string& topic)
{
    log(Log::Info, "Failed to unsubscribe from : %s.", topic.c_str());
}

void Link::onMessageSendFailed(int messageId)
{
    log(Log::Error, "Message send failed (id=%d).", messageId);
}

} // namespace MQTT
