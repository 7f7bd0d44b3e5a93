/*
 * Turns epoch seconds into a DateTime by way of text: the UTC fields are printed with one pattern
 * and parsed with the same.
 */
#include "TimeHelpers.h"

#include <ctime>

namespace ulvo::Savren::Helpers {

DateTime utcToDateTime(int64_t seconds)
{
    constexpr const char* pattern = "%Y%m%d%H%M%S";
    const time_t instant = static_cast<time_t>(seconds);
    struct tm fields{};
    gmtime_r(&instant, &fields);
    char text[128] = {};
    strftime(text, sizeof text, pattern, &fields);
    return DateTime::fromString(text, pattern);
}

} // namespace ulvo::Savren::Helpers
