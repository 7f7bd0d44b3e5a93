/*
 * Turns text and bytes into each other for printing and logging, and looks at symbolic links. The
 * functions share no changing state and do not build on one another, so they can be called in any
 * order. Input the hexadecimal and text functions cannot use is passed through or read as zero,
 * while the link functions and the code page conversion throw std::invalid_argument with the
 * system's or ICU's error number in the text. The conversion goes from UTF-8 to UTF-16, then to
 * the page's bytes, and last swaps the substitution byte for the one the printers show.
 */
#include "Helpers.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace ulvo::Dovrel {

namespace {

// The format must take exactly one int. A text over 95 characters is cut by snprintf, not written
// past the buffer.
std::string formatStatus(const char* format, int status)
{
    char text[96];
    std::snprintf(text, sizeof text, format, status);
    return text;
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The byte the IBM single-byte converters are meant to put for a character
// their page lacks; the printers show 128 in its place.
constexpr char kSubstitute = 0x1A;
constexpr char kMissing = char(0x80);

} // namespace

std::vector<uint8_t> Helpers::hexToBytes(const std::string& hex)
{
    // Padding in front keeps the value: "abc" is read as "0abc" and gives 0x0a, 0xbc.
    std::string digits = hex.size() % 2 ? "0" + hex : hex;
    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const char pair[3] = {digits[i], digits[i + 1], '\0'};
        // strtol stops at the first character that is no digit, so "4g" gives 4 and "g4" gives 0.
        bytes.push_back(uint8_t(std::strtol(pair, nullptr, 16)));
    }
    return bytes;
}

std::string Helpers::bytesToHex(const std::vector<uint8_t>& bytes, bool spaced)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * (spaced ? 3 : 2));
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
        if (spaced)
            text += ' ';
    }
    return text;
}

std::string Helpers::bytesToHex(const uint32_t& value)
{
    // Eight digits and the terminating zero; 32 bits never need more.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(value));
    return text;
}

std::string Helpers::escape(const std::string& text)
{
    // The two strings are paired by index: a newline is found at 4 in `from`, and `to` has 'n'
    // there. The length 12 is given because the first character is a zero, which would otherwise
    // end the literal; a new pair must raise it.
    static const std::string from("\0\a\b\t\n\v\f\r\"'?\\", 12);
    static const std::string to = "0abtnvfr\"'?\\";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const size_t i = from.find(c);
        if (i != std::string::npos) {
            result += '\\';
            result += to[i];
        } else {
            result += c;
        }
    }
    return result;
}

std::string Helpers::escapeChar(const std::string& text, char c)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char ch : text) {
        if (ch == c)
            escaped += '\\';
        escaped += ch;
    }
    return escaped;
}

std::string Helpers::strReplace(const std::string& text, const std::string& pattern,
                                const std::string& replacement)
{
    // An empty pattern is found at every position without moving `from` on, so the loop below
    // would not end.
    if (pattern.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    size_t from = 0;
    // The search resumes behind the match in the source text: "aaa" with "aa" replaced by "b"
    // gives "ba".
    for (size_t at; (at = text.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
        result.append(text, from, at - from);
        result += replacement;
    }
    result.append(text, from, std::string::npos);
    return result;
}

int Helpers::countOccurancesOfString(const std::string& text, const std::string& pattern)
{
    if (pattern.empty())
        return 0;
    int count = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + pattern.size()))
        ++count;
    return count;
}

bool Helpers::isSymlink(const std::string& path)
{
    struct stat info {};
    // lstat looks at the link and not at its target, so a link to a missing file still counts as
    // one.
    if (::lstat(path.c_str(), &info) != 0) {
        // Copied first, because building the message may change errno.
        const int error = errno;
        throw std::invalid_argument("lstat(" + path + ") failed: [" + std::to_string(error) + "] "
                                    + std::strerror(error));
    }
    return S_ISLNK(info.st_mode);
}

std::string Helpers::readSymlink(const std::string& path)
{
    char target[1024];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
        const int error = errno;
        throw std::invalid_argument("readlink(" + path + ") failed: [" + std::to_string(error) + "] "
                                    + std::strerror(error));
    }
    // readlink writes no terminating zero, so the length has to come from its result.
    return std::string(target, size_t(n));
}

std::string Helpers::utf8ToIbmCcsid(const std::string& utf8, uint32_t ccsid)
{
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_openCCSID(int32_t(ccsid), UCNV_IBM, &status));
    // ICU's warnings are negative codes and differ from U_ZERO_ERROR too, so they are refused like
    // errors.
    if (status != U_ZERO_ERROR)
        throw std::invalid_argument(formatStatus("Failed to obtain codepage converter: %d\n", status));

    // ICU's tables for several DOS pages (437, 850, 866, ...) substitute 0x7F;
    // put the IBM substitution byte back so that every page marks a missing
    // character the same way. Pages whose characters take more than one byte
    // keep their own substitution.
    UErrorCode substStatus = U_ZERO_ERROR;
    ucnv_setSubstChars(converter.get(), &kSubstitute, 1, &substStatus);

    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    // One byte per UTF-16 unit is enough for a single-byte page: "é" is two bytes of UTF-8, one
    // unit and one byte here.
    std::string bytes(size_t(text.length()), '\0');
    const UChar* source = text.getBuffer();
    char* target = bytes.data();
    ucnv_fromUnicode(converter.get(), &target, bytes.data() + bytes.size(), &source,
                     source + text.length(), nullptr, true, &status);
    if (status != U_ZERO_ERROR)
        throw std::invalid_argument(formatStatus("Failed to convert char set: %d\n", status));

    // A character beyond U+FFFF takes two units but at most one byte on such a page, so the end of
    // the buffer may be unused.
    bytes.resize(size_t(target - bytes.data()));
    for (char& b : bytes) {
        if (b == kSubstitute)
            b = kMissing;
    }
    return bytes;
}

} // namespace ulvo::Dovrel
