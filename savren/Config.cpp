#include "Config.h"

namespace ulvo::Savren {

Config::Config()
{
    Log::info("[Config] Loading default configuration.");
    set("statusPeriod", Variant(5000));
}

uint32_t Config::statusPeriod() const
{
    return get("statusPeriod").toUInt();
}

} // namespace ulvo::Savren
