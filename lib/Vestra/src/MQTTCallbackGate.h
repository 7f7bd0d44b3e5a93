#pragma once
// Admits calls from the MQTT library's threads into an object while it lives
// and lets its destructor wait until the calls in progress have returned, so
// that no callback runs into a half-destroyed owner.
#include <condition_variable>
#include <mutex>

class MQTTCallbackGate {
public:
    // Runs f unless the gate is closed; true when it ran.
    template <typename F>
    bool run(F&& f)
    {
        if (!enter())
            return false;
        Pass pass(*this);
        f();
        return true;
    }

    // Refuses new calls and waits for those in progress, except one that the
    // calling thread itself is inside (closing from within a callback).
    void close()
    {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        const int own = t_inside == this ? t_depth : 0;
        m_idle.wait(lock, [&] { return m_active <= own; });
    }

    // Whether close() has begun.
    bool closing() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    struct Pass {
        explicit Pass(MQTTCallbackGate& gate) : gate(gate), outer(t_inside), outerDepth(t_depth)
        {
            t_inside = &gate;
            t_depth = outer == &gate ? outerDepth + 1 : 1;
        }
        ~Pass()
        {
            t_inside = outer;
            t_depth = outerDepth;
            gate.leave();
        }
        MQTTCallbackGate& gate;
        const MQTTCallbackGate* outer;
        int outerDepth;
    };

    bool enter()
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        ++m_active;
        return true;
    }

    void leave()
    {
        std::lock_guard lock(m_mutex);
        --m_active;
        m_idle.notify_all();
    }

    static inline thread_local const MQTTCallbackGate* t_inside = nullptr;
    static inline thread_local int t_depth = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_active = 0;
    bool m_closed = false;
};
