/*
 * Puts a default under each of four keys in the inherited store; the getters read those keys at
 * call time, so both sides must spell them alike and callers get whatever the store then holds.
 */
#include "API/MQTT/Config.h"

namespace ulvo::Savren::API::MQTT {

Config::Config()
{
    Log::info("[MQTT::Config] Loading default configuration.");
    set("url", Variant("127.0.0.1:1883"));
    set("username", Variant("VestraUser"));
    set("password", Variant("quillbrake"));
    set("base", Variant("ulvo/savren"));
}

std::string Config::url() const
{
    return get("url").toString();
}

std::string Config::username() const
{
    return get("username").toString();
}

std::string Config::password() const
{
    return get("password").toString();
}

std::string Config::base() const
{
    return get("base").toString();
}

} // namespace ulvo::Savren::API::MQTT
