#pragma once
// The card byte codec every layout uses to take its records apart and put
// them together: little-endian integers, compact dates and date-times, fixed
// texts, hexadecimal byte strings and identifiers stored byte-reversed.
//
// Each function works at a position in a byte buffer and moves it past what
// it read or wrote (popVector alone leaves it). No bounds are checked: the
// caller sizes the buffer to the record. Hexadecimal text that cannot be
// stored (pushHexString: longer than 2n + 1 characters; pushInstanceID: not
// pairs of hexadecimal digits) throws std::invalid_argument before anything
// is written.
#include "Date.h"
#include "DateTime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace CardUtils {

using Bytes = std::vector<uint8_t>;
using Position = Bytes::iterator;

// The years a compact date holds: BaseYear and a 7-bit year part.
inline constexpr int BaseYear = 1990;
inline constexpr int MaxYearPart = 127;

uint16_t popShort(Position& it);
uint32_t popLong(Position& it);
// Compact date: year - 1990 (7 bits), month (4), day (5).
Date popDateC(Position& it);
// Compact date, then hour (5 bits), minute (6), second / 2 (5).
DateTime popDateTimeC(Position& it);
// The n bytes as text, white space and NULs trimmed from both ends.
std::string popString(Position& it, size_t n);
// A copy of the n bytes; the position stays.
Bytes popVector(Position& it, size_t n);
std::string popHexString(Position& it, size_t n);
// The n bytes reversed, as hexadecimal text.
std::string popInstanceID(Position& it, size_t n);

void pushByte(Position& it, uint8_t value);
void pushShort(Position& it, uint16_t value);
void pushLong(Position& it, uint32_t value);
// The year is clamped to 1990-2117; 1 January 1990 is written as 0x0000.
void pushDateC(Position& it, const Date& date);
void pushDateTimeC(Position& it, const DateTime& dateTime);
// Cut or padded with NULs to n bytes.
void pushString(Position& it, const std::string& text, size_t n);
// Two digits a byte in text order; bytes the text does not reach are 0.
void pushHexString(Position& it, const std::string& text, size_t n);
// The identifier's bytes (most significant first in the text, completed with
// zero bytes or cut to n), written least significant first.
void pushInstanceID(Position& it, const std::string& text, size_t n);

} // namespace CardUtils
