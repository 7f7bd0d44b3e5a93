#include "API/MQTT/Config.h"
#include "API/MQTT/Service.h"
#include "API/TCP/Config.h"
#include "API/TCP/Service.h"
#include "Config.h"
#include "Printers/Custom/TL60/Config.h"
#include "Printers/Custom/mPlus2/Config.h"
#include "Rules.h"

namespace {

// The page commands (the TCP protocol's "@" lines and print/page): each
// command's arguments as its dispatch table reads them.
nlohmann::json pageJson()
{
    using Argument = ulvo::Dovrel::API::TCP::Service::Argument;
    static const std::map<Argument::Kind, const char*> kinds = {
        {Argument::Kind::Text, "text"},
        {Argument::Kind::Hex, "hex"},
        {Argument::Kind::Whole, "integer"},
        {Argument::Kind::Choice, "choice"},
    };
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, arguments] : ulvo::Dovrel::API::TCP::Service::pageCommands()) {
        nlohmann::json list = nlohmann::json::array();
        for (const Argument& argument : arguments) {
            nlohmann::json a = {{"name", argument.name}, {"kind", kinds.at(argument.kind)}};
            if (argument.kind == Argument::Kind::Whole) {
                a["min"] = argument.min;
                a["max"] = argument.max;
            }
            if (!argument.choices.empty())
                a["choices"] = argument.choices;
            if (!argument.unit.empty())
                a["unit"] = argument.unit;
            if (argument.optional)
                a["optional"] = true;
            if (argument.named)
                a["named"] = true;
            if (!argument.byDefault.empty())
                a["default"] = argument.byDefault;
            list.push_back(std::move(a));
        }
        out[name] = std::move(list);
    }
    return out;
}

} // namespace

// The printer section's defaults are the printer's: each Custom model's
// own, apart ("device defaults": the README gives them as "`47` on the
// mPlus2"); the CAPD247's are read from the printer itself.
nlohmann::json doctables::dovrel()
{
    nlohmann::json defaults = ulvo::Dovrel::Config().toJson();
    defaults["mqtt"] = ulvo::Dovrel::API::MQTT::Config().toJson();
    defaults["tcp"] = ulvo::Dovrel::API::TCP::Config().toJson();
    const nlohmann::json devices = {
        {"mPlus2", {{"printer", ulvo::Dovrel::Printers::Custom::mPlus2::Config().toJson()}}},
        {"TL60", {{"printer", ulvo::Dovrel::Printers::Custom::TL60::Config().toJson()}}},
    };
    return {{"rules", rulesJson(ulvo::Dovrel::API::MQTT::Service::schema().rules())},
            {"defaults", defaults},
            {"device defaults", devices},
            {"page", pageJson()}};
}
