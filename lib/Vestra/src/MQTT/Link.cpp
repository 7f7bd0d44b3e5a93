#include "MQTT/Link.h"
#include "MQTT/Holdback.h"
#include "MQTT/Schema.h"

#include <algorithm>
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
    Log::vprintAfter(level, "[" + m_name + "] ", format, args);
    va_end(args);
}

void Link::setClientId(const std::string& clientId)
{
    std::lock_guard attempt(m_attemptLock);
    m_client.setClientId(clientId);
}

void Link::setKeepAlive(int seconds)
{
    std::lock_guard attempt(m_attemptLock);
    m_client.setKeepAlive(seconds);
}

void Link::setWill(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    std::lock_guard lock(m_settingsLock);
    m_will = Will{topic, payload, qos, retained};
}

void Link::connect(const std::unique_lock<std::mutex>&)
{
    // The hooks may be slow (a login read from a file): a stop meanwhile
    // waits on the attempt lock and is seen below.
    if (!m_running)
        return;
    const Login login = m_hooks.login ? m_hooks.login() : Login{};
    std::optional<Will> will = m_hooks.will ? m_hooks.will() : std::nullopt;
    if (!will) {
        std::lock_guard lock(m_settingsLock);
        will = m_will;
    }
    if (!m_running)
        return;
    m_client.setUrl(login.url);
    m_client.setUsername(login.username);
    m_client.setPassword(login.password);
    // Tagged as the services tag their replies: what waits for another
    // broker is dropped when this connection comes up.
    m_client.setBrokerTag(MQTT::brokerTag(login.url, login.username));
    if (will)
        m_client.setWill(will->topic, will->payload, will->qos, will->retained);
    try {
        m_client.connect();
    } catch (const std::exception&) {
        // The library refuses the URL itself; its text may quote the URL.
        log(Log::Error, "Cannot connect to '%s': not a usable broker URL.", maskedUrl(login.url).c_str());
        scheduleRetry();
    }
}

template <typename F>
void Link::callHook(F&& f)
{
    std::lock_guard hold(m_hookLock);
    if (!m_running)
        return;
    m_hookThread = std::this_thread::get_id();
    f();
    m_hookThread = std::thread::id();
}

void Link::beginGeneration(bool running)
{
    // Callbacks and retries of the previous generation find it outdated.
    std::lock_guard lock(m_workLock);
    ++m_generation;
    m_retryDue = false;
    m_retryHeld = false;
    m_restartDue = false;
    m_failedTopics.clear();
    m_running = running;
    // A worker that slept while stopped watches the publications now.
    m_work.notify_all();
}

void Link::holdRetries()
{
    {
        std::lock_guard lock(m_workLock);
        m_retryHeld = true;
        m_retryDue = false;
        m_restartDue = false;
    }
    std::lock_guard attempt(m_attemptLock);
}

void Link::start()
{
    std::lock_guard life(m_lifeLock);
    if (m_running)
        return;
    std::unique_lock attempt(m_attemptLock);
    // A connection that outlived the last stop would never report itself
    // again: it is closed, so the new one subscribes as every one does.
    if (m_client.isConnected()) {
        m_client.disconnect(0);
        waitState(false, DisconnectWaitMs);
    }
    beginGeneration(true);
    connect(attempt);
}

void Link::stop(int waitMs)
{
    std::lock_guard life(m_lifeLock);
    if (!m_running)
        return;
    beginGeneration(false);
    // An attempt or a hook under way ends first: nothing connects or calls
    // a hook after this.
    { std::lock_guard attempt(m_attemptLock); }
    if (m_hookThread.load() != std::this_thread::get_id()) {
        std::lock_guard hold(m_hookLock);
    }
    if (!m_client.isConnected()) {
        m_client.disconnect(0);
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    // The library's thread delivers the acknowledgements: it is not held
    // waiting for them.
    if (waitMs > 0 && m_hookThread.load() != std::this_thread::get_id() &&
        !waitUntil([this] { return !m_client.isConnected() || m_client.queued() + m_client.inFlight() == 0; }, end))
        log(Log::Warning, "Disconnecting with %zu publication(s) the broker has not acknowledged.",
            m_client.queued() + m_client.inFlight());
    m_client.disconnect(0);
    if (waitMs > 0)
        waitUntil([this] { return !m_client.isConnected(); }, end);
}

bool Link::waitState(bool connected, int timeoutMs)
{
    if (timeoutMs < 0)
        return waitUntil([&] { return m_client.isConnected() == connected; }, std::chrono::steady_clock::time_point::max());
    return waitUntil([&] { return m_client.isConnected() == connected; },
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

bool Link::waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end)
{
    // The client is never asked while m_workLock is held: its callbacks take
    // that lock while holding the library's own.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::unique_lock lock(m_workLock);
        m_connectionChanged.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

void Link::setSettleDeadline(std::chrono::milliseconds deadline)
{
    std::lock_guard lock(m_workLock);
    m_settleDeadline = deadline;
    m_work.notify_all();
}

void Link::restart()
{
    std::lock_guard lock(m_workLock);
    if (!m_running || m_retryHeld)
        return;
    m_restartDue = true;
    m_work.notify_all();
}

bool Link::publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                   const std::string& broker)
{
    return m_client.publish(topic, payload, qos, retained, broker);
}

bool Link::waitConnected(int timeoutMs)
{
    return waitState(true, timeoutMs);
}

void Link::scheduleRetry()
{
    std::lock_guard lock(m_workLock);
    if (!m_running || m_retryHeld)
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
        if (m_running) {
            // A retained publication given up goes again once its time has
            // come; the client is not asked under the lock.
            lock.unlock();
            m_client.offerAgain();
            lock.lock();
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_restartDue) {
            m_restartDue = false;
            const uint64_t generation = m_generation;
            lock.unlock();
            {
                std::unique_lock attempt(m_attemptLock);
                if (m_hooks.restarting && m_running)
                    m_hooks.restarting();
                if (m_client.isConnected()) {
                    // What was published before goes out first (the answer to
                    // the set that asked for the restart): the library's
                    // disconnect would overtake its queue.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(DisconnectWaitMs);
                    while (m_client.isConnected() && m_client.inFlight() + m_client.queued() > 0 &&
                           std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    m_client.disconnect(0);
                    waitState(false, DisconnectWaitMs);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(RestartPauseMs));
                bool current = false;
                {
                    std::lock_guard again(m_workLock);
                    // The disconnect's own retry is not needed: we connect now.
                    current = m_generation == generation && !m_retryHeld;
                    if (current)
                        m_retryDue = false;
                }
                if (current)
                    connect(attempt);
            }
            lock.lock();
            continue;
        }
        if (m_retryDue && now >= m_retryAt) {
            m_retryDue = false;
            const uint64_t generation = m_retryGeneration;
            lock.unlock();
            {
                // The generation is checked again under the attempt lock: a
                // stop in between has opened a new one and is waiting.
                std::unique_lock attempt(m_attemptLock);
                bool current = false;
                {
                    std::lock_guard again(m_workLock);
                    current = generation == m_generation && m_running && !m_retryHeld;
                }
                if (current && !m_client.isConnected()) {
                    log(Log::Info, "Reconnecting to the broker.");
                    connect(attempt);
                }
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
        // A broker whose queue towards this client is full drops every
        // packet for it, acknowledgements included (mosquitto 2.0): the
        // publications they were for hold the broker's window on an open
        // connection, and nothing would go out on it again. A connection
        // whose bytes still move (a large publication on a slow link) works,
        // and one made again for the same publications gives them longer.
        const auto stalled = m_client.stalledSince();
        const bool watched = m_running && !m_retryHeld && stalled != std::chrono::steady_clock::time_point::max();
        const auto deadline = m_client.stallDeadline(m_settleDeadline);
        if (watched && now - stalled >= deadline) {
            log(Log::Warning, "The broker has acknowledged nothing and taken no byte for %lld ms: the connection is made again.",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - stalled).count()));
            m_restartDue = true;
            continue;
        }
        auto wake = std::chrono::steady_clock::time_point::max();
        if (m_retryDue)
            wake = m_retryAt;
        // Publications handed over later are looked at within a second.
        if (m_running)
            wake = std::min(wake, watched ? std::min(stalled + deadline, now + std::chrono::seconds(1))
                                          : now + std::chrono::seconds(1));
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
    {
        std::lock_guard lock(m_workLock);
        m_connectionChanged.notify_all();
    }
    if (!m_running) {
        // An attempt that completed after a stop: a stopped link keeps no connection.
        m_client.disconnect(0);
        return;
    }
    ++m_connections;
    callHook([this] {
        // Every connection subscribes again: the broker keeps no session.
        if (m_hooks.topics)
            for (const std::string& topic : m_hooks.topics())
                m_client.subscribe(topic, 0);
        if (m_hooks.connected)
            m_hooks.connected();
    });
}

void Link::onDisconnected()
{
    log(Log::Info, "Disconnected from MQTT Broker.");
    {
        std::lock_guard lock(m_workLock);
        m_connectionChanged.notify_all();
    }
    if (m_hooks.disconnected)
        callHook(m_hooks.disconnected);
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
        callHook([&] { m_hooks.received(topic, payload, qos, retained); });
}

void Link::onSubscribed(const std::string& topic)
{
    if (m_traceSubscriptions)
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

void Link::onPublicationGivenUp(const std::string& topic, std::size_t bytes)
{
    if (m_hooks.givenUp)
        callHook([&] { m_hooks.givenUp(topic, bytes); });
}

} // namespace MQTT
