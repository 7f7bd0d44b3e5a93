#pragma once
// Replies made while the broker link is down (a restart under way, a lost
// broker), kept in order for the next connection. Bounded in count and in
// bytes: past that the oldest is dropped and reported to the owner, which
// logs it.
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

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

    bool publishable() const { return evenEmpty || !payload.empty(); }
};

class Holdback {
public:
    static constexpr size_t MaxCount = 256;
    static constexpr size_t MaxBytes = 4u << 20;

    using Send = std::function<bool(const Outgoing&)>;
    using Dropped = std::function<void(const Outgoing&)>;

    explicit Holdback(Dropped dropped) : m_dropped(std::move(dropped)) {}

    bool empty() const
    {
        std::lock_guard lock(m_lock);
        return m_held.empty();
    }

    void hold(Outgoing message)
    {
        std::deque<Outgoing> one;
        one.push_back(std::move(message));
        keep(std::move(one), false);
    }

    // Sends what waits in order until a send fails; that one and the rest
    // stay, before anything held meanwhile. Never sends under the lock: a
    // publisher may hold the library's own locks while it holds a reply.
    void flush(const Send& send)
    {
        std::deque<Outgoing> waiting;
        {
            std::lock_guard lock(m_lock);
            waiting.swap(m_held);
            m_bytes = 0;
        }
        while (!waiting.empty() && send(waiting.front()))
            waiting.pop_front();
        if (!waiting.empty())
            keep(std::move(waiting), true);
    }

private:
    void keep(std::deque<Outgoing> messages, bool first)
    {
        std::deque<Outgoing> dropped;
        {
            std::lock_guard lock(m_lock);
            for (const Outgoing& message : messages)
                m_bytes += message.payload.size();
            m_held.insert(first ? m_held.begin() : m_held.end(), std::make_move_iterator(messages.begin()),
                          std::make_move_iterator(messages.end()));
            while (m_held.size() > MaxCount || m_bytes > MaxBytes) {
                m_bytes -= m_held.front().payload.size();
                dropped.push_back(std::move(m_held.front()));
                m_held.pop_front();
            }
        }
        if (m_dropped)
            for (const Outgoing& message : dropped)
                m_dropped(message);
    }

    const Dropped m_dropped;
    mutable std::mutex m_lock;
    std::deque<Outgoing> m_held;
    size_t m_bytes = 0;
};

} // namespace MQTT
