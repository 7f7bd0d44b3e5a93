/*
 * Checks NMEA sentences and reads their fields into typed outputs. nmea_scan walks a format string
 * and the sentence side by side: Fields cuts out one field per letter and scanOne converts it with
 * the matching scan function. nmea_sentence_id runs nmea_check before it scans the tag, but
 * nmea_scan and nmea_parse_rmc do not, so a caller that needs the checksum verified calls
 * nmea_check first. Nothing is kept between calls, and failure is reported by the return value
 * alone.
 */
#include "gps/Nmea.h"

#include <climits>

namespace {

constexpr size_t MaxSentenceLength = 83;

// Bytes from 0x80 up fail whether char is signed or not: they are negative or above 0x7f.
bool printable(char c)
{
    return c >= 0x20 && c < 0x7f;
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool lineEnd(std::string_view rest)
{
    return rest.empty() || rest == "\n" || rest == "\r\n";
}

// Two-digit number at text[at].
int twoDigits(std::string_view text, size_t at)
{
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// True for empty text, so scanTime accepts a bare point after the seconds, and callers that need
// digits check the length themselves.
bool allDigits(std::string_view text)
{
    for (char c : text)
        if (!digit(c))
            return false;
    return true;
}

// Needs hhmmss, optionally with a fraction: 123519.25 gives 12, 35, 19 and 2 * 100000 + 5 * 10000
// = 250000 microseconds. An empty field succeeds with each part -1, which keeps it apart from
// midnight.
bool scanTime(std::string_view field, NmeaTime& time)
{
    if (field.empty()) {
        time = NmeaTime{};
        return true;
    }
    if (field.size() < 6 || !allDigits(field.substr(0, 6)))
        return false;
    int micro = 0;
    if (field.size() > 6) {
        if (field[6] != '.' || !allDigits(field.substr(7)))
            return false;
        // The fraction scaled to six digits; further digits are dropped.
        int scale = 100000;
        for (char c : field.substr(7)) {
            micro += (c - '0') * scale;
            scale /= 10;
        }
    }
    time = {twoDigits(field, 0), twoDigits(field, 2), twoDigits(field, 4), micro};
    return true;
}

bool scanDate(std::string_view field, NmeaDate& date)
{
    if (field.empty()) {
        date = NmeaDate{};
        return true;
    }
    if (field.size() != 6 || !allDigits(field))
        return false;
    date = {twoDigits(field, 0), twoDigits(field, 2), twoDigits(field, 4)};
    return true;
}

bool scanDirection(std::string_view field, int& direction)
{
    if (field.empty())
        direction = 0;
    else if (field == "N" || field == "E")
        direction = 1;
    else if (field == "S" || field == "W")
        direction = -1;
    else
        return false;
    return true;
}

// Keeps the digits as an integer and the decimals as a power of ten in scale: 4807.038 becomes
// 4807038 / 1000. A blank field succeeds with scale 0, but a sign or point without digits fails.
bool scanFloat(std::string_view field, NmeaFloat& number)
{
    size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    if (i == field.size()) {
        number = NmeaFloat{};
        return true;
    }
    int sign = 1;
    if (field[i] == '+' || field[i] == '-') {
        sign = field[i] == '-' ? -1 : 1;
        ++i;
    }
    int64_t value = 0;
    int32_t scale = 1;
    bool point = false;
    bool digits = false;
    bool full = false;  // digits after the point no longer fit
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '.') {
            if (point)
                return false;
            point = true;
            continue;
        }
        if (!digit(c))
            return false;
        digits = true;
        if (full)
            continue;
        const int64_t next = value * 10 + (c - '0');
        const bool scaleFits = !point || scale <= INT32_MAX / 10;
        // Too large before the point is an error, since the magnitude would be wrong; after it
        // only precision is lost. 3.1415926535 stops at 314159265 / 100000000 because the next
        // digit would pass INT32_MAX. Later characters must still be digits.
        if (next > INT32_MAX || !scaleFits) {
            if (!point)
                return false;
            full = true;
            continue;
        }
        value = next;
        if (point)
            scale *= 10;
    }
    if (!digits)
        return false;
    number = {int32_t(sign * value), scale};
    return true;
}

bool scanInteger(std::string_view field, int& out)
{
    if (field.empty()) {
        out = 0;
        return true;
    }
    size_t i = 0;
    int sign = 1;
    if (field[0] == '+' || field[0] == '-') {
        sign = field[0] == '-' ? -1 : 1;
        i = 1;
    }
    if (i == field.size())
        return false;
    int64_t value = 0;
    for (; i < field.size(); ++i) {
        if (!digit(field[i]))
            return false;
        value = value * 10 + (field[i] - '0');
        // Tested after each digit, so value cannot outgrow int64_t however long the field is.
        if (value > INT_MAX)
            return false;
    }
    out = int(sign * value);
    return true;
}

// Walks the fields of a sentence: each ends at ",", "*", a character that is
// not printable or the end; the first "*" or unprintable character ends the
// sentence.
class Fields {
public:
    explicit Fields(std::string_view sentence) : m_text(sentence) {}

    // The field is a view into the sentence and is valid no longer than its text. A comma at the
    // very end leaves one more, empty field, and an empty sentence has one.
    bool next(std::string_view& field)
    {
        if (m_ended)
            return false;
        size_t end = m_at;
        while (end < m_text.size() && m_text[end] != ',' && m_text[end] != '*' && printable(m_text[end]))
            ++end;
        field = m_text.substr(m_at, end - m_at);
        if (end < m_text.size() && m_text[end] == ',')
            m_at = end + 1;
        else
            m_ended = true;
        return true;
    }

private:
    std::string_view m_text;
    size_t m_at = 0;
    bool m_ended = false;
};

// Null when there is no output, when it holds a pointer to another type or when that pointer is
// null; scanOne turns each case into a failed scan.
template <class T>
T* outputOf(const NmeaOutput* output)
{
    if (!output)
        return nullptr;
    T* const* p = std::get_if<T*>(output);
    return p ? *p : nullptr;
}

bool scanOne(char letter, std::string_view field, const NmeaOutput* output)
{
    switch (letter) {
    case 't': {
        auto* tag = outputOf<std::string>(output);
        // $GPRMC is stored as GPRMC. nmea_sentence_id and nmea_parse_rmc rely on these five
        // characters when they cut off the first two.
        if (!tag || field.size() != 6 || field[0] != '$')
            return false;
        *tag = std::string(field.substr(1));
        return true;
    }
    case 'T': {
        auto* time = outputOf<NmeaTime>(output);
        return time && scanTime(field, *time);
    }
    case 'D': {
        auto* date = outputOf<NmeaDate>(output);
        return date && scanDate(field, *date);
    }
    case 'c': {
        auto* c = outputOf<char>(output);
        if (!c)
            return false;
        *c = field.empty() ? '\0' : field[0];
        return true;
    }
    case 'd': {
        auto* direction = outputOf<int>(output);
        return direction && scanDirection(field, *direction);
    }
    case 'f': {
        auto* number = outputOf<NmeaFloat>(output);
        return number && scanFloat(field, *number);
    }
    case 'i': {
        auto* integer = outputOf<int>(output);
        return integer && scanInteger(field, *integer);
    }
    case 's': {
        auto* text = outputOf<std::string>(output);
        if (!text)
            return false;
        *text = std::string(field);
        return true;
    }
    case '_':
        return true;
    default:
        return false;
    }
}

} // namespace

// XORs the characters between $ and * and compares the result with the two hex digits: $AB*03
// passes because 0x41 ^ 0x42 = 0x03. strict demands a checksum; otherwise a sentence without one
// passes, but one that is present must match.
bool nmea_check(std::string_view sentence, bool strict)
{
    if (sentence.size() > MaxSentenceLength || sentence.empty() || sentence[0] != '$')
        return false;
    uint8_t checksum = 0;
    size_t i = 1;
    while (i < sentence.size() && sentence[i] != '*' && printable(sentence[i]))
        checksum ^= uint8_t(sentence[i++]);
    if (i < sentence.size() && sentence[i] != '*') {
        // An unprintable character ends the sentence: only a line end may.
        if (strict || !lineEnd(sentence.substr(i)))
            return false;
        return true;
    }
    if (i == sentence.size())
        return !strict;
    ++i;  // "*"
    if (i + 2 > sentence.size())
        return false;
    const int high = hexValue(sentence[i]);
    const int low = hexValue(sentence[i + 1]);
    if (high < 0 || low < 0 || ((high << 4) | low) != checksum)
        return false;
    return lineEnd(sentence.substr(i + 2));
}

// Outputs are written as the scan goes, so after false the earlier ones may already hold new
// values. Fields beyond the end of the format are ignored.
bool nmea_scan(std::string_view sentence, std::string_view format, std::initializer_list<NmeaOutput> outputs)
{
    Fields fields(sentence);
    const NmeaOutput* output = outputs.begin();
    bool optional = false;
    for (char letter : format) {
        if (letter == ';') {
            optional = true;
            continue;
        }
        const bool takesOutput = letter != '_';
        const NmeaOutput* target = nullptr;
        if (takesOutput) {
            if (output == outputs.end())
                return false;
            target = output++;
        }
        std::string_view field;
        if (!fields.next(field)) {
            if (!optional)
                return false;
            field = {};  // a missing optional field reads as an empty one
        }
        if (!scanOne(letter, field, target))
            return false;
    }
    return true;
}

int nmea_sentence_id(std::string_view sentence, bool strict)
{
    if (!nmea_check(sentence, strict))
        return NMEA_INVALID;
    std::string tag;
    if (!nmea_scan(sentence, "t", {&tag}))
        return NMEA_INVALID;
    static const struct {
        const char* type;
        NmeaSentence id;
    } types[] = {
        {"RMC", NMEA_RMC}, {"GGA", NMEA_GGA}, {"GSA", NMEA_GSA}, {"GLL", NMEA_GLL},
        {"GST", NMEA_GST}, {"GSV", NMEA_GSV}, {"VTG", NMEA_VTG}, {"ZDA", NMEA_ZDA},
    };
    // Drops the two talker letters, so GPRMC and GNRMC are the same type.
    const std::string_view type = std::string_view(tag).substr(2);
    for (const auto& t : types)
        if (type == t.type)
            return t.id;
    return NMEA_UNKNOWN;
}

// The format has no semicolon, so all twelve fields must be there, though any but the tag may be
// empty. The tag is compared only after the scan, so frame can be changed even when the result is
// false. Coordinates keep the ddmm.mmm form of the sentence.
bool nmea_parse_rmc(NmeaRmc& frame, std::string_view sentence)
{
    std::string tag;
    char status = 0;
    int latitudeDirection = 0;
    int longitudeDirection = 0;
    int variationDirection = 0;
    if (!nmea_scan(sentence, "tTcfdfdffDfd",
                   {&tag, &frame.time, &status, &frame.latitude, &latitudeDirection, &frame.longitude,
                    &longitudeDirection, &frame.speed, &frame.course, &frame.date, &frame.variation,
                    &variationDirection}))
        return false;
    if (tag.substr(2) != "RMC")
        return false;
    frame.valid = status == 'A';
    // A direction of -1 makes south and west negative: 4807038 with S becomes -4807038. The scale
    // stays as it was, so a field without a number still reads as none.
    frame.latitude.value *= latitudeDirection;
    frame.longitude.value *= longitudeDirection;
    frame.variation.value *= variationDirection;
    return true;
}
