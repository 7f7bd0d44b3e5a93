#pragma once
// Text helpers: printf-style formatting, tokenising, conversions between text
// and booleans, numbers and hexadecimal bytes, trimming. All texts are byte
// strings; comparisons are by byte and case-sensitive.
#include <cstdarg>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace String {

// printf-style formatting without a length limit.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Maximal runs of characters not in `delimiters`, in order; no empty tokens.
std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters);

// True for "on", "true", "high" and "1" in any letter case.
bool toBool(const std::string& text);
std::string fromBool(bool value);

// True when the text holds only decimal digits and white space.
bool isNumeric(const std::string& text);

// Hexadecimal text (either case, no separators) to bytes; throws
// std::invalid_argument "Odd length!" or "Not a hex digit!".
std::vector<uint8_t> fromHex(const std::string& text);
// Two upper-case digits per byte, no separator.
std::string toHex(const std::vector<uint8_t>& bytes);

// Remove white space and NUL bytes in place; return the same text.
std::string& ltrim(std::string& text);
std::string& rtrim(std::string& text);
std::string& trim(std::string& text);

// The whole text as one whole number, or nothing. White space may surround
// it and a sign lead it; every other character must be a digit of the base.
// Base 0 chooses by prefix: "0x" leads hexadecimal digits, another leading 0
// octal digits only (so "09" is no number), else decimal. Base 16 takes an
// optional "0x" or "0X"; base 8 reads octal; every other base decimal.
// Nothing as well for a number beyond the 64-bit range.
std::optional<int64_t> readInteger(std::string_view text, int base = 10);
// The number at the start of the text, for formats that state a number
// followed by more (a name "A9C002-old"): base 0 chooses by prefix ("0x"
// hexadecimal, "0" octal), bases 8 and 16 read their digits, every other base
// decimal; reading stops at the first character that is not a digit of the
// base. Never fails: 0 when there is no number, the 64-bit limit when it
// overflows. Outside input that must be wholly a number goes through
// readInteger.
int64_t toInteger(const std::string& text, int base = 10);
// Base 16 writes lower-case hexadecimal (two's complement when negative),
// every other base decimal; padded on the left to `width` with `fill`.
std::string fromInteger(int64_t value, int base = 10, int width = 1, char fill = '0');

// Stream conversions of a double (0.0 when the text holds no number; %g-like output).
double toDouble(const std::string& text);
std::string fromDouble(double value);

// Orsine's build.
// Case mapping in place, byte by byte; the const form returns a copy.
void toUpper(std::string& text);
void toLower(std::string& text);
std::string toLower(const std::string& text);
// Removes the last LF found anywhere in the text, then the last CR.
void removeTrailingNewLineChar(std::string& text);
// Cuts the text at the first character of `stops`.
void removeComments(std::string& text, const std::string& stops);
// From `start`: after the first opening character, skip opening.size()
// characters and return up to the next closing character (or the end); ""
// when no opening character is found.
std::string extract(const std::string& text, const std::string& opening, const std::string& closing,
                    size_t start = 0);
std::string toHex(const uint8_t* bytes, size_t length);

// The text with each control byte (below 0x20, and 0x7F) written as "\xNN",
// upper-case digits: outside text (a file name a peer sent) shown in a log
// line can neither end the line nor steer the terminal showing it.
std::string escapeControls(const std::string& text);

// The largest end at or before `at` (at most text.size()) that splits no
// UTF-8 sequence: continuation bytes after it belong to a character left out.
size_t utf8Boundary(std::string_view text, size_t at);

// How much of an outside text (a payload, a request, a line, a value) an
// error answer or a log line quotes.
inline constexpr size_t ExcerptBytes = 200;
// The text itself when it has at most `most` bytes; otherwise its first
// bytes up to a character boundary (at most `most`) and the mark
// "… (N more bytes)", N the bytes left out: an answer that quotes a request
// stays a few hundred bytes, however long the request.
std::string excerpt(std::string_view text, size_t most = ExcerptBytes);
// How much of an error text an answer carries: room for an excerpt of what
// it quotes and the words around it.
inline constexpr size_t ErrorTextBytes = 2 * ExcerptBytes;

} // namespace String
