#include "Config.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

Config::Config()
{
    defaults();
}

void Config::defaults()
{
    set("address", Variant(DefaultAddress));
    set("port", Variant(DefaultPort));
    set("ibmCcsid", Variant(1253));
    set("textFlow", Variant("left"));
    set("retransmit", Variant(3));
    set("etaFormat", Variant("relative"));
}

std::string Config::address() const
{
    return get("address").toString();
}

uint16_t Config::port() const
{
    return static_cast<uint16_t>(get("port").toUInt() & 0xFFFFu);
}

uint32_t Config::ibmCcsid() const
{
    return get("ibmCcsid").toUInt();
}

std::string Config::textFlow() const
{
    return get("textFlow").toString();
}

uint32_t Config::retransmit() const
{
    return get("retransmit").toUInt();
}

std::string Config::etaFormat() const
{
    return get("etaFormat").toString();
}

} // namespace ulvo::Savren::Screens::TQ40RV25
