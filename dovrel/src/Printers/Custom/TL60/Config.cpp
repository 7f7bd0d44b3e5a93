/*
 * Holds the TL60's settings as named values: the constructor stores the defaults, merge() lays a
 * block over them under the shared rules, and the getters look the value up afresh at each call.
 */
#include "Printers/Custom/TL60/Config.h"

#include <stdexcept>

#include "Printers/Rules.h"

namespace ulvo::Dovrel::Printers::Custom::TL60 {

const std::map<uint8_t, uint32_t> Config::mCharCodetableToIbmCcsid = {
    {0, 437}, {2, 850}, {3, 860}, {4, 863}, {5, 865}, {14, 737}, {15, 813}, {17, 866}, {19, 858}, {47, 1253},
};

Config::Config()
{
    set("charCodeTableNumber", 19);
    set("fontType", 0);
    set("reverse", true);
}

void Config::merge(const nlohmann::json& block)
{
    mergeBlock(*this, customRules(), block);
}

uint32_t Config::charCodeTableNumber() const { return get("charCodeTableNumber").toUInt(); }
uint32_t Config::fontType() const { return get("fontType").toUInt(); }
bool Config::reverse() const { return get("reverse").toBool(); }

uint32_t Config::ibmCcsid() const
{
    // The default table 19 gives code page 858; a table missing from the map, such as 1, throws.
    const auto entry = mCharCodetableToIbmCcsid.find(uint8_t(charCodeTableNumber()));
    if (entry == mCharCodetableToIbmCcsid.end())
        throw std::runtime_error("Could not map selected charCodetable to a known codepage.");
    return entry->second;
}

} // namespace ulvo::Dovrel::Printers::Custom::TL60
