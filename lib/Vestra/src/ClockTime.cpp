// Broken-down time of now from the system clock. Kept apart from Clock.cpp
// because Orsine's build reads it from the terminal's hardware clock instead.
#include "Clock.h"

#include <mutex>

struct tm Clock::getTime()
{
    time_t now = time(nullptr);
    struct tm result{};
    std::lock_guard lock(zoneMutex());
    localtime_r(&now, &result);
    return result;
}

struct tm Clock::getTimeUTC()
{
    time_t now = time(nullptr);
    struct tm result{};
    gmtime_r(&now, &result);
    return result;
}
