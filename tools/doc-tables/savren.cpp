/*
 * Gathers Savren's rules, defaults and MQTT documents into one JSON object.
 */
#include "API/MQTT/Config.h"
#include "API/MQTT/Service.h"
#include "Config.h"
#include "Rules.h"
#include "Screens/TQ40RV25/Config.h"

nlohmann::json doctables::savren()
{
    nlohmann::json defaults = ulvo::Savren::Config().toJson();
    // These two sections come from configurations of their own and replace whatever the main one
    // holds under the same names.
    defaults["mqtt"] = ulvo::Savren::API::MQTT::Config().toJson();
    defaults["screen"] = ulvo::Savren::Screens::TQ40RV25::Config().toJson();
    nlohmann::json documents = nlohmann::json::object();
    for (const auto& [command, members] : ulvo::Savren::API::MQTT::Service::documents())
        documents[command] = membersJson(*members);
    return {{"rules", rulesJson(ulvo::Savren::API::MQTT::Service::schema().rules())},
            {"defaults", defaults},
            {"documents", documents}};
}
