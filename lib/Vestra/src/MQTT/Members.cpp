#include "MQTT/Members.h"

#include <cmath>

#include "Number.h"
#include "String.h"

namespace MQTT {

namespace {

std::string memberPath(const std::string& prefix, const std::string& name)
{
    return prefix.empty() ? name : prefix + "/" + name;
}

std::string ownName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// " from MIN to MAX" for a bounded range; an open one says nothing.
std::string wholeRangeText(const Member& member)
{
    if (!std::isfinite(member.min) || !std::isfinite(member.max))
        return "";
    return " from " + std::to_string(static_cast<long long>(member.min)) + " to "
           + std::to_string(static_cast<long long>(member.max));
}

} // namespace

const Member* Members::find(const std::string& pattern) const
{
    for (const Member& member : m_members)
        if (member.path == pattern)
            return &member;
    return nullptr;
}

std::optional<std::string> Members::fault(const nlohmann::json& document) const
{
    if (!document.is_object())
        return std::string("The document is not an object");
    for (auto it = document.begin(); it != document.end(); ++it)
        if (auto fault = faultIn(it.value(), it.key(), it.key()))
            return fault;
    return std::nullopt;
}

// The walk follows the table, whose paths are a few pieces deep: it never
// goes deeper than the table's deepest entry, whatever the document holds.
std::optional<std::string> Members::faultIn(const nlohmann::json& value, const std::string& path,
                                            const std::string& pattern) const
{
    const Member* member = find(pattern);
    if (!member)
        return "Unknown key '" + String::excerpt(path) + "'";
    // Named as the member's own name, as the readers of each member name it.
    const std::string name = ownName(path);
    switch (member->kind) {
    case MemberKind::Text:
        if (!value.is_string())
            return "Value of key '" + String::excerpt(name) + "' has the wrong type";
        return std::nullopt;
    case MemberKind::Boolean:
        if (!value.is_boolean())
            return "Value of key '" + String::excerpt(name) + "' has the wrong type";
        return std::nullopt;
    case MemberKind::Number:
    case MemberKind::Integer: {
        if (!value.is_number())
            return "Value of key '" + String::excerpt(name) + "' is not a number";
        if (member->kind == MemberKind::Number)
            return std::nullopt;
        const std::optional<long long> whole = Number::integer<long long>(value);
        if (!whole || double(*whole) < member->min || double(*whole) > member->max)
            return "'" + String::excerpt(name) + "' is not a whole number" + wholeRangeText(*member) + ": "
                   + String::excerpt(value.dump());
        return std::nullopt;
    }
    case MemberKind::Object:
        if (!value.is_object())
            return "Value of key '" + String::excerpt(name) + "' has the wrong type";
        for (auto it = value.begin(); it != value.end(); ++it)
            if (auto fault = faultIn(it.value(), memberPath(path, it.key()), memberPath(pattern, it.key())))
                return fault;
        return std::nullopt;
    case MemberKind::List:
        if (!value.is_array())
            return "'" + String::excerpt(name) + "' is not a list";
        for (size_t i = 0; i < value.size(); ++i)
            if (auto fault = faultIn(value[i], memberPath(path, std::to_string(i)), memberPath(pattern, "*")))
                return fault;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace MQTT
