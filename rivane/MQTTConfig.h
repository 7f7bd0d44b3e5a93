#pragma once
// The "mqtt" section of Rivane's configuration: whether the MQTT interface
// runs, the broker's address and login, and the base topic.
#include "ConfigSection.h"
#include "MQTT/Schema.h"

#include <string>
#include <vector>

namespace IPC::MQTT {

class Config : public ConfigSection {
public:
    Config();
    // The defaults with the value merged over them (it must be an object).
    explicit Config(const nlohmann::json& value);

    void defaults();
    // What each key of the section holds: the table of a config/set and of
    // the file's section.
    static std::vector<::MQTT::Rule> rules();

    bool enabled() const;
    std::string url() const;
    std::string username() const;
    std::string password() const;
    std::string base() const;

protected:
    const nlohmann::json& defaultValues() const override;
};

} // namespace IPC::MQTT
