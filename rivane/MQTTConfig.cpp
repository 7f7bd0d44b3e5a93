/*
 * Keeps the broker settings as a JSON section. Both constructors lay down the defaults first; the
 * second merges an object over them and then puts back the default base if topicFault refuses the
 * merged one. The accessors read through ConfigSection, which turns to defaultValues for a key the
 * section lacks.
 */
#include "MQTTConfig.h"
#include "MQTT/Login.h"

#include "Log.h"
#include "MQTT/Topic.h"

namespace IPC::MQTT {

Config::Config()
{
    defaults();
}

Config::Config(const nlohmann::json& value)
{
    defaults();
    merge(value);
    // A base the broker refuses would cut the service off: the default stays.
    if (const auto fault = ::MQTT::topicFault(base())) {
        Log::warning("[MQTT::Config] mqtt/base is not a usable topic (%s); using the default", fault->c_str());
        static_cast<nlohmann::json&>(*this)["base"] = defaultValues()["base"];
    }
}

void Config::defaults()
{
    auto& self = static_cast<nlohmann::json&>(*this);
    self["enabled"] = true;
    self["url"] = "localhost:1883";
    self["username"] = "";
    self["password"] = "";
    self["base"] = "ulvo/rfid";
}

std::vector<::MQTT::Rule> Config::rules()
{
    std::vector<::MQTT::Rule> rules = {{.key = "enabled", .kind = ::MQTT::Kind::Boolean}};
    // The keys besides "enabled" take their rules from the shared connection table.
    for (::MQTT::Rule& rule : ::MQTT::connectionRules(""))
        rules.push_back(std::move(rule));
    return rules;
}

const nlohmann::json& Config::defaultValues() const
{
    // Made once, on first use. The default constructor does not call defaultValues, so this
    // initialisation cannot re-enter itself.
    static const nlohmann::json values = Config().toJson();
    return values;
}

bool Config::enabled() const
{
    return readBool({"enabled"});
}

std::string Config::url() const
{
    return readString({"url"});
}

std::string Config::username() const
{
    return readString({"username"});
}

std::string Config::password() const
{
    return readString({"password"});
}

std::string Config::base() const
{
    return readString({"base"});
}

} // namespace IPC::MQTT
