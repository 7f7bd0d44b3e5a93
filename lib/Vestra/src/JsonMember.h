#pragma once
// Typed reads of the members of a JSON payload. Integers go through the
// checked conversions of Number.h (whole numbers within the target's range,
// never cut or wrapped); every other kind must be exactly the kind asked for.
// A missing or unfit member throws std::invalid_argument naming the key and
// never quoting the value (payloads may hold secrets).
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Number.h"
#include "String.h"

namespace JsonMember {

// The value as T, or an exception naming `key`.
template <typename T>
T as(const nlohmann::json& value, const std::string& key, Number::Text text = Number::Text::Refuse)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean())
            return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (const auto number = Number::integer<T>(value, text))
            return *number;
        throw std::invalid_argument("Value of key '" + key + "' is not a whole number in range");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (const auto number = Number::finite(value, text))
            return static_cast<T>(*number);
        throw std::invalid_argument("Value of key '" + key + "' is not a finite number");
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string())
            return value.get<std::string>();
    } else {
        return value.get<T>();
    }
    throw std::invalid_argument("Value of key '" + key + "' has the wrong type");
}

// The member `key` of `object`: it must be there.
template <typename T>
T required(const nlohmann::json& object, const std::string& key, Number::Text text = Number::Text::Refuse)
{
    if (!object.is_object())
        throw std::invalid_argument("Missing key '" + key + "'");
    const auto found = object.find(key);
    if (found == object.end())
        throw std::invalid_argument("Missing key '" + key + "'");
    return as<T>(*found, key, text);
}

// The member `key` of `object`, or `fallback` when the object lacks it (or is
// not an object); a present null also gives the fallback when nullIsAbsent.
template <typename T>
T optional(const nlohmann::json& object, const std::string& key, T fallback, bool nullIsAbsent = false)
{
    if (!object.is_object())
        return fallback;
    const auto found = object.find(key);
    if (found == object.end() || (nullIsAbsent && found->is_null()))
        return fallback;
    return as<T>(*found, key);
}

// "Unknown key '<under><member>'" for the first member of an object that is
// not one of `names`; nothing when every member is, or for a value that is no
// object. The name is cut as String::excerpt cuts it.
inline std::optional<std::string> unknownMember(const nlohmann::json& object, const std::vector<std::string>& names,
                                                const std::string& under = "")
{
    if (!object.is_object())
        return std::nullopt;
    for (const auto& member : object.items())
        if (std::find(names.begin(), names.end(), member.key()) == names.end())
            return "Unknown key '" + String::excerpt(under + member.key()) + "'";
    return std::nullopt;
}

} // namespace JsonMember
