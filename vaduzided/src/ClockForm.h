#pragma once
// The clock text "YYYYMMDDTHHMMSS+HHMM" of the clock commands.
#include <string>

namespace Vaduzided {

// Throws std::out_of_range naming what is wrong unless the text has exactly
// that form with a real month (1-12), day (1-31), hour (0-23), minute and
// second (0-59).
void checkClockText(const std::string& text);

} // namespace Vaduzided
