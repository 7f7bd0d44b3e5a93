#include "RFIDKey.h"

#include "JsonMember.h"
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
    // A SAM key entry and its version are bytes.
    const int32_t position = JsonMember::required<uint8_t>(value, "position");
    const int32_t version = JsonMember::required<uint8_t>(value, "version");
    const std::string data = JsonMember::optional<std::string>(value, "data", std::string());
    return std::make_shared<Key>(position, version, data);
}

} // namespace RFID
