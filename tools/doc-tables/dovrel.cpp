#include "API/MQTT/Service.h"
#include "Rules.h"

nlohmann::json doctables::dovrel()
{
    return {{"rules", rulesJson(ulvo::Dovrel::API::MQTT::Service::schema().rules())}};
}
