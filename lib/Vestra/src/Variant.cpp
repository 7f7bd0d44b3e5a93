#include "Variant.h"

#include <cstdint>
#include <stdexcept>

#include "String.h"
#include "VariantMap.h"

Variant::Variant(const std::string& text) : m_text(text), m_type(String) {}

Variant::Variant(const char* text) : m_type(String)
{
    // Building a std::string from null is undefined, so it is refused first; assignment from a
    // pointer passes through here too and leaves its target unchanged on a throw.
    if (text == nullptr)
        throw std::logic_error("basic_string: construction from null is not valid");
    m_text = text;
}

Variant::Variant(int value) { assign(value, Integer); }
Variant::Variant(unsigned int value) { assign(value, Unsigned); }
// Where char is signed, the cast keeps byte 0xE9 as 233 instead of -23.
Variant::Variant(char value) { assign(static_cast<unsigned char>(value), Unsigned); }
Variant::Variant(unsigned char value) { assign(value, Unsigned); }
Variant::Variant(bool value) : m_text(String::fromBool(value)), m_type(Boolean) {}

Variant::Variant(const VariantMap& map)
    : m_text(map.toJson().dump(-1, ' ', false)), m_type(Map)
{
}

Variant Variant::emptyContainer(bool list)
{
    Variant value;
    value.m_text = list ? "[]" : "{}";
    value.m_type = Map;
    return value;
}

Variant Variant::cutInteger(int64_t low, Type type)
{
    Variant value;
    value.assign(low, type);
    // Set after assign, which clears the mark.
    value.m_cut = true;
    return value;
}

Variant& Variant::operator=(const std::string& text)
{
    m_text = text;
    m_type = String;
    m_cut = false;
    return *this;
}

Variant& Variant::operator=(const char* text)
{
    return *this = Variant(text);
}

Variant& Variant::operator=(unsigned char value)
{
    // Equality compares tags, so an assigned byte 5 differs from a constructed one, which is
    // Unsigned.
    assign(value, Integer);
    return *this;
}

Variant& Variant::operator=(unsigned short value)
{
    assign(value, Integer);
    return *this;
}

Variant& Variant::operator=(int value)
{
    assign(value, Integer);
    return *this;
}

Variant& Variant::operator=(long value)
{
    assign(static_cast<int32_t>(value), Integer);
    return *this;
}

Variant& Variant::operator=(unsigned int value)
{
    assign(value, Unsigned);
    return *this;
}

Variant& Variant::operator=(unsigned long value)
{
    assign(static_cast<uint32_t>(value), Unsigned);
    return *this;
}

Variant& Variant::operator=(double value)
{
    m_text = String::fromDouble(value);
    m_type = Double;
    m_cut = false;
    return *this;
}

Variant& Variant::operator=(bool value)
{
    m_text = String::fromBool(value);
    m_type = Boolean;
    m_cut = false;
    return *this;
}

// The 64-bit parameter holds both 32-bit ranges, so 4294967295 is not written as negative.
void Variant::assign(int64_t value, Type type)
{
    m_text = String::fromInteger(value, 10, 1, '0');
    m_type = type;
    m_cut = false;
}

int64_t Variant::integer() const
{
    if (m_type != Double)
        return String::readInteger(m_text, 0).value_or(0);
    // Cut toward zero, within the 64-bit range (NaN gives 0).
    const double value = String::toDouble(m_text);
    // As a double this rounds up to 2^63, the first value too large for int64_t; the checks come
    // before the cast because casting beyond the range is undefined. -2.9 gives -2.
    constexpr double limit = 9223372036854775807.0;
    return value != value ? 0 : value >= limit ? INT64_MAX : value <= -limit ? INT64_MIN : int64_t(value);
}

int32_t Variant::toInt() const
{
    // Keeps the low 32 bits: 3000000000 becomes -1294967296.
    return static_cast<int32_t>(static_cast<uint32_t>(integer()));
}

uint32_t Variant::toUInt() const
{
    return static_cast<uint32_t>(integer());
}

Variant::operator unsigned char() const
{
    return static_cast<unsigned char>(integer());
}

Variant::operator unsigned short() const
{
    return static_cast<unsigned short>(integer());
}

double Variant::toDouble() const
{
    return String::toDouble(m_text);
}

bool Variant::toBool() const
{
    return String::toBool(m_text);
}

VariantMap Variant::toMap() const
{
    VariantMap map;
    // The tag decides: a String that holds JSON text still gives an empty map.
    if (m_type == Map)
        map.fromJson(nlohmann::json::parse(m_text));
    return map;
}
