/*
 * Seeds the settings store with the default poll period, ready for the settings file to override.
 */
#include "Config.h"

namespace ulvo::Dovrel {

Config::Config()
{
    Log::print(Log::Debug, "[Config] Loading default configuration.");
    set("statusPeriod", DefaultStatusPeriod);
}

} // namespace ulvo::Dovrel
