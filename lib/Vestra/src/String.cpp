/*
 * Text helpers: printf-style formatting into strings, splitting, trimming, conversion between text
 * and numbers, booleans or hex, and shortening of text for display. They are free functions that
 * share no state, so calls need no order. Integers can be read in two ways: readInteger() refuses
 * a text that is not a number as a whole, while toInteger() takes the number at the front and
 * gives 0 when there is none.
 */
#include "String.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace String {

namespace {

constexpr size_t FirstPassSize = 512;

// Takes an unsigned char because std::isspace is undefined for negative values, which a plain char
// above 0x7F may have.
bool isBlankOrNul(unsigned char c)
{
    return c == '\0' || std::isspace(c);
}

// Calls add(begin, length) for every maximal run of non-delimiter characters.
template <typename Add>
void forEachToken(const std::string& text, const std::string& delimiters, Add add)
{
    size_t start = 0;
    while (start < text.size()) {
        // Without delimiters the whole text is one token.
        size_t end = delimiters.empty() ? std::string::npos : text.find_first_of(delimiters, start);
        if (end == std::string::npos)
            end = text.size();
        // Skips the empty run between neighbouring delimiters: ",a,,b" split at "," gives "a" and
        // "b".
        if (end > start)
            add(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::string vformat(const char* format, va_list args)
{
    char buffer[FirstPassSize];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    std::string result;
    // The length excludes the final NUL: 511 characters fit the buffer, 512 need the second pass.
    // An error (negative length) leaves the result empty.
    if (length > 0 && static_cast<size_t>(length) < sizeof buffer) {
        result.assign(buffer, static_cast<size_t>(length));
    } else if (length > 0) {
        // One byte more for the NUL that vsnprintf writes, cut off again afterwards.
        result.resize(static_cast<size_t>(length) + 1);
        vsnprintf(result.data(), result.size(), format, again);
        result.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return result;
}

std::string format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = vformat(format, args);
    va_end(args);
    return result;
}

std::list<std::string> tokenize(const std::string& text, const std::string& delimiters)
{
    std::list<std::string> tokens;
    forEachToken(text, delimiters, [&](std::string token) { tokens.push_back(std::move(token)); });
    return tokens;
}

std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    forEachToken(text, delimiters, [&](std::string token) { tokens.push_back(std::move(token)); });
    return tokens;
}

// Case does not matter, but blanks are not trimmed: "On" is true, " on" is false.
bool toBool(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"on", "true", "high", "1"})
        if (lower == word)
            return true;
    return false;
}

std::string fromBool(bool value)
{
    return value ? "true" : "false";
}

// Digits and blanks pass, so an empty text does too; a sign or a decimal point does not.
bool isNumeric(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || std::isspace(c);
    });
}

std::vector<uint8_t> fromHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        throw std::invalid_argument("Odd length!");
    static constexpr std::string_view digits = "0123456789ABCDEF";
    auto nibble = [](unsigned char c) {
        size_t value = digits.find(static_cast<char>(std::toupper(c)));
        if (value == std::string_view::npos)
            throw std::invalid_argument("Not a hex digit!");
        return static_cast<uint8_t>(value);
    };
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // The first digit is the high half: "1F" gives 1 << 4 | 15 = 31.
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return bytes;
}

std::string toHex(const std::vector<uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

std::string& ltrim(std::string& text)
{
    auto first = std::find_if_not(text.begin(), text.end(),
                                  [](unsigned char c) { return isBlankOrNul(c); });
    text.erase(text.begin(), first);
    return text;
}

std::string& rtrim(std::string& text)
{
    auto last = std::find_if_not(text.rbegin(), text.rend(),
                                 [](unsigned char c) { return isBlankOrNul(c); });
    // base() points just behind the last character kept; in an all-blank text that is begin(), and
    // everything goes.
    text.erase(last.base(), text.end());
    return text;
}

std::string& trim(std::string& text)
{
    return rtrim(ltrim(text));
}

std::optional<int64_t> readInteger(std::string_view text, int base)
{
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
        text.remove_prefix(1);
    int radix = base == 16 ? 16 : base == 8 ? 8 : 10;
    // Base 0 picks the radix by prefix: "0x1F" is 31, "017" is 15, and a lone "0" stays decimal.
    if (base == 0 && text.size() > 1 && text[0] == '0') {
        radix = text[1] == 'x' ? 16 : 8;
        text.remove_prefix(radix == 16 ? 2 : 1);
    } else if (base == 16 && text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    // from_chars takes no sign, prefix or blank of its own: only digits here.
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, radix);
    // Refuses a text with no digits left ("-", "0x"), trailing characters ("12a") and a magnitude
    // beyond 64 bits.
    if (text.empty() || end != text.data() + text.size() || error != std::errc())
        return std::nullopt;
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0))
        return std::nullopt;
    // Negated while unsigned, where wrapping is defined; negating the lowest value's magnitude as
    // int64_t would overflow.
    return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

// Reads as far as the number goes: "12abc" gives 12, "abc" gives 0. With base 0 a prefix counts
// only at the very start, before any blank or sign.
int64_t toInteger(const std::string& text, int base)
{
    size_t skip = 0;
    if (base == 0) {
        if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
            base = 16;
            skip = 2;
        } else if (!text.empty() && text[0] == '0') {
            base = 8;
            skip = 1;
        } else {
            base = 10;
        }
    }
    std::istringstream in(text.substr(skip));
    in >> (base == 16 ? std::hex : base == 8 ? std::oct : std::dec);
    // On overflow extraction stores the 64-bit limit; on no number, 0.
    int64_t value = 0;
    in >> value;
    return value;
}

std::string fromInteger(int64_t value, int base, int width, char fill)
{
    std::ostringstream out;
    // Hex shows a negative value as its 64-bit two's complement, so -1 becomes sixteen f's.
    out << (base == 16 ? std::hex : std::dec) << value;
    std::string text = out.str();
    // Pads at the front and cuts nothing: 255 in base 16 with width 4 and fill '0' gives "00ff".
    if (width > 0 && text.size() < static_cast<size_t>(width))
        text.insert(0, static_cast<size_t>(width) - text.size(), fill);
    return text;
}

double toDouble(const std::string& text)
{
    std::istringstream in(text);
    double value = 0.0;
    in >> value;
    return value;
}

// The stream's default precision keeps six significant digits: 3.14159265 becomes "3.14159".
std::string fromDouble(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string escapeControls(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; a tab becomes
        // "\x09". A backslash is not escaped, so the result cannot be reliably turned back.
        if (byte >= 0x20 && byte != 0x7F) {
            shown.push_back(c);
            continue;
        }
        shown.append("\\x");
        shown.push_back(digits[byte >> 4]);
        shown.push_back(digits[byte & 15]);
    }
    return shown;
}

// Moves a cut back to the start of the character it would split: in the bytes 61 C3 A9, a cut at 2
// becomes 1. A position past the end gives the text's size.
size_t utf8Boundary(std::string_view text, size_t at)
{
    size_t end = std::min(at, text.size());
    // A sequence is at most four bytes: three continuation bytes at most.
    for (int i = 0; i < 3 && end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++i)
        --end;
    return end;
}

std::string excerpt(std::string_view text, size_t most)
{
    if (text.size() <= most)
        return std::string(text);
    const size_t end = utf8Boundary(text, most);
    // The count starts from the real cut, not from most, so it includes bytes given up for the
    // boundary. The suffix comes on top of most.
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6 (" + std::to_string(text.size() - end) + " more bytes)";
}

} // namespace String
