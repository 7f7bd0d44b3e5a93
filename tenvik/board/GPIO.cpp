/*
 * Models one pin and translates between its names, its JSON form and the board's type code. The
 * text tables drive both parsing and printing, and values pass through normalised() so that they
 * fit the encoding.
 */
#include "board/GPIO.h"

#include "String.h"

#include <stdexcept>

namespace ulvo::Board {

namespace {

struct PinType {
    const char* text;
    GPIO::Mode mode;
    GPIO::Encoding encoding;
};

constexpr PinType PIN_TYPES[] = {
    {"digitalIn", GPIO::Input, GPIO::Digital},
    {"digitalOut", GPIO::Output, GPIO::Digital},
    {"analogIn", GPIO::Input, GPIO::Analog},
};

// Indexed by the Resistor value, so the order must follow that enum.
constexpr const char* RESISTOR_TEXTS[] = {"floating", "pullUp", "pullDown"};

const PinType& pinType(const std::string& text)
{
    for (const PinType& type : PIN_TYPES)
        if (text == type.text)
            return type;
    throw std::runtime_error(String::format("Mode %s is invalid", String::excerpt(text).c_str()));
}

} // namespace

GPIO::GPIO(Mode mode, Encoding encoding, Resistor resistor, unsigned value)
    : mode(mode), encoding(encoding), hasResistor(true), resistor(resistor), value(normalised(value))
{
}

GPIO::GPIO(Mode mode, Encoding encoding, unsigned value)
    : mode(mode), encoding(encoding), hasResistor(false), resistor(Floating), value(normalised(value))
{
}

// Depends on encoding, which is declared before value and therefore already set when the
// constructors call this.
uint16_t GPIO::normalised(uint64_t raw) const
{
    return encoding == Digital ? uint16_t(raw != 0) : uint16_t(raw);
}

GPIO::Mode GPIO::strToMode(const std::string& text)
{
    return pinType(text).mode;
}

GPIO::Encoding GPIO::strToEncoding(const std::string& text)
{
    return pinType(text).encoding;
}

GPIO::Resistor GPIO::strToResistor(const std::string& text)
{
    if (text.empty())
        return Floating;
    for (int r = Floating; r <= PullDown; ++r)
        if (text == RESISTOR_TEXTS[r])
            return Resistor(r);
    throw std::runtime_error(String::format("Resistor %s is invalid", String::excerpt(text).c_str()));
}

int GPIO::typeToInt(Mode mode, Encoding encoding)
{
    if (mode == Output)
        return 0;
    return encoding == Digital ? 1 : 2;
}

nlohmann::json GPIO::toJson() const
{
    nlohmann::json j;
    j["mode"] = mode == Output ? "digitalOut" : encoding == Digital ? "digitalIn" : "analogIn";
    j["value"] = mode == Output ? nlohmann::json(value) : nlohmann::json(nullptr);
    j["resistor"] = mode == Input && hasResistor ? nlohmann::json(RESISTOR_TEXTS[resistor]) : nlohmann::json(nullptr);
    return j;
}

// Applies mode first, because it decides whether resistor or value is looked at. An unknown
// resistor name throws after the mode has changed, so callers that need all or nothing work on a
// copy.
void GPIO::updateFromJson(const nlohmann::json& request)
{
    const auto member = [&](const char* name) -> const nlohmann::json* {
        if (!request.is_object())
            return nullptr;
        const auto it = request.find(name);
        return it == request.end() ? nullptr : &*it;
    };
    if (const auto* m = member("mode"); m && m->is_string()) {
        const PinType& type = pinType(m->get<std::string>()); // throws before any change
        mode = type.mode;
        encoding = type.encoding;
    }
    if (mode == Input) {
        if (const auto* r = member("resistor"); r && r->is_string())
            resistor = strToResistor(r->get<std::string>());
        return;
    }
    const auto* v = member("value");
    // Accepts non-negative integers only. For a digital output 5 becomes 1; -1, 1.0, true or a
    // missing member all lead to 0.
    if (v && v->is_number_integer() && (v->is_number_unsigned() || v->get<int64_t>() >= 0))
        value = normalised(v->get<uint64_t>());
    else
        value = 0;
}

} // namespace ulvo::Board
