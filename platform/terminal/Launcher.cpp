/*
 * Takes the launcher path from an installed hook first, otherwise from the settings.
 */
#include "Launcher.h"

#include "PlatformHooks.h"
#include "PlatformSettings.h"

namespace platform {

std::string launcherPath()
{
    if (hooks().launcher)
        return *hooks().launcher;
    return settings::text("launcher", "/usr/vaduzided/vaduzided").value_or("");
}

} // namespace platform
