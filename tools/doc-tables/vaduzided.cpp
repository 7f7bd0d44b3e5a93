/*
 * Pairs Vaduzided's file rules with the values of its default-made settings.
 */
#include "Config.h"
#include "Manager.h"
#include "Rules.h"

nlohmann::json doctables::vaduzided()
{
    nlohmann::json defaults = Vaduzided::Config().toJson();
    defaults["mqtt"] = Vaduzided::MqttConfig().toJson();
    return {{"rules", rulesJson(Vaduzided::Manager::fileSchema().rules())}, {"defaults", defaults}};
}
