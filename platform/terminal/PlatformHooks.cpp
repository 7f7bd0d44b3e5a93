/*
 * Holds the process-wide set of test hooks and the event log that device calls reach through
 * recordEvent.
 */
#include "PlatformHooks.h"

#include <algorithm>

namespace platform {

void EventLog::record(std::string event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

std::vector<std::string> EventLog::events() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so a caller can walk it while other threads record.
    return m_events;
}

size_t EventLog::count(const std::string& event) const
{
    std::lock_guard lock(m_mutex);
    return size_t(std::count(m_events.begin(), m_events.end(), event));
}

void EventLog::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

Hooks& hooks()
{
    static Hooks instance;
    return instance;
}

void recordEvent(std::string event)
{
    if (EventLog* log = hooks().events)
        log->record(std::move(event));
}

} // namespace platform
