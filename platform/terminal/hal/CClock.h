#pragma once
// The terminal's hardware clock. Reading gives the system clock in UTC;
// setting is recorded and never applied to the host.
#include <ctime>

namespace hal {

class CClock {
public:
    struct tm getTime() const;
    int setTime(const struct tm& time);
};

} // namespace hal
