#pragma once
// Helpers shared by Date, Time and DateTime for their broken-down time fields.
#include <ctime>
#include <mutex>
#include <string>

#include "Clock.h"

namespace TimeFields {

// strftime into 128 bytes; a longer result comes out empty. Under the zone
// lock, since "%s" converts the fields as local time.
inline std::string format(const struct tm& fields, const char* format)
{
    char buffer[128];
    std::lock_guard lock(Clock::zoneMutex());
    size_t length = strftime(buffer, sizeof buffer, format, &fields);
    return std::string(buffer, length);
}

// mktime under the zone lock: normalises the fields as local time.
inline time_t normaliseLocal(struct tm& fields)
{
    std::lock_guard lock(Clock::zoneMutex());
    return mktime(&fields);
}

} // namespace TimeFields
