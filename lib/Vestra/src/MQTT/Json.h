#pragma once
// Compact JSON text as the MQTT layer sends it: members in key order, non-ASCII
// bytes unescaped, and invalid UTF-8 replaced instead of throwing midway
// through the handling of a message.
#include <nlohmann/json.hpp>
#include <string>

namespace MQTT {

inline std::string dumpJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace MQTT
