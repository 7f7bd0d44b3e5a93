#pragma once
// The test program's own clock_settime and getuid take the place of the C
// library's for everything linked into it: no test can set the machine's
// clock, and a test can act as another user.
#include <ctime>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace inspector_test {

// Seconds handed to clock_settime since the last call, in order.
std::vector<time_t> takeClockSets();
// errno that clock_settime fails with (0: it succeeds).
void setClockError(int error);
// Uid that getuid reports (nullopt: the real one).
void setUid(std::optional<uid_t> uid);

} // namespace inspector_test
