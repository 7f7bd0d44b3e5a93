#pragma once
// The replies of one broker service on their way out, in the order they were
// made. A reply goes out at once when the link is up and nothing waits before
// it; one the link cannot take now (it is down, or its outbox is full) waits
// here and leaves in order as soon as the link takes it: on the next
// connection, on the next reply, and every RetryEvery while the link is up
// and something waits. So a full outbox delays replies, never silences them.
// One thread sends at a time and a reply waits behind every older one, so a
// reply made during a flush never overtakes one held before it.
//
// Bounded in count and in bytes: past that the oldest waiting reply is
// dropped. A run of drops is logged once when it begins and once, with its
// count, when a reply goes out again; a reply the link refuses for good (too
// large for its outbox, refused by the library while connected) is logged
// and dropped, so it never holds the ones behind it.
//
// A reply for a request goes back only to the broker the request came in
// on, where its caller is: one tagged with another broker than the link's
// waits while the link is down (it may come back there) and is dropped,
// logged with its count, once the link is up on the other broker. Messages
// not tagged (status, events) go out wherever the link is.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Log.h"
#include "MQTTOutbox.h"

namespace MQTT {

// A message a service publishes; whether its topic is relative to a base is
// the publisher's convention. An empty payload is not published (a handler's
// "no reply") unless the message is marked to go out even so.
struct Outgoing {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
    bool evenEmpty = false;  // an event that carries nothing but its topic
    // The base a relative topic is under; empty: the publisher's base when
    // it goes out. A reply keeps the base its request came in on.
    std::string base{};
    // The broker a reply is for (brokerTag of the connection its request
    // came in on); empty: any.
    std::string broker{};

    bool publishable() const { return evenEmpty || !payload.empty(); }
};

class Holdback {
public:
    static constexpr size_t MaxCount = 256;
    static constexpr size_t MaxBytes = 4u << 20;
    static constexpr std::chrono::milliseconds RetryEvery{50};

    // What the link did with a reply offered to it.
    enum class Offer {
        Taken,
        Later,  // not now: the link is down or its outbox full
        Never,  // refused for good
    };
    // The offer of an outbox's answer; a refusal by the library while the
    // link is down is the link's going, not the reply's fault.
    static Offer offerOf(MQTTOutbox::Result result, bool connected)
    {
        switch (result) {
        case MQTTOutbox::Result::Taken:
            return Offer::Taken;
        case MQTTOutbox::Result::NotConnected:
        case MQTTOutbox::Result::Full:
            return Offer::Later;
        case MQTTOutbox::Result::Refused:
            return connected ? Offer::Never : Offer::Later;
        case MQTTOutbox::Result::TooLarge:
        case MQTTOutbox::Result::Elsewhere:
        case MQTTOutbox::Result::Repeated:
            return Offer::Never;
        }
        return Offer::Never;
    }

    // The text a reply the link refused for good is answered with, so that
    // its caller hears why instead of nothing.
    static std::string refusedText(const std::string& topic, MQTTOutbox::Result result, std::size_t bytes)
    {
        return "Reply on " + topic + " not sent: " + MQTTOutbox::refusalText(result, bytes);
    }
    // Whether the owner answers that refusal: not one for a caller on
    // another broker, who would not hear it here.
    static bool answersRefusal(MQTTOutbox::Result result, bool connected)
    {
        return offerOf(result, connected) == Offer::Never && result != MQTTOutbox::Result::Elsewhere;
    }

    struct Hooks {
        std::function<Offer(const Outgoing&)> send;  // hands one reply to the link; never waits
        std::function<bool()> ready;                 // whether the link is up (worth a try)
        // The brokerTag of the connection the link is on or trying; unset:
        // replies go out wherever the link is.
        std::function<std::string()> broker{};
    };

    // name: the log prefix ("[name] ...").
    Holdback(std::string name, Hooks hooks) : m_name(std::move(name)), m_hooks(std::move(hooks)) {}
    ~Holdback() { close(); }
    Holdback(const Holdback&) = delete;
    Holdback& operator=(const Holdback&) = delete;

    // Sends the reply after every one held before it, now when the link is
    // up; what the link does not take now waits.
    void answer(Outgoing message)
    {
        if (!message.publishable())
            return;
        {
            std::lock_guard lock(m_lock);
            m_bytes += message.payload.size();
            m_held.push_back(std::move(message));
            trim();
        }
        if (m_hooks.ready())
            flush();
        else
            wake();
    }

    // Sends what waits, in order, as far as the link takes it. Never sends
    // under the lock: a publisher may hold the library's own locks while it
    // answers.
    void flush()
    {
        std::unique_lock lock(m_lock);
        // The thread flushing sends what this one would, in order.
        if (m_flushing)
            return;
        m_flushing = true;
        size_t elsewhere = 0;  // dropped in a row: for another broker than the link's
        while (!m_held.empty()) {
            Outgoing message = std::move(m_held.front());
            m_held.pop_front();
            m_bytes -= message.payload.size();
            lock.unlock();
            Offer offer = Offer::Never;
            const bool foreign = !message.broker.empty() && m_hooks.broker && message.broker != m_hooks.broker();
            if (foreign && m_hooks.ready()) {
                lock.lock();
                ++elsewhere;
                ++m_dropped;
                continue;
            }
            // Logged before anything goes out after them.
            logElsewhere(elsewhere);
            try {
                offer = foreign ? Offer::Later : m_hooks.send(message);
            } catch (const std::exception& e) {
                log(Log::Error, "Reply on %s not sent: %s", message.topic.c_str(), e.what());
            }
            lock.lock();
            if (offer == Offer::Later) {
                // Back in front; a drop meanwhile may make it the one dropped.
                m_bytes += message.payload.size();
                m_held.push_front(std::move(message));
                trim();
                break;
            }
            if (offer == Offer::Never) {
                ++m_dropped;
                log(Log::Error, "Reply on %s dropped: the broker link refuses it", message.topic.c_str());
            } else if (m_dropRun > 0) {
                log(Log::Warning, "Replies go out again: %zu were dropped while too many waited for the broker",
                    m_dropRun);
                m_dropRun = 0;
            }
        }
        logElsewhere(elsewhere);
        m_flushing = false;
        startRetries();
    }

    // Ends the retries; call before what the hooks use goes. Replies made
    // after it still go out when the link takes them at once.
    void close()
    {
        std::thread retries;
        {
            std::lock_guard lock(m_lock);
            m_closed = true;
            retries = std::move(m_retries);
        }
        m_wake.notify_all();
        if (retries.joinable())
            retries.join();
    }

    // Whether every reply was handed to the link: none waits here and no
    // flush holds one on its way.
    bool settled() const
    {
        std::lock_guard lock(m_lock);
        return m_held.empty() && !m_flushing;
    }
    bool empty() const
    {
        std::lock_guard lock(m_lock);
        return m_held.empty();
    }
    size_t size() const
    {
        std::lock_guard lock(m_lock);
        return m_held.size();
    }
    // Replies dropped since construction (past the bounds, or refused for good).
    uint64_t dropped() const
    {
        std::lock_guard lock(m_lock);
        return m_dropped;
    }

private:
    // With the lock held: the oldest go while past the bounds.
    void trim()
    {
        while (m_held.size() > MaxCount || m_bytes > MaxBytes) {
            const Outgoing& oldest = m_held.front();
            if (m_dropRun++ == 0)
                log(Log::Warning,
                    "Reply on %s dropped: %zu replies wait for the broker already; further drops are counted until "
                    "replies go out again",
                    oldest.topic.c_str(), m_held.size() - 1);
            ++m_dropped;
            m_bytes -= oldest.payload.size();
            m_held.pop_front();
        }
    }

    // One line for a run of replies dropped for another broker's callers.
    void logElsewhere(size_t& count) const
    {
        if (count == 0)
            return;
        log(Log::Warning,
            "%zu repl%s dropped: the link is on another broker now, and their callers are on the one their requests "
            "came in on",
            count, count == 1 ? "y" : "ies");
        count = 0;
    }

    void wake()
    {
        std::lock_guard lock(m_lock);
        startRetries();
    }

    // With the lock held: the thread that retries while something waits,
    // started when first needed and woken when it sleeps for want of
    // anything held (its period between tries stays whole).
    void startRetries()
    {
        if (m_held.empty() || m_closed)
            return;
        if (!m_retries.joinable())
            m_retries = std::thread([this] { retry(); });
        m_wake.notify_all();
    }

    void retry()
    {
        std::unique_lock lock(m_lock);
        while (!m_closed) {
            if (m_held.empty()) {
                m_wake.wait(lock);
                continue;
            }
            // A full period between tries, whatever wakes the thread meanwhile.
            const auto due = std::chrono::steady_clock::now() + RetryEvery;
            m_wake.wait_until(lock, due, [this] { return m_closed; });
            if (m_closed || m_held.empty() || m_flushing)
                continue;
            lock.unlock();
            if (m_hooks.ready())
                flush();
            lock.lock();
        }
    }

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        Log::vprintAfter(level, "[" + m_name + "] ", format, args);
        va_end(args);
    }

    const std::string m_name;
    const Hooks m_hooks;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Outgoing> m_held;
    size_t m_bytes = 0;
    bool m_flushing = false;
    bool m_closed = false;
    size_t m_dropRun = 0;  // dropped past the bounds since a reply last went out
    uint64_t m_dropped = 0;
    std::thread m_retries;
};

} // namespace MQTT
