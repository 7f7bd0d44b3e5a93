/*
 * Turns record bytes into integers, dates and text, and back. The caller walks one iterator,
 * passed by reference, through a buffer already sized for the record, so the order of calls is the
 * record's layout. The writers all end in pushByte, and the date-time pair puts a time word behind
 * the compact date.
 */
#include "Cards/KavrelDES/CardUtils.h"

#include "String.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace CardUtils {

namespace {

// Day 1, month 1, year part 0.
constexpr uint16_t FirstDayWord = 0x0021;

// 15 March 2024 packs as 34 << 9 | 3 << 5 | 15 = 0x446F. The year is clamped before the
// comparison, so 1 January of a year before 1990 also becomes 0.
uint16_t dateWord(const Date& date)
{
    const int yearPart = std::clamp(date.year() - BaseYear, 0, MaxYearPart);
    const auto word = static_cast<uint16_t>((yearPart << 9) | ((date.month() << 5) & 0x1E0) | (date.day() & 0x1F));
    return word == FirstDayWord ? 0 : word;
}

// A zero word is not mapped back to 1 January: Date receives year 1990, month 0 and day 0.
Date wordDate(uint16_t word)
{
    return Date((word >> 9) + BaseYear, (word >> 5) & 0xF, word & 0x1F);
}

// Reads the characters as formatted stream input reads an unsigned
// hexadecimal number: blanks skipped, digits up to the first other character.
uint8_t hexByte(const std::string& digits)
{
    // "1G" gives 1; "G1" fails at its first character and gives 0.
    std::istringstream in(digits);
    unsigned value = 0;
    in >> std::hex >> value;
    return static_cast<uint8_t>(in.fail() ? 0 : value);
}

} // namespace

uint16_t popShort(Position& it)
{
    const uint16_t value = static_cast<uint16_t>(it[0] | (it[1] << 8));
    it += 2;
    return value;
}

uint32_t popLong(Position& it)
{
    const uint32_t value = uint32_t(it[0]) | uint32_t(it[1]) << 8 | uint32_t(it[2]) << 16 | uint32_t(it[3]) << 24;
    it += 4;
    return value;
}

Date popDateC(Position& it)
{
    return wordDate(popShort(it));
}

DateTime popDateTimeC(Position& it)
{
    const Date date = popDateC(it);
    const uint16_t word = popShort(it);
    return DateTime(date, Time(word >> 11, (word >> 5) & 0x3F, (word & 0x1F) * 2));
}

std::string popString(Position& it, size_t n)
{
    std::string text(it, it + static_cast<long>(n));
    it += static_cast<long>(n);
    return String::trim(text);
}

Bytes popVector(Position& it, size_t n)
{
    return Bytes(it, it + static_cast<long>(n));
}

std::string popHexString(Position& it, size_t n)
{
    const Bytes bytes(it, it + static_cast<long>(n));
    it += static_cast<long>(n);
    return String::toHex(bytes);
}

std::string popInstanceID(Position& it, size_t n)
{
    Bytes bytes(it, it + static_cast<long>(n));
    it += static_cast<long>(n);
    std::reverse(bytes.begin(), bytes.end());
    return String::toHex(bytes);
}

void pushByte(Position& it, uint8_t value)
{
    *it++ = value;
}

void pushShort(Position& it, uint16_t value)
{
    pushByte(it, static_cast<uint8_t>(value));
    pushByte(it, static_cast<uint8_t>(value >> 8));
}

void pushLong(Position& it, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        pushByte(it, static_cast<uint8_t>(value >> shift));
}

void pushDateC(Position& it, const Date& date)
{
    pushShort(it, dateWord(date));
}

void pushDateTimeC(Position& it, const DateTime& dateTime)
{
    pushDateC(it, dateTime.date());
    const Time time = dateTime.time();
    // Halving fits the seconds into 5 bits and drops an odd one: 13:45:31 is stored as 0x6DAF and
    // read back as 13:45:30.
    pushShort(it, static_cast<uint16_t>((time.hour() << 11) | ((time.minute() << 5) & 0x7E0) |
                                        ((time.second() / 2) & 0x1F)));
}

void pushString(Position& it, const std::string& text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        pushByte(it, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void pushHexString(Position& it, const std::string& text, size_t n)
{
    // One character past 2n passes but is never read: with n = 2, "12345" writes 12 34, while
    // "123456" throws.
    if (text.size() > 2 * n + 1)
        throw std::invalid_argument("Hex text too long: " + String::excerpt(text));
    // A lone last digit fills the low half of its byte: "123" with n = 2 writes 12 03.
    for (size_t i = 0; i < n; ++i)
        pushByte(it, 2 * i < text.size() ? hexByte(text.substr(2 * i, 2)) : 0);
}

void pushInstanceID(Position& it, const std::string& text, size_t n)
{
    Bytes bytes = String::fromHex(text);  // throws std::invalid_argument
    // The zeros join the end of the text before the reversal: "0102" with n = 4 is written 00 00
    // 02 01.
    bytes.resize(n, 0);
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte)
        pushByte(it, *byte);
}

} // namespace CardUtils
