// Orsine's clock: the terminal's hardware clock (hal::CClock) in place of
// the system clock, with a process-wide offset added to the local time.
#include "Clock.h"

#include "hal/CClock.h"

long Clock_UTCOffset = 0;

struct tm Clock::getTime()
{
    struct tm time = hal::CClock().getTime();
    time.tm_sec += static_cast<int>(Clock_UTCOffset);
    // Normalised without the host's time zone: the fields are the hardware
    // clock's plus the offset, whatever TZ says (no daylight-saving jumps).
    const time_t calendar = timegm(&time);
    struct tm result{};
    gmtime_r(&calendar, &result);
    return result;
}

struct tm Clock::getTimeUTC()
{
    return hal::CClock().getTime();
}

int Clock::setTime(const struct tm& time)
{
    return hal::CClock().setTime(time);
}

void Clock::setOffsetFromUTC(long seconds)
{
    Clock_UTCOffset = seconds;
}

time_t Clock::seconds()
{
    struct tm time = getTime();
    return timegm(&time);
}

long Clock::elapsedSeconds(time_t since)
{
    return static_cast<long>(seconds() - since);
}
