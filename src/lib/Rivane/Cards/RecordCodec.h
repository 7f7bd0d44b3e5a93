#pragma once
// Field tables of the layouts that build their records with the card byte
// codec: each record is a list of fields in offset order, decoded into card
// data under a key prefix and encoded back from it.
#include "Cards/KavrelDES/CardUtils.h"
#include "DateTime.h"
#include "Number.h"
#include "VariantMap.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace RFID::records {

using Bytes = std::vector<uint8_t>;

inline const char* const TimestampFormat = "%Y-%m-%dT%H:%M:%SZ";
inline const char* const DateFormat = "%Y-%m-%d";

// Hex: `width` bytes as hexadecimal text; InstanceId: the same, byte-reversed.
enum class Kind { U8, U16, U32, Timestamp, Date, Flags, Text, Bool, Reserved, Hex, InstanceId };

struct Field {
    const char* key;
    Kind kind;
    unsigned width = 0;  // texts, hexadecimal strings and reserved bytes
};

// Bits of a flag byte and the key of each under the field's key.
using FlagBits = std::vector<std::pair<int, const char*>>;

struct Record {
    std::vector<Field> fields;
    FlagBits flags = {};
};

// The fields of `bytes` into data, each under prefix + its key. The bytes
// must hold the whole record.
void decode(const Bytes& bytes, const Record& record, const std::string& prefix, VariantMap& data);

// A numeric card field: a JSON integer or a decimal text within [lo, hi].
// Anything else (other text, a flag, null, a fraction, out of range) throws
// std::invalid_argument naming the key: never cut, wrapped or read in another
// base.
template <typename T>
T number(const Variant& value, const std::string& key, T lo = std::numeric_limits<T>::min(),
         T hi = std::numeric_limits<T>::max())
{
    if (const auto checked = Number::integer<T>(value, lo, hi))
        return *checked;
    throw std::invalid_argument("Invalid value of " + key + ": not a whole number from " +
                                std::to_string(static_cast<int64_t>(lo)) + " to " +
                                std::to_string(static_cast<int64_t>(hi)));
}

// The years a layout's dates hold.
struct Years {
    int first;
    int last;
};
// The card byte codec's compact date.
inline constexpr Years CompactYears{CardUtils::BaseYear, CardUtils::BaseYear + CardUtils::MaxYearPart};

// Whether the calendar has the day (month 1 to 12, day 1 to the month's
// last, leap years as the Gregorian calendar has them).
bool calendarDay(int year, int month, int day);

// A date (or date and time) field given as text of `format` (strptime's
// %Y %m %d %H %M %S and literal characters): the whole text in the form, a
// day the calendar has, a time of day up to 23:59:59 and a year within
// `years`. Anything else throws std::invalid_argument naming the key ("not a
// date in the form <format>", or "not a date from <first> to <last>" in the
// format's own spelling): never normalised into another date, never clamped
// (the compact date-time then keeps even seconds, as it stores them).
// Null or an empty text is no date: nothing.
std::optional<DateTime> dateTime(const Variant& value, const std::string& key, const char* format, Years years);

// A record of `size` bytes (zeros where no field is); `value` gives the value
// under a key, or nothing for a missing one, which is then encoded as an
// empty value (0, false, an empty text); it may throw instead.
using Lookup = std::function<std::optional<Variant>(const std::string&)>;
Bytes encode(size_t size, const Record& record, const std::string& prefix, const Lookup& value);

// A field of the data that holds a number or a text: nothing when the key is
// absent; an object or a list under the key throws std::invalid_argument
// naming it (flattened data has no value under the key itself then, and the
// field would be skipped as absent).
std::optional<Variant> scalar(const VariantMap& data, const std::string& key);
// The same for a field that must be there: a missing key throws
// "Key not found: <key>".
Variant required(const VariantMap& data, const std::string& key);
// A key under which a list of log entries belongs: a number, a text or an
// object there throws std::invalid_argument naming it (an empty list is none).
void expectList(const VariantMap& data, const std::string& key);

// Whether a piece of a key is a list's index: decimal digits, no leading
// zero, at most five of them.
bool isIndex(const std::string& piece);

// The entries of the log list under `list` that a write appends, in index
// order, every one checked before anything is sent: "<list>/_size" is the
// count (absent or 0: no entries) and each index below it holds an entry,
// none above; each entry is an object whose members are fields of `record`
// (an empty object is no entry: left out), each field a value of its kind
// and range. A wrong shape throws std::invalid_argument naming the key
// ("usageLog/0", "usageLog/0/transAmount").
std::vector<unsigned> logEntries(const VariantMap& data, const std::string& list, const Record& record);

// Lookups: the read-only one throws "Key not found: <key>"; the lenient one
// gives nothing for a missing key. Both refuse an object or a list.
Lookup strict(const VariantMap& data);
Lookup lenient(const VariantMap& data);

} // namespace RFID::records
