#include "API/MQTT/Config.h"
#include "API/MQTT/Service.h"
#include "API/TCP/Config.h"
#include "Config.h"
#include "Rules.h"

// The printer section's defaults are the printer's: not dumped.
nlohmann::json doctables::dovrel()
{
    nlohmann::json defaults = ulvo::Dovrel::Config().toJson();
    defaults["mqtt"] = ulvo::Dovrel::API::MQTT::Config().toJson();
    defaults["tcp"] = ulvo::Dovrel::API::TCP::Config().toJson();
    return {{"rules", rulesJson(ulvo::Dovrel::API::MQTT::Service::schema().rules())}, {"defaults", defaults}};
}
