#pragma once
// Broker settings of the screen manager: the "mqtt" section of its settings file.
#include <string>

#include "Settings.h"

namespace ulvo::Savren::API::MQTT {

class Config : public SettingStore {
public:
    Config();

    std::string url() const;
    std::string username() const;
    std::string password() const;
    std::string base() const;
};

} // namespace ulvo::Savren::API::MQTT
