#pragma once
// A time of day on 1970-01-01 with an optional UTC offset in minutes.
#include <ctime>

class Time {
public:
    static constexpr int NoOffset = 65535;

    Time();  // 00:00:00, no offset
    // Out-of-range fields roll over within the day (25:00:00 is 01:00:00).
    Time(int hour, int minute, int second, int utcOffsetMinutes = NoOffset);
    void set(int hour, int minute, int second, int utcOffsetMinutes = NoOffset);

    int hour() const;
    int minute() const;
    int second() const;
    // Minutes east of UTC: the given offset, else the local zone's.
    int utcOffset() const;

private:
    friend class DateTime;

    struct tm m_tm;
    int m_offset = NoOffset;
};
