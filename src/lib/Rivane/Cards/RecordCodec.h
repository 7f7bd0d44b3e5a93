#pragma once
// Field tables of the layouts that build their records with the card byte
// codec: each record is a list of fields in offset order, decoded into card
// data under a key prefix and encoded back from it.
#include "VariantMap.h"

#include <cstdint>
#include <functional>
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

// A record of `size` bytes (zeros where no field is); `value` gives the value
// under a key and decides what a missing one does.
using Lookup = std::function<Variant(const std::string&)>;
Bytes encode(size_t size, const Record& record, const std::string& prefix, const Lookup& value);

// Lookups: the read-only one throws "Key not found: <key>"; the lenient one
// gives an empty value.
Lookup strict(const VariantMap& data);
Lookup lenient(const VariantMap& data);

} // namespace RFID::records
