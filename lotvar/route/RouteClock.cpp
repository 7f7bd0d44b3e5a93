#include "RouteClock.h"

#include <QElapsedTimer>

#include <atomic>

namespace RouteClock {

namespace {

qint64 monotonic()
{
    static const QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // Offset by one so that a timer started at the origin is valid.
    return origin.elapsed() + 1;
}

std::atomic<Source> g_source{monotonic};

} // namespace

qint64 nowMs()
{
    return g_source.load()();
}

void setSource(Source source)
{
    g_source.store(source ? source : monotonic);
}

} // namespace RouteClock
