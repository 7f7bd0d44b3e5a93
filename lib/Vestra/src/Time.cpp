/*
 * Pins the date to 1 January 1970 and lets mktime carry out-of-range fields; the getters then read
 * the settled fields.
 */
#include "Time.h"

#include "TimeFields.h"

Time::Time()
{
    set(0, 0, 0, NoOffset);
}

Time::Time(int hour, int minute, int second, int utcOffsetMinutes)
{
    set(hour, minute, second, utcOffsetMinutes);
}

void Time::set(int hour, int minute, int second, int utcOffsetMinutes)
{
    m_tm = {};
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    m_tm.tm_hour = hour;
    m_tm.tm_min = minute;
    m_tm.tm_sec = second;
    m_tm.tm_isdst = -1;
    TimeFields::normaliseLocal(m_tm);  // rolls the fields over within the day
    // Drops the carry into the date: minute -30 gives 23:30 of the day before.
    m_tm.tm_year = 70;
    m_tm.tm_mon = 0;
    m_tm.tm_mday = 1;
    m_tm.tm_wday = 0;
    m_tm.tm_yday = 0;
    m_offset = utcOffsetMinutes;
    // Must follow mktime, which fills tm_gmtoff with the local zone's offset; 120 minutes become
    // 7200 seconds.
    if (m_offset != NoOffset)
        m_tm.tm_gmtoff = 60L * m_offset;
}

int Time::hour() const
{
    return m_tm.tm_hour;
}

int Time::minute() const
{
    return m_tm.tm_min;
}

int Time::second() const
{
    return m_tm.tm_sec;
}

int Time::utcOffset() const
{
    return static_cast<int>(m_tm.tm_gmtoff / 60);
}
