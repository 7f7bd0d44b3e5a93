/*
 * Reads the system's clocks as milliseconds, writes the current time as a compact text and reads
 * such text back, and sets the real-time clock. Conversions that depend on the process's time zone
 * share one mutex; it is not recursive, so code holding it must not call getTime() or local().
 */
#include "Clock.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "String.h"
#include "DateTime.h"

namespace {

double readMillis(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return (static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec)) / 1e6;
}

constexpr const char* compactFormat = "%Y%m%dT%H%M%S%z";

} // namespace

double Clock::millis()
{
    return readMillis(CLOCK_REALTIME);
}

double Clock::elapsedMillis(double since)
{
    // Negative when the system clock was set back in between; monotonicMillis() has no such jumps.
    return millis() - since;
}

double Clock::monotonicMillis()
{
    return readMillis(CLOCK_MONOTONIC);
}

std::mutex& Clock::zoneMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string Clock::local()
{
    return DateTime::currentDateTime().toString(compactFormat);
}

std::string Clock::utc()
{
    return DateTime::currentDateTimeUTC().toString(compactFormat);
}

DateTime Clock::fromString(const std::string& text)
{
    if (text.size() != 20)
        return DateTime(Date(), Time());
    auto field = [&](size_t at, size_t length) {
        return static_cast<int>(String::toInteger(text.substr(at, length), 10));
    };
    // Zone offset in minutes: "20240131T235959-0130" gives 60 * 1 + 30 = 90, then -90 for the
    // sign.
    int offset = 60 * field(16, 2) + field(18, 2);
    if (text[15] == '-')
        offset = -offset;
    return DateTime(Date(field(0, 4), field(4, 2), field(6, 2)),
                    Time(field(9, 2), field(11, 2), field(13, 2), offset));
}

void Clock::setSystemClock(const DateTime& when)
{
    struct tm fields = when.toCTime();
    time_t seconds;
    {
        std::lock_guard lock(zoneMutex());
        seconds = mktime(&fields);
    }
    timespec ts{};
    ts.tv_sec = seconds;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        throw std::invalid_argument(std::string("clock_settime() failed: ") + std::strerror(errno));
}
