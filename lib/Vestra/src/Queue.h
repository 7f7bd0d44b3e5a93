#pragma once
// Bounded, thread-safe first-in first-out queue. Any number of threads may
// send; items are received in the order they were sent.
#include <deque>
#include <mutex>

#include "Mutex.h"
#include "Semaphore.h"

template <typename T>
class Queue {
public:
    explicit Queue(int capacity) : m_count("", 0, capacity > 0 ? unsigned(capacity) : 0u) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends the item; false when the queue already holds its capacity.
    bool send(const T& item)
    {
        std::lock_guard<Mutex> guard(m_lock);
        if (m_items.size() >= m_count.GetMaxCount())
            return false;
        m_items.push_back(item);
        return m_count.Post(1);
    }

    // Takes the first item, waiting at most `milliseconds` for one
    // (0: no wait, negative: without limit).
    bool receive(int milliseconds, T& item)
    {
        if (!m_count.Wait(milliseconds))
            return false;
        std::lock_guard<Mutex> guard(m_lock);
        item = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    unsigned capacity() const { return m_count.GetMaxCount(); }

private:
    Semaphore m_count;  // one count per queued item
    Mutex m_lock;
    std::deque<T> m_items;
};
