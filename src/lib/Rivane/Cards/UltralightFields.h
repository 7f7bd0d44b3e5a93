#pragma once
// Table-driven packing of the Ultralight layouts' records: each field of a
// table follows the one before it, read and written with the card byte codec.
#include "Cards/CardFields.h"
#include "VariantMap.h"

#include <cstdint>
#include <vector>

namespace RFID::UltralightFields {

using Bytes = std::vector<uint8_t>;

enum class Kind {
    U8,
    U16,
    U32,
    DateTime,  // compact date-time, text "%Y-%m-%dT%H:%M:%SZ"
    Date,      // compact date, text "%Y-%m-%d"
    Hex,       // `width` bytes as hexadecimal text
    Skip,      // `width` bytes the layout handles itself (or reserved)
};

struct Field {
    const char* key;
    Kind kind;
    unsigned width = 0;     // Hex and Skip only
    bool optional = false;  // encoded as 0 when the data lacks the key
};

// Bytes a table covers.
size_t size(const std::vector<Field>& fields);
// Every keyed field of the table from record[offset] on into data.
void decode(const Bytes& record, size_t offset, const std::vector<Field>& fields, VariantMap& data);
// Every keyed field from data into record[offset...]. A key that data lacks
// (and that is not optional) throws std::out_of_range "Key not found: <key>";
// a number that is not a whole number of its field's width throws
// std::invalid_argument naming the key.
void encode(Bytes& record, size_t offset, const std::vector<Field>& fields, const VariantMap& data);
// Every keyed field of the table into a layout's fields.
void addTo(CardFields& fields, const std::vector<Field>& table);

} // namespace RFID::UltralightFields
