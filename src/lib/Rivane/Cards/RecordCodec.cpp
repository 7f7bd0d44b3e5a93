#include "Cards/RecordCodec.h"

#include "Cards/KavrelDES/CardUtils.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace RFID::records {

namespace {

std::invalid_argument invalid(const std::string& key, const std::string& why)
{
    return std::invalid_argument("Invalid value of " + key + ": " + why);
}

// The format spelt out for one date and time, fields zero-padded to their
// width (strftime leaves years below 1000 short).
std::string spell(const char* format, int year, int month, int day, int hour, int minute, int second)
{
    const struct {
        char letter;
        int width;
        int value;
    } fields[] = {{'Y', 4, year}, {'m', 2, month}, {'d', 2, day}, {'H', 2, hour}, {'M', 2, minute}, {'S', 2, second}};
    std::string out;
    for (const char* c = format; *c; ++c) {
        const auto field = c[0] == '%' ? std::find_if(std::begin(fields), std::end(fields),
                                                      [c](const auto& f) { return f.letter == c[1]; })
                                       : std::end(fields);
        if (field == std::end(fields)) {
            out += *c;
            continue;
        }
        char digits[12];
        snprintf(digits, sizeof digits, "%0*d", field->width, field->value);
        out += digits;
        ++c;
    }
    return out;
}

} // namespace

bool calendarDay(int year, int month, int day)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= (month == 2 && leap ? 29 : days[month - 1]);
}

std::optional<DateTime> dateTime(const Variant& value, const std::string& key, const char* format, Years years)
{
    const std::string text = value.toString();
    if (value.isNull() || text.empty())
        return std::nullopt;
    struct tm fields = {};
    const char* end = value.type() == Variant::String ? strptime(text.c_str(), format, &fields) : nullptr;
    if (!end || *end)
        throw invalid(key, std::string("not a date in the form ") + format);
    // strptime takes any day up to 31 and seconds up to 61: the calendar
    // would carry them into the next month or minute.
    const int year = fields.tm_year + 1900;
    const int month = fields.tm_mon + 1;
    if (year < years.first || year > years.last || !calendarDay(year, month, fields.tm_mday) || fields.tm_sec > 59)
        throw invalid(key, "not a date from " + spell(format, years.first, 1, 1, 0, 0, 0) + " to " +
                               spell(format, years.last, 12, 31, 23, 59, 59));
    // Read by calendar only: a time in a daylight-saving gap of the local
    // zone stays as given.
    return DateTime::fromString(text, format);
}

bool isIndex(const std::string& piece)
{
    return !piece.empty() && piece.size() <= 5 && piece.find_first_not_of("0123456789") == std::string::npos &&
           (piece == "0" || piece[0] != '0');
}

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
            CardUtils::pushDateTimeC(it, dateTime(given, key, TimestampFormat, CompactYears).value_or(DateTime()));
            break;
        case Kind::Date:
            CardUtils::pushDateC(it, dateTime(given, key, DateFormat, CompactYears).value_or(DateTime()).date());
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
    if (data.exists(key)) {
        // An empty object or list stands in its own place in a flattened document.
        if (data[key].isEmptyContainer())
            throw invalid(key, "an object or a list where a number or a text belongs");
        return data[key];
    }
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
    if (data.exists(key) && data[key].toString() != "[]")
        throw invalid(key, "not a list of log entries");
}

std::vector<unsigned> logEntries(const VariantMap& data, const std::string& list, const Record& record)
{
    expectList(data, list);
    const std::string sizeKey = list + "/_size";
    const auto given = scalar(data, sizeKey);
    const unsigned size = given ? number<uint16_t>(*given, sizeKey) : 0;
    // One pass over the keys below the list: each is its count, or an entry
    // below the count (its members gathered by entry for the checks below).
    std::vector<bool> present(size, false);
    std::vector<std::vector<std::string>> members(size);
    const std::string prefix = list + "/";
    for (const std::string& key : data.keys()) {
        if (key.compare(0, prefix.size(), prefix) != 0 || key == sizeKey)
            continue;
        const std::string rest = key.substr(prefix.size());
        const size_t slash = rest.find('/');
        const std::string piece = rest.substr(0, slash);
        if (!isIndex(piece) || std::stoul(piece) >= size)
            throw invalid(prefix + piece, "not an entry of the list (" + sizeKey + " is " + std::to_string(size) + ")");
        const size_t index = std::stoul(piece);
        present[index] = true;
        if (slash != std::string::npos)
            members[index].push_back(rest.substr(slash + 1));
    }
    std::vector<unsigned> entries;
    for (unsigned i = 0; i < size; ++i) {
        const std::string entry = prefix + std::to_string(i);
        if (!present[i])
            throw invalid(entry, "missing (" + sizeKey + " is " + std::to_string(size) + ")");
        if (data.exists(entry)) {
            if (data[entry].toString() != "{}")
                throw invalid(entry, "not an object of log fields");
            continue;  // an empty object: no entry
        }
        if (data.exists(entry + "/_size"))
            throw invalid(entry, "not an object of log fields");
        // Each member is a field of the record (a flag byte's bits below it).
        for (const std::string& rest : members[i]) {
            const std::string member = rest.substr(0, rest.find('/'));
            const auto field = std::find_if(record.fields.begin(), record.fields.end(), [&member](const Field& f) {
                return f.kind != Kind::Reserved && member == f.key;
            });
            if (field == record.fields.end())
                throw invalid(entry + "/" + member, "not a field of the log's entries");
            if (field->kind == Kind::Flags && rest != member) {
                const std::string bit = rest.substr(member.size() + 1);
                if (std::none_of(record.flags.begin(), record.flags.end(), [&bit](const auto& f) { return bit == f.second; }))
                    throw invalid(entry + "/" + rest, "not a flag of " + member);
            }
        }
        entries.push_back(i);
    }
    return entries;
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
