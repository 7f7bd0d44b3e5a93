#pragma once
// The monotonic milliseconds behind the route's timers (stop debounce and
// dwell time). Tests install a clock of their own to replay trips quickly.
#include <QtGlobal>

namespace RouteClock {

using Source = qint64 (*)();

qint64 nowMs();
// nullptr restores the monotonic clock.
void setSource(Source source);

} // namespace RouteClock

// An elapsed-time timer over RouteClock; invalid until started.
class RouteTimer {
public:
    void start() { m_start = RouteClock::nowMs(); }
    void invalidate() { m_start = -1; }
    bool isValid() const { return m_start >= 0; }
    qint64 elapsed() const { return isValid() ? RouteClock::nowMs() - m_start : 0; }

private:
    qint64 m_start = -1;
};
