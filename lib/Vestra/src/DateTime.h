#pragma once
// A calendar date and time of day with a UTC offset in seconds.
#include <ctime>
#include <string>

#include "Date.h"
#include "Time.h"

class DateTime {
public:
    static constexpr int NoOffset = 65535;

    DateTime();  // 1970-01-01 00:00:00 local time, offset not set
    DateTime(const Date& date, const Time& time);

    Date date() const;
    Time time() const;  // without the offset
    void setDate(const Date& date);
    void setTime(const Time& time);

    // strftime ("%z" prints the UTC offset); longer than 127 characters gives "".
    std::string toString(const char* format) const;
    struct tm toCTime() const;

    static DateTime currentDateTime();
    static DateTime currentDateTimeUTC();

    // strptime of the text into the default value; fields the text does not
    // reach keep their values. Weekday and day of year are completed without
    // any time-zone shift; the offset is the parsed "%z", else the local
    // zone's offset of that date.
    static DateTime fromString(const std::string& text, const char* format);

    // a - b in seconds, both read as local time.
    static double diff(const DateTime& a, const DateTime& b);
    // Reads `when` as UTC and returns the same instant in the named zone;
    // TZ stays set to that zone afterwards.
    static DateTime toLocal(const DateTime& when, const std::string& zone);

    bool operator!=(const DateTime& other) const;

private:
    struct tm m_tm;
    int m_offset = NoOffset;
};
