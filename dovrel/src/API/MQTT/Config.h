#pragma once
// The "mqtt" section of the settings file: broker, login and base topic.
#include <string>

#include "Settings.h"

namespace ulvo::Dovrel::API::MQTT {

class Config : public SettingStore {
public:
    Config();
    std::string url() const { return get("url").toString(); }
    std::string username() const { return get("username").toString(); }
    std::string password() const { return get("password").toString(); }
    std::string base() const { return get("base").toString(); }
};

} // namespace ulvo::Dovrel::API::MQTT
