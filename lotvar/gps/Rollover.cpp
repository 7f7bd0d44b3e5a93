/*
 * Moves a position's date forward by way of day numbers: correctTimestamp turns the date into one,
 * adds 7168 and turns the sum back. 1999-08-22 is day 7174, and 7174 + 7168 = 14342 is 2019-04-07.
 */
#include "gps/Rollover.h"

#include <QDateTime>

namespace {

// Cumulative days before each month (index 12: the whole year).
constexpr uint16_t DaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// 2019-04-06: the last day before the 2019 rollover.
constexpr uint16_t LastRolledDay = 14341;
constexpr uint16_t DaysOf1024Weeks = 7168;

const uint16_t* rowOf(uint16_t yearsSince1980)
{
    return DaysBefore[yearsSince1980 % 4 == 0 ? 1 : 0];
}

} // namespace

uint16_t day_number_1980(uint16_t year, uint16_t month, uint16_t day)
{
    const uint16_t y = uint16_t(year - 1980);
    // Out-of-range months stay inside the table.
    const uint16_t d = uint16_t(rowOf(y)[uint16_t(month - 1) % 13] + day);
    if (y == 0)
        return d;
    // The 1 is the leap day of 1980; (y - 1) / 4 counts those of the later years before this one.
    return uint16_t(365 * y + 1 + (y - 1) / 4 + d);
}

Date1980 date_1980(uint16_t n)
{
    // 36525 / 100 is the mean year of 365.25 days. Without the - 1, day 1461, the last of 1983,
    // would fall into 1984.
    const uint16_t y = uint16_t(100u * uint32_t(n - 1) / 36525u);
    uint16_t dayOfYear = n;
    if (y > 0)
        dayOfYear = uint16_t(n - 1 - 365 * y - (y - 1) / 4);
    const uint16_t zeroBased = uint16_t(dayOfYear - 1);
    const uint16_t m = uint16_t(zeroBased / 31);
    const uint16_t* row = rowOf(y);
    // Months have at most 31 days, so m is right or one short: day 60 of 1981 gives m = 1, and 59
    // < 60 makes it March.
    const uint16_t month = uint16_t(row[(m + 1) % 13] < dayOfYear ? m + 2 : m + 1);
    return {uint16_t(1980 + y), month, uint16_t(dayOfYear - row[uint16_t(month - 1) % 13])};
}

QGeoPositionInfo correctTimestamp(const QGeoPositionInfo& position)
{
    const QDateTime stamp = position.timestamp();
    if (!stamp.isValid())
        return position;
    const QDate date = stamp.date();
    const uint16_t n = day_number_1980(uint16_t(date.year()), uint16_t(date.month()), uint16_t(date.day()));
    if (n > LastRolledDay)
        return position;
    const Date1980 later = date_1980(uint16_t(n + DaysOf1024Weeks));
    QDateTime corrected = stamp;
    corrected.setDate(QDate(later.year, later.month, later.day));
    QGeoPositionInfo result = position;
    result.setTimestamp(corrected);
    return result;
}
