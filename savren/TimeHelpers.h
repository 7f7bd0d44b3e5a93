#pragma once
// Time conversions of the screen manager.
#include <cstdint>

#include "DateTime.h"

namespace ulvo::Savren::Helpers {

// The UTC calendar time of a count of seconds since the epoch. 64-bit, so
// arrival times after January 2038 stay right.
DateTime utcToDateTime(int64_t seconds);

} // namespace ulvo::Savren::Helpers
