/*
 * Builds the rules by which printer settings are checked and passes a settings block through them
 * on its way into a store. The tables are put together at first use and then shared; mergeBlock
 * works with whichever table its caller hands in.
 */
#include "Printers/Rules.h"

#include "Printers/Seiko/CAPD247/Config.h"

namespace ulvo::Dovrel::Printers {

namespace {

std::optional<std::string> notAFlag(const nlohmann::json& value)
{
    if (value.is_boolean() || value == 0 || value == 1)
        return std::nullopt;
    return "expected true or false";
}

} // namespace

::MQTT::Rule flagRule(const std::string& key)
{
    return {.key = key, .kind = ::MQTT::Kind::Any, .check = notAFlag};
}

::MQTT::Rule fieldRule(const std::string& key, unsigned bits)
{
    // Eight bits allow 0 to 255. The count has to stay below the width of unsigned, or the shift
    // is undefined.
    return {.key = key, .kind = ::MQTT::Kind::Integer, .min = 0, .max = static_cast<double>((1u << bits) - 1)};
}

const std::vector<::MQTT::Rule>& customRules()
{
    static const std::vector<::MQTT::Rule> table = {
        fieldRule("charCodeTableNumber", 8),
        fieldRule("fontType", 8),
        flagRule("reverse"),
    };
    return table;
}

void mergeBlock(SettingStore& store, const std::vector<::MQTT::Rule>& rules, const nlohmann::json& block)
{
    store.fromJson(::MQTT::Schema(::MQTT::under("printer", rules)).accepted(block, "printer"));
}

const std::vector<::MQTT::Rule>& printerRules()
{
    static const std::vector<::MQTT::Rule> rules = [] {
        std::vector<::MQTT::Rule> all;
        // charCodeTableNumber stands in both tables with the same range, so the joined list holds
        // it twice.
        for (const auto* table : {&customRules(), &Seiko::CAPD247::Config::rules()})
            all.insert(all.end(), table->begin(), table->end());
        return all;
    }();
    return rules;
}

} // namespace ulvo::Dovrel::Printers
