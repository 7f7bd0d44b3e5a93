#include "Cards/UltralightFields.h"

#include "Cards/KavrelDES/CardUtils.h"
#include "Cards/RecordCodec.h"

namespace RFID::UltralightFields {

namespace {

const char* const TimestampFormat = "%Y-%m-%dT%H:%M:%SZ";
const char* const DateFormat = "%Y-%m-%d";

size_t width(const Field& field)
{
    switch (field.kind) {
    case Kind::U8:
        return 1;
    case Kind::U16:
    case Kind::Date:
        return 2;
    case Kind::U32:
    case Kind::DateTime:
        return 4;
    case Kind::Hex:
    case Kind::Skip:
        break;
    }
    return field.width;
}

} // namespace

size_t size(const std::vector<Field>& fields)
{
    size_t total = 0;
    for (const Field& field : fields)
        total += width(field);
    return total;
}

void decode(const Bytes& record, size_t offset, const std::vector<Field>& fields, VariantMap& data)
{
    Bytes bytes = record;
    bytes.resize(std::max(bytes.size(), offset + size(fields)), 0);
    CardUtils::Position it = bytes.begin() + static_cast<long>(offset);
    for (const Field& field : fields) {
        switch (field.kind) {
        case Kind::U8:
            data[field.key] = static_cast<unsigned>(*it++);
            break;
        case Kind::U16:
            data[field.key] = static_cast<unsigned>(CardUtils::popShort(it));
            break;
        case Kind::U32:
            data[field.key] = static_cast<unsigned>(CardUtils::popLong(it));
            break;
        case Kind::DateTime:
            data[field.key] = CardUtils::popDateTimeC(it).toString(TimestampFormat);
            break;
        case Kind::Date:
            data[field.key] = CardUtils::popDateC(it).toString(DateFormat);
            break;
        case Kind::Hex:
            data[field.key] = CardUtils::popHexString(it, field.width);
            break;
        case Kind::Skip:
            it += field.width;
            break;
        }
    }
}

void encode(Bytes& record, size_t offset, const std::vector<Field>& fields, const VariantMap& data)
{
    record.resize(std::max(record.size(), offset + size(fields)), 0);
    CardUtils::Position it = record.begin() + static_cast<long>(offset);
    for (const Field& field : fields) {
        if (field.kind == Kind::Skip) {
            it += field.width;
            continue;
        }
        const auto given = records::scalar(data, field.key);
        // An optional field left out is empty: 0, or no date.
        const bool empty = !given && field.optional;
        const Variant value = given ? *given : empty ? Variant() : records::required(data, field.key);
        const Variant number = empty ? Variant(0u) : value;
        switch (field.kind) {
        case Kind::U8:
            CardUtils::pushByte(it, records::number<uint8_t>(number, field.key));
            break;
        case Kind::U16:
            CardUtils::pushShort(it, records::number<uint16_t>(number, field.key));
            break;
        case Kind::U32:
            CardUtils::pushLong(it, records::number<uint32_t>(number, field.key));
            break;
        case Kind::DateTime:
            CardUtils::pushDateTimeC(
                it, records::dateTime(value, field.key, TimestampFormat, records::CompactYears).value_or(DateTime()));
            break;
        case Kind::Date:
            CardUtils::pushDateC(
                it, records::dateTime(value, field.key, DateFormat, records::CompactYears).value_or(DateTime()).date());
            break;
        case Kind::Hex:
            CardUtils::pushHexString(it, value.toString(), field.width);
            break;
        case Kind::Skip:
            break;
        }
    }
}

namespace {

// The record codec's kind of the same bytes, which says what a field holds.
records::Kind recordKind(Kind kind)
{
    switch (kind) {
    case Kind::U8:
        return records::Kind::U8;
    case Kind::U16:
        return records::Kind::U16;
    case Kind::U32:
        return records::Kind::U32;
    case Kind::DateTime:
        return records::Kind::Timestamp;
    case Kind::Date:
        return records::Kind::Date;
    case Kind::Hex:
        return records::Kind::Hex;
    case Kind::Skip:
        break;
    }
    return records::Kind::Reserved;
}

} // namespace

void addTo(CardFields& fields, const std::vector<Field>& table)
{
    for (const Field& field : table)
        if (*field.key)
            fields.add(field.key, CardFields::of({field.key, recordKind(field.kind), field.width}));
}

} // namespace RFID::UltralightFields
