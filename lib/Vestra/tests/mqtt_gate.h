#pragma once
// A gate for the handlers of a service under test: each that passes it waits
// (30 s at most, stretched by the time factor) until the test opens it, and the test can wait until a
// number of them arrived.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "TimeFactor.h"

// Blocks the handlers that pass it until opened.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_lock);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait_for(lock, testsupport::scaled(std::chrono::seconds(30)), [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool waitArrived(int count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, testsupport::scaled(std::chrono::seconds(10)), [&] { return m_waiting >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};
