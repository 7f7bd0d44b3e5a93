/*
 * Keeps the screen's settings as loosely typed values and makes them usable on reading. The
 * constructor fills in the defaults, and rules() is the table a new "screen" block is checked
 * against before the driver loads it. The number getters check the range once more and fall back
 * to the default.
 */
#include "Config.h"

#include <algorithm>

#include "Number.h"
#include "Screens/TQ40RV25/CodePage.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

namespace {

// Found out by trial: a number the converter rejects makes toCodePage throw, and the exception
// becomes the reason for refusal. No value means accepted.
std::optional<std::string> unknownCodePage(const nlohmann::json& value)
{
    try {
        toCodePage("", value.get<uint32_t>());
    } catch (const std::exception&) {
        return "not a code page the converter knows";
    }
    return std::nullopt;
}

// A stored whole number within [lo, hi], else the fallback.
uint32_t bounded(const Variant& value, uint32_t lo, uint32_t hi, uint32_t fallback)
{
    return Number::inRange<uint32_t>(Number::fromVariant(value), lo, hi).value_or(fallback);
}

} // namespace

Config::Config()
{
    defaults();
}

void Config::defaults()
{
    set("address", Variant(DefaultAddress));
    set("port", Variant(DefaultPort));
    set("ibmCcsid", Variant(DefaultIbmCcsid));
    set("textFlow", Variant("left"));
    set("retransmit", Variant(DefaultRetransmit));
    set("etaFormat", Variant("relative"));
}

const std::vector<::MQTT::Rule>& Config::rules()
{
    using ::MQTT::Kind;
    // The two text settings have no list of allowed words, because their readers look for one word
    // and treat any other as the opposite case.
    static const std::vector<::MQTT::Rule> table = {
        {.key = "address", .kind = Kind::Host},
        {.key = "port", .kind = Kind::Integer, .min = 1, .max = 65535},
        {.key = "ibmCcsid", .kind = Kind::Integer, .min = 1, .max = 65535, .check = unknownCodePage},
        {.key = "textFlow", .kind = Kind::Text},
        {.key = "retransmit", .kind = Kind::Integer, .min = 0, .max = MaxRetransmit},
        {.key = "etaFormat", .kind = Kind::Text},
    };
    return table;
}

std::string Config::address() const
{
    return get("address").toString();
}

uint16_t Config::port() const
{
    // A stored 70000 is above 65535 and reads as 6000; without the check the cast would turn it
    // into 4464.
    return static_cast<uint16_t>(bounded(get("port"), 1, 65535, DefaultPort));
}

uint32_t Config::ibmCcsid() const
{
    return bounded(get("ibmCcsid"), 1, 65535, DefaultIbmCcsid);
}

std::string Config::textFlow() const
{
    return get("textFlow").toString();
}

uint32_t Config::retransmit() const
{
    return bounded(get("retransmit"), 0, MaxRetransmit, DefaultRetransmit);
}

std::string Config::etaFormat() const
{
    return get("etaFormat").toString();
}

} // namespace ulvo::Savren::Screens::TQ40RV25
