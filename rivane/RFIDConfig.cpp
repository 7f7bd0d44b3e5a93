#include "RFIDConfig.h"

#include "String.h"

namespace RFID {

namespace {

// Calls f(name, value) for each entry of a list-like value: an object's
// members in key order, an array's elements named by their index, a single
// value once with an empty name, nothing for null.
template <typename F>
void forEachEntry(const nlohmann::json& node, F f)
{
    if (node.is_null())
        return;
    if (node.is_object()) {
        for (const auto& [name, value] : node.items())
            f(name, value);
    } else if (node.is_array()) {
        size_t index = 0;
        for (const auto& value : node)
            f(std::to_string(index++), value);
    } else {
        f(std::string(), node);
    }
}

} // namespace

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
    self["device"] = "/dev/rfid";
    self["baudrate"] = 115200;
    self["tagTypes"]["highFreq"] = 1;
    self["tagTypes"]["lowFreq"] = 0;
    self["samCheckMsec"] = 600000;
    self["samEnabled"] = true;
    self["firmwarePath"] = ".";
    self["cardTypes"]["ultralight"][0] = "UlvoLUC";
    self["cardTypes"]["ultralight"][1] = "UlvoLUCv2";
    self["cardTypes"]["desfire"]["A9C002"] = "UlvoDESv2";
    self["cardTypes"]["desfire"]["A9C003"] = "UlvoDESv3";
    self["samServer"]["broker"] = "";
    self["samServer"]["username"] = "";
    self["samServer"]["password"] = "";
    self["samServer"]["topics"] = nlohmann::json::array();
    for (const char* topic : {"ulvo/rfid", "ulvo/+/rfid", "ulvo/+/+/rfid"})
        self["samServer"]["topics"].push_back(topic);
}

const nlohmann::json& Config::defaultValues() const
{
    static const nlohmann::json values = Config().toJson();
    return values;
}

std::string Config::device() const
{
    return readString({"device"});
}

uint32_t Config::baudrate() const
{
    return readUInt32({"baudrate"});
}

uint32_t Config::tagTypesHF() const
{
    return readUInt32({"tagTypes", "highFreq"});
}

uint32_t Config::tagTypesLF() const
{
    return readUInt32({"tagTypes", "lowFreq"});
}

uint32_t Config::samCheckPeriod() const
{
    return readUInt32({"samCheckMsec"});
}

bool Config::samEnabled() const
{
    return readBool({"samEnabled"});
}

std::string Config::firmwarePath() const
{
    return readString({"firmwarePath"});
}

std::vector<std::string> Config::ultralightCardTemplates() const
{
    const nlohmann::json& node = value({"cardTypes", "ultralight"});
    std::vector<std::string> names;
    if (node.is_string())
        names.push_back(node.get<std::string>());
    else if (node.is_array())
        for (const auto& element : node)
            names.push_back(element.get<std::string>());
    return names;
}

std::map<int32_t, std::string> Config::desfireCardTemplates() const
{
    std::map<int32_t, std::string> templates;
    forEachEntry(value({"cardTypes", "desfire"}), [&](const std::string& name, const nlohmann::json& entry) {
        std::string templateName = entry.get<std::string>();
        templates[static_cast<int32_t>(String::toInteger(name, 16))] = std::move(templateName);
    });
    return templates;
}

Config::SAMServer Config::samServer() const
{
    SAMServer server;
    server.broker = readString({"samServer", "broker"});
    server.username = readString({"samServer", "username"});
    server.password = readString({"samServer", "password"});
    forEachEntry(value({"samServer", "topics"}), [&](const std::string&, const nlohmann::json& topic) {
        server.topics.push_back(topic.get<std::string>());
    });
    return server;
}

void Config::setDevice(const std::string& device)
{
    static_cast<nlohmann::json&>(*this)["device"] = device;
}

void Config::setBaudrate(uint32_t baudrate)
{
    static_cast<nlohmann::json&>(*this)["baudrate"] = baudrate;
}

std::vector<uint8_t> Config::keyStoreKey() const
{
    const nlohmann::json& self = *this;
    auto key = self.find("keyStoreKey");
    if (key == self.end() || !key->is_string() || key->get<std::string>().size() != 48)
        return {};
    try {
        return String::fromHex(key->get<std::string>());
    } catch (const std::exception&) {
        return {};
    }
}

std::map<std::string, Config::UnlockKey> Config::samUnlockKeys() const
{
    std::map<std::string, UnlockKey> keys;
    const nlohmann::json& self = *this;
    const auto node = self.find("samUnlockKeys");
    if (node == self.end() || !node->is_object())
        return keys;
    for (const auto& [label, entry] : node->items()) {
        if (!entry.is_object())
            continue;
        const auto position = entry.find("position");
        const auto version = entry.find("version");
        const auto data = entry.find("data");
        if (position == entry.end() || !position->is_number_integer() || version == entry.end() ||
            !version->is_number_integer() || data == entry.end() || !data->is_string())
            continue;
        keys[label] = UnlockKey{position->get<int32_t>(), version->get<int32_t>(), data->get<std::string>()};
    }
    return keys;
}

uint32_t Config::rebootWaitMsec() const
{
    const nlohmann::json& self = *this;
    const auto node = self.find("rebootWaitMsec");
    if (node == self.end())
        return DefaultRebootWaitMsec;
    return node->get<uint32_t>();
}

bool Config::samCommandsEnabled() const
{
    const nlohmann::json& self = *this;
    const auto node = self.find("samCommandsEnabled");
    return node == self.end() ? true : node->get<bool>();
}

std::string Config::samFilePath() const
{
    const nlohmann::json& self = *this;
    const auto node = self.find("samFilePath");
    return node == self.end() ? std::string(".") : node->get<std::string>();
}

} // namespace RFID
