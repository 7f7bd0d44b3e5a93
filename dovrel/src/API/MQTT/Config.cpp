#include "API/MQTT/Config.h"

namespace ulvo::Dovrel::API::MQTT {

Config::Config()
{
    Log::print(Log::Debug, "[MQTT::Config] Loading default configuration.");
    set("url", std::string("127.0.0.1:1883"));
    set("username", std::string("VestraUser"));
    // The broker's factory login; a setting, so each vehicle can change it.
    set("password", std::string("quillbrake"));
    set("base", std::string("ulvo/dovrel"));
}

} // namespace ulvo::Dovrel::API::MQTT
