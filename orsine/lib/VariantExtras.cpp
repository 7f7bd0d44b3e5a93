// Orsine's additions to Variant and VariantMap.
#include <algorithm>

#include "String.h"
#include "Utils.h"
#include "Variant.h"
#include "VariantMap.h"

// --- Variant --------------------------------------------------------------

Variant::Variant(const std::string& text, Type type) : m_text(text), m_type(type) {}
Variant::Variant(short value) { assign(value, Integer); }
Variant::Variant(unsigned short value) { assign(value, Unsigned); }
// Stored as 32 bits even where long has 64, so only the low half of a wider value remains.
Variant::Variant(long value) { assign(static_cast<int32_t>(value), Integer); }
Variant::Variant(unsigned long value) { assign(static_cast<uint32_t>(value), Unsigned); }
Variant::Variant(double value) : m_text(String::fromDouble(value)), m_type(Double) {}

Variant& Variant::operator=(char value)
{
    // Characters are unsigned bytes on the terminal.
    assign(static_cast<unsigned char>(value), Integer);
    return *this;
}

Variant& Variant::operator=(short value)
{
    assign(value, Integer);
    return *this;
}

Variant& Variant::operator=(const VariantMap& map)
{
    return *this = Variant(map);
}

Variant::operator char() const
{
    return static_cast<char>(integer());
}

Variant::operator short() const
{
    // Only the low 16 bits count, reinterpreted as signed: 65535 comes back as -1.
    return static_cast<short>(static_cast<uint16_t>(integer()));
}

Variant::operator long() const
{
    // The low 32 bits, sign-extended again where long has 64 bits: 4294967295 comes back as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(integer()));
}

Variant::operator unsigned long() const
{
    return static_cast<uint32_t>(integer());
}

Variant::operator double() const
{
    return String::toDouble(m_text);
}

// --- VariantMap -----------------------------------------------------------

void VariantMap::erase(const std::string& key)
{
    m_entries.erase(key);
    // Keys form paths. The slash belongs to the pattern, so erasing "net" is aimed at "net/ip" and
    // not at "network".
    const std::string below = key + "/*";
    std::erase_if(m_entries, [&](const auto& entry) { return Utils::match(entry.first, below); });
}

VariantMap& VariantMap::merge(const VariantMap& other)
{
    // An existing key keeps its value; `other` only fills the gaps. The order of a merge therefore
    // decides which side wins.
    for (const auto& key : other.keys())
        if (!exists(key))
            m_entries[key] = other[key];
    return *this;
}

std::string VariantMap::toString() const
{
    // Ten is the least width of a column; the first pass over the entries widens it to the longest
    // key or value, so that the second pass can print aligned rows.
    size_t keyWidth = 10;
    size_t valueWidth = 10;
    for (const auto& [key, value] : m_entries) {
        keyWidth = std::max(keyWidth, key.size());
        valueWidth = std::max(valueWidth, value.toString().size());
    }
    // The `*` in the format takes its width as an int; passing a size_t through the variable
    // arguments would be undefined.
    const int kw = static_cast<int>(keyWidth);
    const int vw = static_cast<int>(valueWidth);
    std::string border = "+";
    // The extra 2 covers the space on either side of a cell. With both widths at 10, border and
    // rows are 27 characters long.
    border.append(keyWidth + 2, '-').append("+").append(valueWidth + 2, '-').append("+\n");
    std::string text = border;
    text += String::format("| %-*s | %-*s |\n", kw, "KEY", vw, "VALUE");
    text += border;
    for (const auto& [key, value] : m_entries)
        text += String::format("| %-*s : %-*s |\n", kw, key.c_str(), vw, value.toString().c_str());
    text += border;
    return text;
}
