/*
 * Reads the host's time as UTC, but turns a set request into an event only.
 */
#include "hal/CClock.h"

#include <cstdio>
#include <string>

#include "PlatformHooks.h"

namespace hal {

struct tm CClock::getTime() const
{
    const time_t now = time(nullptr);
    struct tm result {};
    gmtime_r(&now, &result);
    return result;
}

int CClock::setTime(const struct tm& time)
{
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
    std::snprintf(text, sizeof text, "clock.setTime %04d-%02d-%02d %02d:%02d:%02d", time.tm_year + 1900,
                  time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    platform::recordEvent(text);
    return 0;
}

} // namespace hal
