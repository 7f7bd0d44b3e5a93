#pragma once
// A thread that runs a plain function or the overridden task(), with a stop
// request that the body polls through terminated().
#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "Semaphore.h"

class Thread {
public:
    using Function = void (*)(void*);

    explicit Thread(Function function = nullptr, void* argument = nullptr);
    // Asks the body to stop and joins it. A class that overrides task() must
    // terminate and join in its own destructor: by the time this one runs the
    // derived part is gone.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the body; false while it still runs or when the system refuses.
    // The argument is used only when none was given at construction.
    bool run(void* argument = nullptr);

    // Waits for the body to end; false from the thread itself or when there
    // is nothing to join.
    bool join();

    // Posts a stop request; the body decides when to look at it.
    void terminate();

    // Takes a pending stop request: 0 does not wait, any other value waits
    // that long (negative: without limit). Doubles as the body's pause.
    bool terminated(int milliseconds);

    bool running() const { return m_running.load() != 0; }

    // True when called on this object's thread.
    bool isCurrent() const;

    static void sleep(int milliseconds);

    // Orsine's build: lets a started thread run on without a join; false
    // when there is nothing to detach.
    bool detach();
    static bool yield();

protected:
    virtual void task(void* argument);

private:
    static void* threadFunction(void* self);

    // What m_handle names: no thread (none started, or joined or detached),
    // one still to be joined or detached, or one a join is waiting for.
    enum class Handle { None, Joinable, Joining };

    Function m_function;
    void* m_argument;
    std::atomic<int> m_running{0};
    // run() holds the lock from creating the thread until it has stored its
    // handle, so nobody, the body included, sees a thread without one.
    mutable std::mutex m_handleLock;
    Handle m_state = Handle::None;
    pthread_t m_handle{};
    uint64_t m_bodies = 0;  // started so far
    Semaphore m_stopRequest;
};
