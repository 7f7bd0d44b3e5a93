#include "Types/Style.h"

#include "Number.h"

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
uint32_t numberOf(const nlohmann::json& value)
{
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    if (value.is_number_float()) {
        const auto whole = Number::truncated<int64_t>(value.get<double>());
        if (!whole)
            throw std::invalid_argument("number out of range");
        return static_cast<uint32_t>(*whole);
    }
    return value.get<uint32_t>();
}

} // namespace

void Style::fromJson(const nlohmann::json& j)
{
    if (!j.is_object())
        return;
    if (j.contains("align"))
        mAlign = alignNames().at(j["align"].get<std::string>());
    if (j.contains("type"))
        mType = fontNames().at(j["type"].get<std::string>());
    if (j.contains("bold"))
        mBold = j["bold"].get<bool>();
    if (j.contains("underlined"))
        mUnderlined = j["underlined"].get<bool>();
    if (j.contains("reverse"))
        mReverse = j["reverse"].get<bool>();
    if (j.contains("space"))
        mSpace = numberOf(j["space"]);
    if (j.contains("size"))
        mSize = numberOf(j["size"]);
}

nlohmann::json Style::toJson() const
{
    static const char* const aligns[] = {"left", "center", "right"};
    static const char* const fonts[] = {"A", "B"};
    nlohmann::json j = nlohmann::json::object();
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
