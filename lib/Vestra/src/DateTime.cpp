#include "DateTime.h"

#include <cstdlib>

#include "Clock.h"
#include "TimeFields.h"

DateTime::DateTime()
{
    m_tm = {};
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    m_tm.tm_isdst = -1;
    TimeFields::normaliseLocal(m_tm);
}

DateTime::DateTime(const Date& date, const Time& time)
{
    m_tm = {};
    m_tm.tm_year = date.year() - 1900;
    m_tm.tm_mon = date.month() - 1;
    m_tm.tm_mday = date.day();
    setTime(time);
}

Date DateTime::date() const
{
    return Date(m_tm.tm_year + 1900, m_tm.tm_mon + 1, m_tm.tm_mday);
}

Time DateTime::time() const
{
    return Time(m_tm.tm_hour, m_tm.tm_min, m_tm.tm_sec);
}

void DateTime::setDate(const Date& date)
{
    m_tm.tm_year = date.year() - 1900;
    m_tm.tm_mon = date.month() - 1;
    m_tm.tm_mday = date.day();
    m_tm.tm_isdst = -1;
    TimeFields::normaliseLocal(m_tm);
    if (m_offset != NoOffset)
        m_tm.tm_gmtoff = m_offset;
}

void DateTime::setTime(const Time& time)
{
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    m_tm.tm_isdst = -1;
    TimeFields::normaliseLocal(m_tm);
    // A time without an offset keeps the local zone's offset of this date
    // (as mktime found it), not the one of the time's own 1970 date.
    m_offset = time.m_offset == Time::NoOffset ? NoOffset : 60 * time.utcOffset();
    if (m_offset != NoOffset)
        m_tm.tm_gmtoff = m_offset;
}

std::string DateTime::toString(const char* format) const
{
    return TimeFields::format(m_tm, format);
}

struct tm DateTime::toCTime() const
{
    return m_tm;
}

DateTime DateTime::currentDateTime()
{
    DateTime now;
    now.m_tm = Clock::getTime();
    return now;
}

DateTime DateTime::currentDateTimeUTC()
{
    DateTime now;
    now.m_tm = Clock::getTimeUTC();
    now.m_tm.tm_gmtoff = 0;
    now.m_offset = 0;
    return now;
}

DateTime DateTime::fromString(const std::string& text, const char* format)
{
    DateTime result;
    if (text.empty())
        return result;
    struct tm& fields = result.m_tm;
    const long defaultOffset = fields.tm_gmtoff;
    {
        // "%s" converts to local time: the zone must not change meanwhile.
        std::lock_guard lock(Clock::zoneMutex());
        strptime(text.c_str(), format, &fields);  // keeps the fields read before a mismatch
    }
    // Complete weekday and day of year and roll over out-of-range fields by
    // calendar only: a local-time normalisation would move times that fall
    // into a daylight-saving gap, and the text may well be UTC.
    struct tm calendar = fields;
    timegm(&calendar);
    fields.tm_sec = calendar.tm_sec;
    fields.tm_min = calendar.tm_min;
    fields.tm_hour = calendar.tm_hour;
    fields.tm_mday = calendar.tm_mday;
    fields.tm_mon = calendar.tm_mon;
    fields.tm_year = calendar.tm_year;
    fields.tm_wday = calendar.tm_wday;
    fields.tm_yday = calendar.tm_yday;
    // Whether daylight saving applies to these fields as local time (the
    // fields themselves stay as parsed).
    struct tm local = fields;
    local.tm_isdst = -1;
    TimeFields::normaliseLocal(local);
    fields.tm_isdst = local.tm_isdst;
    if (fields.tm_gmtoff != defaultOffset) {
        result.m_offset = static_cast<int>(fields.tm_gmtoff);  // the text gave it ("%z")
    } else {
        // The local zone's offset of the parsed date, not of 1970.
        fields.tm_gmtoff = local.tm_gmtoff;
        fields.tm_zone = local.tm_zone;
    }
    return result;
}

double DateTime::diff(const DateTime& a, const DateTime& b)
{
    struct tm first = a.m_tm;
    struct tm second = b.m_tm;
    time_t ta = TimeFields::normaliseLocal(first);
    time_t tb = TimeFields::normaliseLocal(second);
    return difftime(ta, tb);
}

DateTime DateTime::toLocal(const DateTime& when, const std::string& zone)
{
    struct tm fields = when.m_tm;
    time_t instant = timegm(&fields);  // the fields read as UTC
    DateTime result;
    std::lock_guard lock(Clock::zoneMutex());
    setenv("TZ", zone.c_str(), 1);
    tzset();
    localtime_r(&instant, &result.m_tm);
    return result;
}

bool DateTime::operator!=(const DateTime& other) const
{
    struct tm mine = m_tm;
    struct tm theirs = other.m_tm;
    return TimeFields::normaliseLocal(mine) != TimeFields::normaliseLocal(theirs);
}
