#include "RFIDKey.h"

#include "Log.h"
#include "String.h"

#include <stdexcept>

namespace RFID {

Key::Key(int32_t position, int32_t version, const std::string& hex) : m_position(position), m_version(version)
{
    try {
        m_data = String::fromHex(hex);
    } catch (const std::invalid_argument& e) {
        Log::error("[Key] ERROR: %s", e.what());
    }
}

std::shared_ptr<Key> Key::fromJson(const nlohmann::json& value)
{
    const int32_t position = value.at("position").get<int32_t>();
    const int32_t version = value.at("version").get<int32_t>();
    const std::string data = value.contains("data") ? value["data"].get<std::string>() : std::string();
    return std::make_shared<Key>(position, version, data);
}

} // namespace RFID
