#pragma once
// In-process signal: callbacks (slots) identified by connection ids, called
// in connection order by emit(). Every emission then posts a semaphore, so a
// thread can wait for one (the synchronous call pattern of message services).
//
// emit() holds the signal's lock while the slots run: a slot must not
// connect to, disconnect from or emit the signal that is calling it. In
// return, once disconnect() has returned the slot is never called again.
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Mutex.h"
#include "Semaphore.h"

template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Returns the new slot's id (1 for the first). An empty function object
    // is refused with std::invalid_argument.
    int connect(Slot slot) const
    {
        if (!slot)
            throw std::invalid_argument("Signal::connect: empty slot");
        std::lock_guard<Mutex> guard(m_lock);
        const int id = ++m_lastId;
        m_slots.emplace(id, std::move(slot));
        return id;
    }

    // Connects a call of method on object.
    template <typename Object, typename Method>
    int connect_member(Object* object, Method method) const
    {
        return connect([object, method](Args... args) { std::invoke(method, object, args...); });
    }

    bool disconnect(int id) const
    {
        std::lock_guard<Mutex> guard(m_lock);
        return m_slots.erase(id) > 0;
    }

    // Calls every slot in connection order, then posts the emission
    // semaphore once (also when there are no slots).
    void emit(Args... args) const
    {
        {
            std::lock_guard<Mutex> guard(m_lock);
            for (const auto& [id, slot] : m_slots) {
                Slot call = slot;
                call(args...);
            }
        }
        m_emitted.Post(1);
    }

    // Takes one emission: 0 does not wait, negative waits without limit.
    bool wait(int milliseconds) const { return m_emitted.Wait(milliseconds); }

private:
    mutable Mutex m_lock;
    mutable std::map<int, Slot> m_slots;
    mutable int m_lastId = 0;
    mutable Semaphore m_emitted{"", 0, 1};
};
