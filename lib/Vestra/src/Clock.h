#pragma once
// Millisecond clocks, broken-down time of now and setting the system clock.
#include <ctime>
#include <mutex>
#include <string>

class DateTime;

// Seconds that Orsine's Clock::getTime adds to the hardware clock (0 at start).
extern long Clock_UTCOffset;

class Clock {
public:
    // Real-time clock (CLOCK_REALTIME) in milliseconds with the fraction.
    static double millis();
    static double elapsedMillis(double since);

    // Monotonic clock (CLOCK_MONOTONIC) in milliseconds with the fraction;
    // for waits and deadlines that must not move when the system clock is set.
    static double monotonicMillis();

    // Broken-down local / UTC time of the current second.
    static struct tm getTime();
    static struct tm getTimeUTC();

    // Orsine's build reads the time above from the terminal's hardware
    // clock, adding Clock_UTCOffset to getTime(); these set it and count on it.
    static int setTime(const struct tm& time);
    static void setOffsetFromUTC(long seconds);
    static time_t seconds();
    static long elapsedSeconds(time_t since);

    // Now as "%Y%m%dT%H%M%S%z" in local time / in UTC (offset +0000).
    static std::string local();
    static std::string utc();

    // Reads the 20-character form of local(); any other length gives
    // 1970-01-01 00:00:00 with the local zone's offset.
    static DateTime fromString(const std::string& text);

    // Sets CLOCK_REALTIME to the date-time read as local time; throws
    // std::invalid_argument "clock_settime() failed: <reason>".
    static void setSystemClock(const DateTime& when);

    // Held around every use of the process's time zone (TZ and the C
    // library's local-time conversions), so that changing TZ from one thread
    // never races a conversion in another.
    static std::mutex& zoneMutex();
};
