#include "posman/CPosControl.h"

#include "PlatformHooks.h"
#include "PlatformSettings.h"

namespace posman {

bool CPosControl::reboot()
{
    platform::recordEvent("posControl.reboot");
    const auto accepted = platform::settings::boolean("rebootAccepted", true);
    return accepted && *accepted;
}

} // namespace posman
