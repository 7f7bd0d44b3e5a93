/*
 * Converts a text style to and from JSON. Reading first checks every key against the accepted
 * list, then hands each member present to a converter for its kind, which throws on a bad value;
 * absent members keep their current setting. Writing emits all seven members, so its output can be
 * read back as long as both enums hold declared values.
 */
#include "Types/Style.h"

#include "JsonMember.h"
#include "Number.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace ulvo::Dovrel::Types {

namespace {

const std::map<std::string, Style::Align>& alignNames()
{
    static const std::map<std::string, Style::Align> names = {
        {"left", Style::Left}, {"center", Style::Center}, {"right", Style::Right}};
    return names;
}

const std::map<std::string, Style::FontType>& fontNames()
{
    static const std::map<std::string, Style::FontType> names = {{"A", Style::A}, {"B", Style::B}};
    return names;
}

// Any JSON number, converted as the JSON library converts (fractions cut,
// negative integers wrapped); booleans are refused, unlike the library's own
// get, and so is a fraction too large for any integer (its conversion would
// be undefined).
uint32_t numberOf(const nlohmann::json& value, const std::string& key)
{
    if (!value.is_number())
        throw std::invalid_argument("Value of key '" + key + "' is not a number");
    if (value.is_number_float()) {
        const auto whole = Number::truncated<int64_t>(value.get<double>());
        if (!whole)
            throw std::invalid_argument("Value of key '" + key + "' is a number out of range");
        // The cast wraps modulo 2^32, matching the integer path below: -1.5 is cut to -1 and
        // becomes 4294967295, and 2.9 becomes 2.
        return static_cast<uint32_t>(*whole);
    }
    return value.get<uint32_t>();
}

// A name of the table; a refusal names the key and the names it takes.
template <typename T>
T named(const std::map<std::string, T>& names, const nlohmann::json& value, const std::string& key)
{
    // A value that is not a string falls through to the same refusal as an unknown name.
    if (value.is_string())
        if (const auto found = names.find(value.get<std::string>()); found != names.end())
            return found->second;
    // The map iterates in sorted order, so the message lists "center, left, right" whatever the
    // order of the initialiser.
    std::string taken;
    for (const auto& [name, _] : names)
        taken += (taken.empty() ? "" : ", ") + name;
    throw std::invalid_argument("Value of key '" + key + "' is none of " + taken);
}

// Must stay in step with the branches of fromJson: a key handled there but absent here is refused
// as unknown before its branch is reached.
const char* const Keys[] = {"align", "type", "bold", "underlined", "reverse", "space", "size"};

} // namespace

void Style::fromJson(const nlohmann::json& j)
{
    if (!j.is_object())
        return;
    for (const auto& [key, _] : j.items())
        if (std::find(std::begin(Keys), std::end(Keys), key) == std::end(Keys))
            throw std::invalid_argument("Unknown key '" + key + "'");
    if (j.contains("align"))
        mAlign = named(alignNames(), j["align"], "align");
    if (j.contains("type"))
        mType = named(fontNames(), j["type"], "type");
    if (j.contains("bold"))
        mBold = JsonMember::as<bool>(j["bold"], "bold");
    if (j.contains("underlined"))
        mUnderlined = JsonMember::as<bool>(j["underlined"], "underlined");
    if (j.contains("reverse"))
        mReverse = JsonMember::as<bool>(j["reverse"], "reverse");
    if (j.contains("space"))
        mSpace = numberOf(j["space"], "space");
    if (j.contains("size"))
        mSize = numberOf(j["size"], "size");
}

nlohmann::json Style::toJson() const
{
    // Indexed by enumerator value, so the order must follow Left = 0, Center = 1, Right = 2.
    static const char* const aligns[] = {"left", "center", "right"};
    static const char* const fonts[] = {"A", "B"};
    nlohmann::json j = nlohmann::json::object();
    // The setters store any enum value, including one cast from an integer, so the range is
    // checked before indexing. fromJson does not accept "Undefined" back.
    j["align"] = (mAlign >= 0 && mAlign <= 2) ? aligns[mAlign] : "Undefined";
    j["type"] = (mType >= 0 && mType <= 1) ? fonts[mType] : "Undefined";
    j["bold"] = mBold;
    j["underlined"] = mUnderlined;
    j["reverse"] = mReverse;
    j["space"] = mSpace;
    j["size"] = mSize;
    return j;
}

} // namespace ulvo::Dovrel::Types
