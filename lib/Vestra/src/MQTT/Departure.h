#pragma once
// The end of one broker connection as the broker left sees it. A service
// that leaves a broker (a stop, a move, its undo) leaves its "service":
// false there under every base it published its status under on that
// connection, and that is the last it publishes there: once sealed, a
// publication from any other thread (a status made at connection, a status
// timer's) is refused until the next connection begins; the thread that
// sealed goes on with its last words. A publisher holds a Pass while it hands
// a message to the link, so a seal waits for one under way and nothing slips
// in behind the leaving message. No lock is held while a message is handed
// over: a publisher may hold the library's own locks.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace MQTT {

class Departure {
public:
    // How long a seal waits for the publications under way.
    static constexpr std::chrono::milliseconds SealWait{1000};

    class Pass {
    public:
        Pass(Pass&& other) noexcept : m_departure(std::exchange(other.m_departure, nullptr)) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass()
        {
            if (m_departure)
                m_departure->release();
        }
        // Whether the message may go out on this connection.
        bool open() const { return m_departure != nullptr; }

    private:
        friend class Departure;
        explicit Pass(Departure* departure) : m_departure(departure) {}
        Departure* m_departure;
    };

    // A new connection begins: nothing published on it, nothing sealed.
    void begin()
    {
        std::lock_guard lock(m_lock);
        m_sealed = false;
        m_sealer = {};
        m_statusBases.clear();
    }
    // The status topic, relative to the base (the will's).
    void watch(const std::string& statusTopic)
    {
        std::lock_guard lock(m_lock);
        m_statusTopic = statusTopic;
    }

    Pass pass()
    {
        std::lock_guard lock(m_lock);
        if (m_sealed && m_sealer != std::this_thread::get_id())
            return Pass(nullptr);
        ++m_underWay;
        return Pass(this);
    }
    // With an open pass, once the link took it: a message on topic went out
    // under base.
    void note(const std::string& base, const std::string& topic)
    {
        std::lock_guard lock(m_lock);
        if (!m_statusTopic.empty() && topic == m_statusTopic)
            m_statusBases.insert(base);
    }

    // From now on only this thread publishes on the connection; waits (at
    // most SealWait) for the publications other threads have under way.
    void seal()
    {
        std::unique_lock lock(m_lock);
        m_sealed = true;
        m_sealer = std::this_thread::get_id();
        m_settled.wait_for(lock, SealWait, [this] { return m_underWay == 0; });
    }
    // The bases a status went out under on this connection.
    std::set<std::string> statusBases() const
    {
        std::lock_guard lock(m_lock);
        return m_statusBases;
    }

private:
    void release()
    {
        {
            std::lock_guard lock(m_lock);
            --m_underWay;
        }
        m_settled.notify_all();
    }

    mutable std::mutex m_lock;
    std::condition_variable m_settled;
    bool m_sealed = false;
    std::thread::id m_sealer{};
    int m_underWay = 0;
    std::string m_statusTopic;
    std::set<std::string> m_statusBases;
};

} // namespace MQTT
