#pragma once
// Checked conversions of outside numbers (MQTT payloads, settings, card
// fields) into fixed-width integers. A value that is not an integer within the
// target's range is refused (nullopt): never cut, wrapped, rounded or read in
// another base.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Variant.h"

namespace Number {

// Whether a decimal text ("-12", "+7", "0042") is also accepted where a JSON
// number is expected. Hexadecimal, octal, spaces and fractions never are.
enum class Text { Refuse, Accept };

// A whole decimal text: optional sign, then digits only; beyond int64 refused.
std::optional<int64_t> parseDecimal(const std::string& text);

// A JSON integer, or a float with an integral value ("5.0"), or (with
// Text::Accept) a decimal text; bool, null, containers and fractions refused.
std::optional<int64_t> fromJson(const nlohmann::json& value, Text text = Text::Refuse);

// A value read from a flattened document: Integer and Unsigned tags, integral
// Doubles and decimal Strings; Null, Boolean and Map refused, and so is an
// integer the document held beyond 32 bits (Variant::isCut).
std::optional<int64_t> fromVariant(const Variant& value);

// A finite JSON number (a decimal text too with Text::Accept).
std::optional<double> finite(const nlohmann::json& value, Text text = Text::Refuse);

// The value when lo <= value <= hi.
template <typename T>
std::optional<T> inRange(std::optional<int64_t> value, T lo = std::numeric_limits<T>::min(),
                         T hi = std::numeric_limits<T>::max())
{
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(int64_t));
    if (!value)
        return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        if (*value < 0 || static_cast<uint64_t>(*value) < static_cast<uint64_t>(lo) ||
            static_cast<uint64_t>(*value) > static_cast<uint64_t>(hi))
            return std::nullopt;
    } else {
        if (*value < static_cast<int64_t>(lo) || *value > static_cast<int64_t>(hi))
            return std::nullopt;
    }
    return static_cast<T>(*value);
}

// A double turned into T only when finite and within [lo, hi] after
// truncation toward zero: the one safe float-to-integer conversion.
template <typename T>
std::optional<T> truncated(double value, T lo = std::numeric_limits<T>::min(),
                           T hi = std::numeric_limits<T>::max())
{
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(int64_t));
    if (!std::isfinite(value))
        return std::nullopt;
    const double whole = std::trunc(value);
    // 2^63 is exactly representable; anything at or past it does not fit.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
        return std::nullopt;
    return inRange<T>(static_cast<int64_t>(whole), lo, hi);
}

// Shorthands: fromJson / fromVariant then inRange.
template <typename T>
std::optional<T> integer(const nlohmann::json& value, Text text = Text::Refuse,
                         T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max())
{
    return inRange<T>(fromJson(value, text), lo, hi);
}

template <typename T>
std::optional<T> integer(const Variant& value, T lo = std::numeric_limits<T>::min(),
                         T hi = std::numeric_limits<T>::max())
{
    return inRange<T>(fromVariant(value), lo, hi);
}

} // namespace Number
