#pragma once
// Week-rollover correction: receivers counting GPS weeks in ten bits report
// dates 1024 weeks early after 2019-04-06. Day numbers count from 1980-01-01
// (day 1) in 16-bit arithmetic, on a calendar whose every fourth year from
// 1980 is a leap year.
#include <QGeoPositionInfo>

#include <cstdint>

struct Date1980 {
    uint16_t year;
    uint16_t month;
    uint16_t day;
};

uint16_t day_number_1980(uint16_t year, uint16_t month, uint16_t day);
Date1980 date_1980(uint16_t dayNumber);
// A copy of the position whose date, when on or before 2019-04-06, is moved
// 1024 weeks on; time of day and zone are kept.
QGeoPositionInfo correctTimestamp(const QGeoPositionInfo& position);
