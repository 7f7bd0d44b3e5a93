#include "API/MQTT/Config.h"
#include "API/MQTT/Service.h"
#include "API/TCP/Config.h"
#include "Config.h"
#include "Printers/Custom/TL60/Config.h"
#include "Printers/Custom/mPlus2/Config.h"
#include "Rules.h"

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
            {"device defaults", devices}};
}
