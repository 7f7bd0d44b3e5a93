#pragma once
// The publications of one broker connection on their way out, in the order
// they were made. A broker takes only so many unacknowledged QoS 1/2
// messages from a client (mosquitto: 20 by default) and drops the rest after
// acknowledging them, so at most that many are handed to the library at
// once; the others wait here, in a queue bounded in count and bytes. A
// publication the queue cannot take is refused, never dropped unseen.
//
// The owner hands items over with its Send function and reports each
// library outcome with settle(). The library is never called with the lock
// held, since its callbacks take it; one thread at a time hands items over,
// so the order holds. A Send that throws counts as a refusal: no slot is
// kept for it and the queue goes on. Header only: the Qt services' client
// uses it too.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class MQTTOutbox {
public:
    // mosquitto's default max_inflight_messages.
    static constexpr int DefaultMaxInflight = 20;
    // Room for a burst of replies; the byte bound holds several payloads of
    // the largest size a service takes.
    static constexpr std::size_t DefaultQueueMessages = 4096;
    static constexpr std::size_t DefaultQueueBytes = 16u << 20;
    // Publications handed to the library at once, QoS 0 included (those are
    // settled once written): the library's own queue stays short.
    static constexpr std::size_t MaxHandedOver = 100;

    struct Item {
        uint64_t seq = 0;
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retained = false;
        std::size_t bytes() const { return topic.size() + payload.size(); }
    };
    // Hands an item to the library with its sequence number as the user
    // context of its token; sets the library's message id. False when the
    // library refused it at once.
    using Send = std::function<bool(const Item& item, int& messageId)>;

    enum class Result {
        Taken,         // handed over or queued in turn
        NotConnected,  // and nothing queued
        Full,          // no room now: the queue holds its count or bytes
        TooLarge,      // more bytes than the whole queue holds: never taken
        Refused,       // by the library, at once
    };
    // What a connection's end left behind.
    struct Ended {
        std::size_t unacknowledged = 0;
        std::size_t waiting = 0;
    };

    explicit MQTTOutbox(Send send) : m_send(std::move(send)) {}
    MQTTOutbox(const MQTTOutbox&) = delete;
    MQTTOutbox& operator=(const MQTTOutbox&) = delete;

    void setMaxInflight(int messages)
    {
        std::lock_guard lock(m_lock);
        m_maxInflight = std::max(1, messages);
    }
    void setQueueLimits(std::size_t messages, std::size_t bytes)
    {
        std::lock_guard lock(m_lock);
        m_queueMessages = messages;
        m_queueBytes = bytes;
    }

    // messageId: the library's id when the item went out during this call,
    // else 0; seq: the item's sequence number (for a later settle).
    // fullRun, for logging a flood of refusals once: when Full, how many
    // publications were refused as Full in a row, this one included; when
    // taken, the length of the run of refusals this one ended (0: none).
    Result publish(Item item, int* messageId = nullptr, uint64_t* seq = nullptr, std::size_t* fullRun = nullptr)
    {
        uint64_t own = 0;
        {
            std::lock_guard lock(m_lock);
            if (!m_up && m_queue.empty())
                return Result::NotConnected;
            if (item.bytes() > m_queueBytes)
                return Result::TooLarge;
            if (m_queue.size() >= m_queueMessages || m_queueBytesUsed + item.bytes() > m_queueBytes) {
                if (fullRun)
                    *fullRun = m_fullRun + 1;
                ++m_fullRun;
                return Result::Full;
            }
            if (fullRun)
                *fullRun = m_fullRun;
            m_fullRun = 0;
            own = item.seq = ++m_lastSeq;
            m_queueBytesUsed += item.bytes();
            m_queue.push_back(std::move(item));
        }
        if (seq)
            *seq = own;
        return pump(own, messageId) ? Result::Taken : Result::Refused;
    }

    // The library finished with a publication (acknowledged, written for
    // QoS 0, or failed); true when it was still awaited. A slot is then
    // free: call pump().
    bool settle(uint64_t seq)
    {
        std::lock_guard lock(m_lock);
        const auto it = m_handedOver.find(seq);
        if (it == m_handedOver.end())
            return false;
        if (it->second.qos > 0)
            --m_unacknowledged;
        m_handedOver.erase(it);
        m_lastSettled = std::chrono::steady_clock::now();
        return true;
    }

    // Hands waiting items over while the limits allow; false when the
    // library refused the item `own` at once (its id goes to ownId).
    bool pump(uint64_t own = 0, int* ownId = nullptr)
    {
        bool ownTaken = true;
        std::unique_lock lock(m_lock);
        // The thread pumping already sends what this one would, in order.
        if (m_pumping)
            return true;
        m_pumping = true;
        while (m_up && !m_queue.empty() && m_handedOver.size() < MaxHandedOver) {
            if (m_queue.front().qos > 0 && m_unacknowledged >= static_cast<std::size_t>(m_maxInflight))
                break;
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            m_queueBytesUsed -= item.bytes();
            // Awaited before the library may answer.
            m_handedOver.emplace(item.seq, Handed{item.qos, std::chrono::steady_clock::now()});
            if (item.qos > 0)
                ++m_unacknowledged;
            lock.unlock();
            int id = 0;
            bool sent = false;
            try {
                sent = m_send(item, id);
            } catch (...) {
                // Refused: the slot is given back below and pumping goes on.
            }
            lock.lock();
            if (!sent && m_handedOver.erase(item.seq) && item.qos > 0)
                --m_unacknowledged;
            if (item.seq == own) {
                ownTaken = sent;
                if (ownId)
                    *ownId = id;
            }
        }
        m_pumping = false;
        return ownTaken;
    }

    // The connection is up: waiting items may go.
    void up()
    {
        {
            std::lock_guard lock(m_lock);
            m_up = true;
        }
        pump();
    }

    // The connection ended: what was handed over is awaited no more (the
    // broker keeps no session: it may or may not have arrived, and is not
    // reported as sent); what waits stays for the next connection.
    Ended down()
    {
        std::lock_guard lock(m_lock);
        m_up = false;
        const Ended ended{m_unacknowledged, m_queue.size()};
        m_handedOver.clear();
        m_unacknowledged = 0;
        return ended;
    }

    std::size_t queued() const
    {
        std::lock_guard lock(m_lock);
        return m_queue.size();
    }
    std::size_t inFlight() const
    {
        std::lock_guard lock(m_lock);
        return m_handedOver.size();
    }
    // Since when the library has settled nothing although it holds
    // publications: the later of the oldest hand-over and the last settle;
    // time_point::max() when it holds none. Sequence numbers grow with time.
    std::chrono::steady_clock::time_point stalledSince() const
    {
        std::lock_guard lock(m_lock);
        if (m_handedOver.empty())
            return std::chrono::steady_clock::time_point::max();
        return std::max(m_handedOver.begin()->second.at, m_lastSettled);
    }

private:
    const Send m_send;
    mutable std::mutex m_lock;
    std::deque<Item> m_queue;
    std::size_t m_queueBytesUsed = 0;
    struct Handed {
        int qos = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::map<uint64_t, Handed> m_handedOver;  // by sequence number
    std::size_t m_unacknowledged = 0;      // QoS 1/2 among them
    std::chrono::steady_clock::time_point m_lastSettled;
    uint64_t m_lastSeq = 0;
    std::size_t m_fullRun = 0;  // refused as Full since the queue last took one
    bool m_pumping = false;
    bool m_up = false;
    int m_maxInflight = DefaultMaxInflight;
    std::size_t m_queueMessages = DefaultQueueMessages;
    std::size_t m_queueBytes = DefaultQueueBytes;
};
