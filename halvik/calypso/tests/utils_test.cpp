// Card library utilities: bit fields, the card calendar against tables made
// with Python's datetime and calendar (calendar_vectors.py), the snapshot and
// the 16-bit date helpers.
#include "calypso/Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Found by argument lookup, so beside KDate in the global namespace.
static bool operator==(const KDate& a, const KDate& b)
{
    // Years are compared as stored, so 24 and 2024 differ here even though the calendar functions
    // read them as the same year.
    return a.Day == b.Day && a.Month == b.Month && a.Year == b.Year;
}

namespace {

// Day number 0 is 1 January 1997 and weekday 0 is Monday: number 1 is Thursday 2 January, weekday
// 3.
struct DayRow {
    int number, year, month, day, weekday, monthDays;
};

// From calendar_vectors.py.
const DayRow DayTable[] = {
    {1, 1997, 1, 2, 3, 31},      {2, 1997, 1, 3, 4, 31},     {58, 1997, 2, 28, 4, 28},
    {59, 1997, 3, 1, 5, 31},     {364, 1997, 12, 31, 2, 31}, {365, 1998, 1, 1, 3, 31},
    {1154, 2000, 2, 29, 1, 29},  {1155, 2000, 3, 1, 2, 31},  {1500, 2001, 2, 9, 4, 28},
    {4017, 2008, 1, 1, 1, 31},   {9999, 2024, 5, 18, 5, 31}, {20000, 2051, 10, 5, 3, 31},
    {30000, 2079, 2, 20, 0, 28},
};

struct SecondsRow {
    int year, month, day, hour, minute, second;
    // Dates before 1999 give negative counts, and the 2079 row is past the range of a signed
    // 32-bit integer.
    long long since1999;
};

// From calendar_vectors.py.
const SecondsRow SecondsTable[] = {
    {1999, 1, 1, 0, 0, 0, 0LL},
    {1999, 12, 31, 23, 59, 59, 31535999LL},
    {2000, 2, 29, 12, 0, 0, 36676800LL},
    {2000, 3, 1, 0, 0, 1, 36720001LL},
    {2024, 7, 15, 8, 30, 5, 805883405LL},
    {2079, 12, 31, 0, 0, 0, 2556057600LL},
    {1998, 6, 1, 0, 0, 0, -18489600LL},
};

std::string show(const KDate& d)
{
    // to_string promotes the int8_t month to int, so it prints as a number; streaming it directly
    // would print a character.
    return std::to_string(d.Year) + "-" + std::to_string(d.Month) + "-" + std::to_string(d.Day);
}

// Sets the process's time zone for one test and restores it after.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone)
    {
        // The old value is copied into a string because the setenv below may invalidate the
        // pointer from getenv.
        if (const char* tz = std::getenv("TZ"))
            m_saved = tz;
        setenv("TZ", zone, 1);
        // The C library may keep using the former zone until tzset reads TZ again, hence the same
        // call in the destructor.
        tzset();
    }
    ~ZoneGuard()
    {
        if (m_saved.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_saved.c_str(), 1);
        tzset();
    }

private:
    std::string m_saved;
};

TEST(HalvikCalendar, DayNumbersAgainstPython)
{
    for (const DayRow& row : DayTable) {
        SCOPED_TRACE(row.number);
        KDate date{};
        CalDayNumberToDate(row.number, &date);
        // CalDayNumberToDate stores a two-digit year, so the expected date takes year % 100, for
        // example 24 for 2024.
        const KDate expected{int16_t(row.day), int8_t(row.month), int16_t(row.year % 100)};
        EXPECT_EQ(date, expected) << show(date);
        EXPECT_EQ(CalDateToDayNumber(&date), row.number);
        // The same date with its full year must give the same day number, so callers may pass
        // either form.
        const KDate full{int16_t(row.day), int8_t(row.month), int16_t(row.year)};
        EXPECT_EQ(CalDateToDayNumber(&full), row.number);
        EXPECT_EQ(CalDayOfWeek(&date), row.weekday);
        EXPECT_EQ(CalDaysInMonth(&date), row.monthDays);
    }
}

TEST(HalvikCalendar, DayZeroIsTheEmptyDate)
{
    // Starts from non-zero fields to show that day number 0 really overwrites all three.
    KDate date{5, 5, 5};
    CalDayNumberToDate(0, &date);
    EXPECT_EQ(date, (KDate{0, 0, 0}));
    // 1 January 1997 and the empty date both map to 0, and 0 converts back to the empty date, so
    // that one day does not survive a round trip.
    const KDate first{1, 1, 1997};
    EXPECT_EQ(CalDateToDayNumber(&first), 0);
    const KDate empty{0, 0, 0};
    EXPECT_EQ(CalDateToDayNumber(&empty), 0);
    EXPECT_EQ(CalDayOfYear(&empty), 0);
}

TEST(HalvikCalendar, TwoDigitYears)
{
    // The two-digit pivot is 80: 0 to 79 belong to 2000 onwards, 80 to 99 to the 1900s, and a full
    // year passes unchanged.
    EXPECT_EQ(CalFullYear(79), 2079);
    EXPECT_EQ(CalFullYear(80), 1980);
    EXPECT_EQ(CalFullYear(0), 2000);
    EXPECT_EQ(CalFullYear(2024), 2024);
    // Year 0 means 2000, a leap year because it divides by 400; 1900 is taken as a full year and
    // is not one.
    EXPECT_EQ(CalDaysInYear(0), 366);
    EXPECT_EQ(CalDaysInYear(1900), 365);
    EXPECT_EQ(CalDaysInYear(99), 365);
    const KDate in2079{31, 12, 79}, in1980{1, 1, 80};
    EXPECT_GT(CalCompareDate(&in2079, &in1980), 0);
}

TEST(HalvikCalendar, Normalisation)
{
    // Whole months are added or taken away until the day fits. Day 60 of January 2023 loses 31,
    // then 28, and becomes 1 March; day -30 of March gains 28, then 31, and becomes 29 January.
    struct Case {
        KDate in, out;
    } cases[] = {
        {{15, 13, 23}, {15, 1, 24}},    // month 13 → January of the next year
        {{0, 3, 24}, {29, 2, 24}},      // day 0 → last day of the previous month (leap)
        {{0, 3, 23}, {28, 2, 23}},
        {{0, 1, 2024}, {31, 12, 2023}}, // borrowing across the year
        {{32, 12, 99}, {1, 1, 0}},      // two-digit years wrap
        {{60, 1, 2023}, {1, 3, 2023}},
        {{-30, 3, 2023}, {29, 1, 2023}},
        {{10, 0, 2023}, {10, 12, 2022}},
    };
    for (Case& c : cases) {
        // Normalisation works in place, so a copy keeps the input for the failure message.
        KDate d = c.in;
        CalNormaliseDate(&d);
        EXPECT_EQ(d, c.out) << show(c.in) << " gave " << show(d);
    }

    tm t{};
    // These tm values hold the full year and months 1 to 12, unlike the C library's years since
    // 1900 and months from 0.
    t.tm_year = 2023;
    t.tm_mon = 12;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 50;
    // 23:50 plus 15 minutes is 24:05, which carries through hour, day, month and year. The -10
    // below borrows back across the same boundary.
    CalAddMinutes(&t, 15);
    EXPECT_EQ(t.tm_year, 2024);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_min, 5);
    CalAddMinutes(&t, -10);
    EXPECT_EQ(t.tm_year, 2023);
    EXPECT_EQ(t.tm_mday, 31);
    EXPECT_EQ(t.tm_min, 55);
}

TEST(HalvikCalendar, ComparisonsAndDayOfYear)
{
    tm a{}, b{};
    // 24 and 2024 must compare equal, so the years are expanded before the comparison.
    a.tm_year = 24;
    b.tm_year = 2024;
    a.tm_mon = b.tm_mon = 5;
    a.tm_mday = b.tm_mday = 1;
    EXPECT_EQ(CalCompareTm(&a, &b), 0);
    a.tm_sec = 3;
    EXPECT_EQ(CalCompareTm(&a, &b), 3);
    const KDate d1{10, 3, 2024}, d2{1, 1, 2023}, d3{1, 5, 2024};
    // The result is no day count: the dates are 434 days apart, yet 365 is expected for one year's
    // difference. Two months' difference gives -62, twice 31, where the real gap is 52 days. Rely
    // on the sign.
    EXPECT_EQ(CalCompareDate(&d1, &d2), 365);
    EXPECT_EQ(CalCompareDate(&d1, &d3), -62);
    // 31 days of January, 29 of February 2024 and 10 of March make 70.
    EXPECT_EQ(CalDayOfYear(&d1), 70);
    KDate back{};
    CalDayOfYearToDate(70, 24, &back);
    EXPECT_EQ(back, (KDate{10, 3, 24}));
    CalDayOfYearToDate(0, 24, &back);
    EXPECT_EQ(back, (KDate{0, 0, 0}));
}

TEST(HalvikCalendar, SecondsSince1999AgainstPython)
{
    for (const SecondsRow& r : SecondsTable)
        EXPECT_EQ(CalSecondsSince1999(r.year, r.month, r.day, r.hour, r.minute, r.second), r.since1999)
            << r.year << "-" << r.month << "-" << r.day;
}

TEST(HalvikCalendar, CardSecondsUseTheSnapshotOffset)
{
    // POSIX zone strings count westwards, so -2 means two hours ahead of UTC. No daylight saving
    // rule is given, so the offset holds all year.
    ZoneGuard zone("<+02>-2");
    // 2000-03-01 10:20:30 local = 08:20:30 UTC.
    const time_t when = 951898830;
    CalTakeSnapshotAt(when);
    const CalSnapshot& s = g_CalSnapshot;
    EXPECT_EQ(s.UtcOffsetHours, 2);
    EXPECT_EQ(s.Now.tm_year, 2000);
    EXPECT_EQ(s.Now.tm_mon, 3);
    EXPECT_EQ(s.Year2, 0);
    EXPECT_EQ(s.Hour, 10);
    EXPECT_EQ(s.DayNumber, 1155);
    // 31 + 29 + 1, counting 1 January as day 1. MinutesOfYear below counts only the 60 complete
    // days before today, then adds the 620 minutes since midnight.
    EXPECT_EQ(s.DayOfYear, 61);
    EXPECT_EQ(s.MinutesOfDay, 620);
    EXPECT_EQ(s.MinutesOfYear, 60 * 1440 + 620);
    // Card seconds count from 1997-01-01 00:00 UTC.
    EXPECT_EQ(s.TimeReal, uint32_t(when - 852076800));
    // Since1999 is built from local clock fields, whereas TimeReal counts in UTC.
    EXPECT_EQ(s.Since1999, CalSecondsSince1999(2000, 3, 1, 10, 20, 30));

    tm back{};
    // The conversion adds the snapshot's two hours again, so 10:20:30 local comes back. The year
    // returns as two digits, 0, where the snapshot's Now holds 2000.
    CalCardSecondsToTm(s.TimeReal, &back);
    EXPECT_EQ(back.tm_hour, 10);
    EXPECT_EQ(back.tm_min, 20);
    EXPECT_EQ(back.tm_sec, 30);
    EXPECT_EQ(back.tm_mday, 1);
    EXPECT_EQ(back.tm_mon, 3);
    EXPECT_EQ(back.tm_year, 0);
    tm untouched{};
    untouched.tm_hour = 7;
    // A card time of 0 leaves the output as it was, so the caller must initialise it.
    CalCardSecondsToTm(0, &untouched);
    EXPECT_EQ(untouched.tm_hour, 7);
}

TEST(HalvikBits, ReadWriteAndClear)
{
    const uint8_t bytes[] = {0xE1, 0x23, 0x45};
    // Bits are numbered from the top bit of the first byte. The 14 bits from bit 3 are 0, then
    // 0x123 in twelve bits, then 0, which is 0x246.
    EXPECT_EQ(CalGetBits(bytes, 3, 14), 0x246u);
    EXPECT_EQ(CalGetBits(bytes, 0, 24), 0xE12345u);
    EXPECT_EQ(CalGetBits(bytes, 0, 1), 1u);

    // A value wider than its field keeps its low bits; the neighbours stay.
    uint8_t field[] = {0xFF, 0xFF, 0xFF};
    // Only 0xBC of 0xABC fits in eight bits: B goes to the low half of byte 0 and C to the high
    // half of byte 1.
    CalSetBits(field, 0xABC, 4, 8);
    EXPECT_EQ(field[0], 0xFB);
    EXPECT_EQ(field[1], 0xCF);
    EXPECT_EQ(field[2], 0xFF);
    uint8_t zero[3] = {};
    CalSetBits(zero, 0x1FF, 7, 3);
    EXPECT_EQ(zero[0], 0x01);
    EXPECT_EQ(zero[1], 0xC0);
    // A 32-bit field that starts inside a byte touches five bytes.
    uint8_t wide[5] = {};
    CalSetBits(wide, 0xDEADBEEF, 4, 32);
    EXPECT_EQ(CalGetBits(wide, 4, 32), 0xDEADBEEFu);
    EXPECT_EQ(wide[0], 0x0D);
    EXPECT_EQ(wide[4], 0xF0);

    uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Bits 5 to 24 are cleared: the last three of byte 0, all of bytes 1 and 2, and the top one of
    // byte 3.
    CalClearBits(ones, 5, 20);
    EXPECT_EQ(ones[0], 0xF8);
    EXPECT_EQ(ones[1], 0x00);
    EXPECT_EQ(ones[2], 0x00);
    EXPECT_EQ(ones[3], 0x7F);
    uint8_t keep[] = {0xFF};
    // A negative start, a zero length and a null buffer must all do nothing.
    CalClearBits(keep, -1, 4);
    CalClearBits(keep, 0, 0);
    CalClearBits(nullptr, 0, 4);
    EXPECT_EQ(keep[0], 0xFF);
}

TEST(HalvikBits, SixteenBitDates)
{
    const KDate date{15, 7, 2024};
    // The year's last two digits go in bits 9 to 15, the month in 5 to 8 and the day in 0 to 4.
    EXPECT_EQ(KdateToAmj16(&date), uint16_t(24 << 9 | 7 << 5 | 15));
    const KDate twoDigit{31, 12, 99};
    EXPECT_EQ(KdateToAmj16(&twoDigit), uint16_t(99 << 9 | 12 << 5 | 31));

    EXPECT_EQ(RmBitFromTm3660(0x0FFF), 0x07FF);
    EXPECT_EQ(RmBitFromTm3660(0xF800), 0x7800);
    // Bit 11 is taken out and the bits above it move down one. In 0x1234 the low eleven bits,
    // 0x234, stay and bit 12 becomes bit 11, which gives 0x0A34.
    EXPECT_EQ(RmBitFromTm3660(0x1234), 0x0A34);
    EXPECT_EQ(SetBitTm3360(0x07FF, 1), 0x0FFF);
    EXPECT_EQ(SetBitTm3360(0x0A34, 0), 0x1234);
    EXPECT_EQ(SetBitTm3360(0xF800, 0), 0xF000); // the top bit falls off
    // Inserting a bit and removing it again gives back the value only below 0x8000, since a set
    // top bit would be shifted out.
    for (unsigned v : {0x0000u, 0x1234u, 0x7FFFu, 0x5A5Au})
        EXPECT_EQ(RmBitFromTm3660(SetBitTm3360(uint16_t(v), 1)), v);
}

} // namespace
