#include "API/MQTT/Service.h"
#include "Rules.h"

nlohmann::json doctables::savren()
{
    return {{"rules", rulesJson(ulvo::Savren::API::MQTT::Service::schema().rules())}};
}
