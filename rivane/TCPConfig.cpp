#include "TCPConfig.h"

namespace IPC::TCP {

Config::Config()
{
    defaults();
}

Config::Config(const nlohmann::json& value)
{
    defaults();
    merge(value);
}

void Config::defaults()
{
    auto& self = static_cast<nlohmann::json&>(*this);
    self["enabled"] = false;
    self["listen_port"] = 1415;
    self["localonly"] = true;
}

const nlohmann::json& Config::defaultValues() const
{
    static const nlohmann::json values = Config().toJson();
    return values;
}

bool Config::enabled() const
{
    return readBool({"enabled"});
}

int32_t Config::listenPort() const
{
    return readInt32({"listen_port"});
}

bool Config::localonly() const
{
    return readBool({"localonly"});
}

void Config::setListenPort(int32_t port)
{
    static_cast<nlohmann::json&>(*this)["listen_port"] = port;
}

void Config::setLocalonly(bool localonly)
{
    static_cast<nlohmann::json&>(*this)["localonly"] = localonly;
}

} // namespace IPC::TCP
