#pragma once
// Compact JSON text as the MQTT layer sends it: members in key order, non-ASCII
// bytes unescaped, and invalid UTF-8 replaced instead of throwing midway
// through the handling of a message.
#include <nlohmann/json.hpp>
#include <string>

#include "String.h"

namespace MQTT {

inline std::string dumpJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An error as an answer carries it: a text, or each text member of an
// object, cut to String::ErrorTextBytes. An error may quote a request, a
// line or a value; its answer stays a few hundred bytes however long that is.
inline nlohmann::json boundedError(nlohmann::json error)
{
    const auto bound = [](nlohmann::json& text) {
        if (text.is_string())
            text = String::excerpt(text.get_ref<const std::string&>(), String::ErrorTextBytes);
    };
    bound(error);
    if (error.is_object())
        for (nlohmann::json& member : error)
            bound(member);
    return error;
}

} // namespace MQTT
