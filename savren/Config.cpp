#include "Config.h"

#include <climits>

#include "Number.h"

namespace ulvo::Savren {

Config::Config()
{
    Log::info("[Config] Loading default configuration.");
    set("statusPeriod", Variant(int(DefaultStatusPeriod)));
}

uint32_t Config::statusPeriod() const
{
    return Number::integer<uint32_t>(get("statusPeriod"), 1u, uint32_t(INT_MAX)).value_or(0);
}

} // namespace ulvo::Savren
