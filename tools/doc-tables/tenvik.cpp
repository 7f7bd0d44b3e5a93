#include "MQTT/Config.h"
#include "Rules.h"
#include "Version.h"
#include "board/Config.h"
#include "mqtt/ConfigMqttAdaptor.h"
#include "tcp/Service.h"

// The board's own values (pins, serial ports, power outputs) are the
// board's: a default-made section holds none of them.
nlohmann::json doctables::tenvik()
{
    nlohmann::json defaults = {
        {"mqtt", ulvo::Config::MqttAdaptor::section(MQTT::Config("ulvo/tenvik", "MQTT"))},
        {"tcp", ulvo::Board::TCP::Config().toJson()},
        {"device", ulvo::Board::Config(true, true).toJson()},
    };
    return {{"rules", rulesJson(ulvo::Config::MqttAdaptor::fileSchema().rules())}, {"defaults", defaults}};
}
