#include "Rules.h"
#include "mqtt/ConfigMqttAdaptor.h"

nlohmann::json doctables::tenvik()
{
    return {{"rules", rulesJson(ulvo::Config::MqttAdaptor::fileSchema().rules())}};
}
