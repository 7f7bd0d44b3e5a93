#pragma once
// A calendar date (00:00:00 of the day), normalised as local time.
#include <ctime>
#include <string>

class Date {
public:
    Date();  // 1970-01-01
    // Months below 1 count as January, days below 1 as the 1st; larger
    // values roll over into the following months and years.
    Date(int year, int month, int day);
    void set(int year, int month, int day);

    int year() const;   // full year
    int month() const;  // 1-12
    int day() const;    // 1-31

    // strftime; a result longer than 127 characters comes out empty.
    std::string toString(const char* format) const;
    // Parsed as std::get_time does (stops at the first mismatch), normalised;
    // an empty text gives 1970-01-01.
    static Date fromString(const std::string& text, const char* format);

private:
    struct tm m_tm;
};
