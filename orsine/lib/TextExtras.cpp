// Orsine's text helpers.
#include <cctype>

#include "String.h"

namespace String {

// Works in place, one byte at a time, so a multi-byte character is not treated as a unit.
void toUpper(std::string& text)
{
    // std::toupper is undefined for negative values other than EOF, which a byte above 0x7F would
    // be where char is signed; hence the inner cast.
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void toLower(std::string& text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string toLower(const std::string& text)
{
    std::string copy = text;
    toLower(copy);
    return copy;
}

void removeTrailingNewLineChar(std::string& text)
{
    if (const size_t lf = text.rfind('\n'); lf != std::string::npos)
        text.erase(lf, 1);
    if (const size_t cr = text.rfind('\r'); cr != std::string::npos)
        text.erase(cr, 1);
}

void removeComments(std::string& text, const std::string& stops)
{
    // Each character of `stops` counts on its own: with "#;" the text "a=1 ;x" becomes "a=1 ", the
    // space kept.
    if (const size_t at = text.find_first_of(stops); at != std::string::npos)
        text.erase(at);
}

std::string extract(const std::string& text, const std::string& opening, const std::string& closing, size_t start)
{
    const size_t open = text.find_first_of(opening, start);
    if (open == std::string::npos)
        return "";
    const size_t from = std::min(text.size(), open + opening.size());
    // For "a[bc]d" with "[" and "]", open is 1, from 2 and close 4, which gives "bc"; without a
    // closing character the rest of the text is returned.
    const size_t close = text.find_first_of(closing, from);
    return text.substr(from, close == std::string::npos ? std::string::npos : close - from);
}

std::string toHex(const uint8_t* bytes, size_t length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High nibble first: the byte 0x3A gives "3A".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace String
