/*
 * Seeds the status period with its default and reads it back as a whole number from 0 to INT_MAX.
 */
#include "Config.h"

#include <climits>

#include "Number.h"

namespace ulvo::Savren {

Config::Config()
{
    Log::info("[Config] Loading default configuration.");
    set("statusPeriod", Variant(int(DefaultStatusPeriod)));
}

std::optional<uint32_t> Config::statusPeriod() const
{
    return Number::integer<uint32_t>(get("statusPeriod"), 0u, uint32_t(INT_MAX));
}

} // namespace ulvo::Savren
