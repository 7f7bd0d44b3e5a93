#include "MQTTConfig.h"
#include "RFIDConfig.h"
#include "Rules.h"
#include "TCPConfig.h"

// Rivane's broker section has a table of its own (what config/set checks);
// every section has its defaults in its default-made settings.
nlohmann::json doctables::rivane()
{
    return {{"rules", rulesJson(::MQTT::under("mqtt", IPC::MQTT::Config::rules()))},
            {"defaults",
             {{"mqtt", IPC::MQTT::Config().toJson()},
              {"tcp", IPC::TCP::Config().toJson()},
              {"rfid", RFID::Config().toJson()}}}};
}
