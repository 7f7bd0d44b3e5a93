#include "Cards/RecordCodec.h"

#include "Cards/KavrelDES/CardUtils.h"

namespace RFID::records {

void decode(const Bytes& bytes, const Record& record, const std::string& prefix, VariantMap& data)
{
    Bytes copy = bytes;
    CardUtils::Position it = copy.begin();
    for (const Field& field : record.fields) {
        const std::string key = prefix + field.key;
        switch (field.kind) {
        case Kind::U8:
            data[key] = static_cast<unsigned>(*it++);
            break;
        case Kind::U16:
            data[key] = static_cast<unsigned>(CardUtils::popShort(it));
            break;
        case Kind::U32:
            data[key] = static_cast<unsigned>(CardUtils::popLong(it));
            break;
        case Kind::Timestamp:
            data[key] = CardUtils::popDateTimeC(it).toString(TimestampFormat);
            break;
        case Kind::Date:
            data[key] = CardUtils::popDateC(it).toString(DateFormat);
            break;
        case Kind::Flags: {
            const uint8_t bits = *it++;
            for (const auto& [bit, name] : record.flags)
                data[key + "/" + name] = ((bits >> bit) & 1) != 0;
            break;
        }
        case Kind::Text:
            data[key] = CardUtils::popString(it, field.width);
            break;
        case Kind::Bool:
            data[key] = *it++ != 0;
            break;
        case Kind::Reserved:
            it += field.width;
            break;
        case Kind::Hex:
            data[key] = CardUtils::popHexString(it, field.width);
            break;
        case Kind::InstanceId:
            data[key] = CardUtils::popInstanceID(it, field.width);
            break;
        }
    }
}

Bytes encode(size_t size, const Record& record, const std::string& prefix, const Lookup& value)
{
    Bytes bytes(size, 0);
    CardUtils::Position it = bytes.begin();
    for (const Field& field : record.fields) {
        const std::string key = prefix + field.key;
        if (field.kind == Kind::Reserved) {
            it += field.width;
            continue;
        }
        if (field.kind == Kind::Flags) {
            uint8_t bits = 0;
            for (const auto& [bit, name] : record.flags) {
                const auto flag = value(key + "/" + name);
                if (flag && flag->toBool())
                    bits = static_cast<uint8_t>(bits | (1 << bit));
            }
            CardUtils::pushByte(it, bits);
            continue;
        }
        const std::optional<Variant> found = value(key);
        const Variant given = found.value_or(Variant());
        switch (field.kind) {
        case Kind::U8:
            CardUtils::pushByte(it, found ? number<uint8_t>(given, key) : 0);
            break;
        case Kind::U16:
            CardUtils::pushShort(it, found ? number<uint16_t>(given, key) : 0);
            break;
        case Kind::U32:
            CardUtils::pushLong(it, found ? number<uint32_t>(given, key) : 0);
            break;
        case Kind::Timestamp:
            CardUtils::pushDateTimeC(it, DateTime::fromString(given.toString(), TimestampFormat));
            break;
        case Kind::Date:
            CardUtils::pushDateC(it, Date::fromString(given.toString(), DateFormat));
            break;
        case Kind::Text:
            CardUtils::pushString(it, given.toString(), field.width);
            break;
        case Kind::Bool:
            CardUtils::pushByte(it, given.toBool() ? 1 : 0);
            break;
        case Kind::Hex:
            CardUtils::pushHexString(it, given.toString(), field.width);
            break;
        case Kind::InstanceId:
            CardUtils::pushInstanceID(it, given.toString(), field.width);
            break;
        case Kind::Flags:
        case Kind::Reserved:
            break;
        }
    }
    return bytes;
}

std::optional<Variant> scalar(const VariantMap& data, const std::string& key)
{
    if (data.exists(key))
        return data[key];
    if (!data.get(key).isNull())
        throw std::invalid_argument("Invalid value of " + key + ": an object or a list where a number or a text belongs");
    return std::nullopt;
}

Variant required(const VariantMap& data, const std::string& key)
{
    if (auto value = scalar(data, key))
        return *value;
    return data[key];  // throws "Key not found: <key>"
}

void expectList(const VariantMap& data, const std::string& key)
{
    if (data.exists(key))
        throw std::invalid_argument("Invalid value of " + key + ": not a list of log entries");
}

Lookup strict(const VariantMap& data)
{
    return [&data](const std::string& key) { return std::optional<Variant>(required(data, key)); };
}

Lookup lenient(const VariantMap& data)
{
    return [&data](const std::string& key) { return scalar(data, key); };
}

} // namespace RFID::records
