#include "Number.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "Variant.h"

namespace Number {

std::optional<int64_t> parseDecimal(const std::string& text)
{
    const char* first = text.data();
    const char* last = first + text.size();
    const bool plus = first != last && *first == '+';
    if (plus)
        ++first;
    // from_chars takes '-' itself; one sign at most, followed by a digit.
    const char* digits = (!plus && first != last && *first == '-') ? first + 1 : first;
    if (digits == last || *digits < '0' || *digits > '9')
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 10);
    if (error != std::errc() || end != last)
        return std::nullopt;
    return value;
}

std::optional<int64_t> fromJson(const nlohmann::json& value, Text text)
{
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return value.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(number);
    }
    case nlohmann::json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number)
            return std::nullopt;
        return truncated<int64_t>(number);
    }
    case nlohmann::json::value_t::string:
        if (text == Text::Accept)
            return parseDecimal(value.get_ref<const std::string&>());
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<int64_t> fromVariant(const Variant& value)
{
    // The low bits of a larger integer are not the number that was sent.
    if (value.isCut())
        return std::nullopt;
    switch (value.type()) {
    case Variant::Integer:
    case Variant::Unsigned:
    case Variant::String:
        return parseDecimal(value.toString());
    case Variant::Double: {
        const double number = value.toDouble();
        if (!std::isfinite(number) || std::trunc(number) != number)
            return std::nullopt;
        return truncated<int64_t>(number);
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> finite(const nlohmann::json& value, Text text)
{
    double number = 0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string() && text == Text::Accept) {
        const std::string& s = value.get_ref<const std::string&>();
        const bool plus = !s.empty() && s.front() == '+';
        const char* first = s.data() + (plus ? 1 : 0);
        const auto [end, error] = std::from_chars(first, s.data() + s.size(), number);
        if (s.empty() || (plus && s.size() > 1 && s[1] == '-') || error != std::errc() ||
            end != s.data() + s.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

} // namespace Number
