/*
 * Keeps a calendar date in a struct tm; each way of filling it ends in a local-time normalisation,
 * so the getters read settled fields.
 */
#include "Date.h"

#include <iomanip>
#include <sstream>

#include "TimeFields.h"

Date::Date()
{
    set(1970, 1, 1);
}

Date::Date(int year, int month, int day)
{
    set(year, month, day);
}

void Date::set(int year, int month, int day)
{
    m_tm = {};
    m_tm.tm_year = year - 1900;
    // Month 13 of 2023 becomes tm_mon 12, which normalising turns into January 2024.
    m_tm.tm_mon = (month < 1 ? 1 : month) - 1;
    m_tm.tm_mday = day < 1 ? 1 : day;
    m_tm.tm_isdst = -1;
    TimeFields::normaliseLocal(m_tm);
}

int Date::year() const
{
    return m_tm.tm_year + 1900;
}

int Date::month() const
{
    return m_tm.tm_mon + 1;
}

int Date::day() const
{
    return m_tm.tm_mday;
}

std::string Date::toString(const char* format) const
{
    return TimeFields::format(m_tm, format);
}

Date Date::fromString(const std::string& text, const char* format)
{
    Date date;
    if (text.empty())
        return date;
    std::istringstream in(text);
    in >> std::get_time(&date.m_tm, format);  // keeps the fields read before a mismatch
    // The constructor has already settled this flag for 1970-01-01; it is opened again for the
    // parsed date.
    date.m_tm.tm_isdst = -1;
    TimeFields::normaliseLocal(date.m_tm);
    return date;
}
