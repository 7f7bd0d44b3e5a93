#pragma once
// The terminal's program launcher, through which an outside program is
// started ("launcher" of the platform settings, default
// "/usr/vaduzided/vaduzided"); empty when the settings are broken.
#include <string>

namespace platform {

std::string launcherPath();

} // namespace platform
