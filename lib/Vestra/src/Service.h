#pragma once
// A named unit of work with the hooks onStart, task and onStop, run on the
// caller's thread or on a thread of its own, and stopped with stop() and
// waitStop(). Tasks poll isRunning() to know when to return.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Log.h"
#include "Mutex.h"
#include "Thread.h"

namespace Vestra {

class Service {
public:
    explicit Service(const std::string& name);
    // Stops a service that still runs and waits for its thread. A derived
    // service whose hooks use its own members stops in its own destructor.
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Runs the hooks on the calling thread (returns when task returns) or on
    // a new thread (returns at once). Ignored while running or stopping.
    void run(bool inCallersThread);

    // Asks the task to return; does not wait.
    virtual void stop();

    // Waits for the service's thread to end. Does not ask the task to end:
    // call stop() first.
    void waitStop();

    bool isRunning() const { return m_state.load() == Running; }

    // Writes "[name] " and the formatted message at the given level.
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    const std::string& name() const { return m_name; }

protected:
    virtual void onStart() {}
    virtual void onStop() {}
    virtual void task() {}

private:
    enum State { Created = 0, Running = 1, Stopping = 2, Stopped = 3 };

    static void threadTask(void* service);
    void joinThread();

    std::string m_name;
    Mutex m_control;   // guards m_thread and state changes
    Mutex m_waiting;   // one waitStop at a time
    std::unique_ptr<Thread> m_thread;
    std::atomic<int> m_state{Created};
};

} // namespace Vestra
