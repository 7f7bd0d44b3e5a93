#include "LPCEvent.h"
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
    // The events published on `event`: each name and what its data holds.
    nlohmann::json events = nlohmann::json::array();
    for (const LPCEvent::Described& event : LPCEvent::described())
        events.push_back({{"name", event.name}, {"data", event.data}});
    return {{"rules", rulesJson(ulvo::Config::MqttAdaptor::fileSchema().rules())},
            {"defaults", defaults},
            {"events", events}};
}
