/*
 * Packs and unpacks bit fields, converts between card day numbers, card seconds and dates, and
 * keeps the shared time record g_CalSnapshot. Day numbers count from FirstYear, and two-digit
 * years pass through CalFullYear before years are compared or counted. CalTakeSnapshotAt fills the
 * record from a system time; it must run before CalTmToCardSeconds and CalCardSecondsToTm, because
 * both read its UTC offset, which is zero until then. A tm carries months 1..12 here, unlike in
 * the C library, so a raw localtime_r result has to be converted first.
 */
#include "calypso/Utils.h"

#include "calypso/Trace.h"

#include <atomic>

CalSnapshot g_CalSnapshot{};

namespace {

constexpr int CumulativeDays[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
// Index 0 stands for the December before January.
constexpr int MonthDays[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int FirstYear = 1997;

bool leapByFour(int year)
{
    return CalFullYear(year) % 4 == 0;
}

// Two-digit years stay two-digit when a carry crosses a century.
int16_t stepYear(int year, int by)
{
    int next = year + by;
    if (year >= 0 && year < 100)
        next = (next % 100 + 100) % 100;
    return int16_t(next);
}

// Month 14 becomes month 2 of the next year, and month 0 becomes December of the year before.
// CalNormaliseDate needs this before it asks for a month's length, since the year decides on 29
// February.
void monthIntoRange(KDate* date)
{
    while (date->Month > 12) {
        date->Month = int8_t(date->Month - 12);
        date->Year = stepYear(date->Year, 1);
    }
    while (date->Month <= 0) {
        date->Month = int8_t(date->Month + 12);
        date->Year = stepYear(date->Year, -1);
    }
}

KDate dateOf(const tm* time)
{
    return KDate{int16_t(time->tm_mday), int8_t(time->tm_mon), int16_t(time->tm_year)};
}

int64_t daysBefore(int64_t k)
{
    return k * 365 + k / 4 - k / 100 + k / 400;
}

} // namespace

// --- bit fields ------------------------------------------------------------------

uint32_t CalGetBits(const uint8_t* buffer, int position, int width)
{
    uint32_t value = 0;
    // The field's first bit ends up on top: with byte 0 = 0xA0, position 0 and width 3 give binary
    // 101 = 5. A width above 32 would push the first bits out.
    for (int bit = position; bit < position + width; ++bit)
        value = value << 1 | ((buffer[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return value;
}

void CalSetBits(uint8_t* buffer, uint32_t value, int position, int width)
{
    // A shift by 32 is undefined for a 32-bit value, so a full-width value skips the mask.
    if (width < 32)
        value &= (1u << width) - 1;
    for (int i = 0; i < width; ++i) {
        const int bit = position + i;
        const uint8_t mask = uint8_t(0x80 >> (bit & 7));
        if ((value >> (width - 1 - i)) & 1u)
            buffer[bit >> 3] |= mask;
        else
            buffer[bit >> 3] &= uint8_t(~mask);
    }
}

void CalClearBits(uint8_t* buffer, int position, int width)
{
    if (!buffer || position < 0 || width < 1)
        return;
    int bit = position;
    const int end = position + width;
    while (bit < end) {
        if ((bit & 7) == 0 && end - bit >= 8) {
            buffer[bit >> 3] = 0; // a whole byte in one step
            bit += 8;
            continue;
        }
        buffer[bit >> 3] &= uint8_t(~(0x80 >> (bit & 7)));
        ++bit;
    }
}

// --- calendar ----------------------------------------------------------------------

int CalFullYear(int year)
{
    if (year >= 0 && year < 80)
        return 2000 + year;
    if (year >= 80 && year < 100)
        return 1900 + year;
    return year;
}

int CalDayOfYear(const KDate* date)
{
    if (date->Month <= 0)
        return 0;
    const int month = date->Month > 12 ? 12 : date->Month;
    return CumulativeDays[month - 1] + date->Day + (month > 2 && leapByFour(date->Year) ? 1 : 0);
}

int CalDaysInMonth(const KDate* date)
{
    const int month = (date->Month % 13 + 13) % 13;
    return MonthDays[month] + (month == 2 && leapByFour(date->Year) ? 1 : 0);
}

int CalDaysInYear(int year)
{
    const int y = CalFullYear(year);
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
}

void CalDayOfYearToDate(int dayOfYear, int twoDigitYear, KDate* date)
{
    *date = KDate{0, 0, 0};
    if (dayOfYear == 0)
        return;
    const int leap = leapByFour(twoDigitYear) ? 1 : 0;
    int month = 1;
    // The last month that starts before the day wins. In a leap year 60 days lie before March, so
    // day 60 stays in February: 60 - 31 = 29.
    for (int m = 1; m <= 12; ++m) {
        const int before = CumulativeDays[m - 1] + (m > 2 ? leap : 0);
        if (before < dayOfYear)
            month = m;
    }
    date->Month = int8_t(month);
    date->Day = int16_t(dayOfYear - CumulativeDays[month - 1] - (month > 2 ? leap : 0));
    date->Year = int16_t(twoDigitYear);
}

void CalDayNumberToDate(int dayNumber, KDate* date)
{
    if (dayNumber == 0) {
        *date = KDate{0, 0, 0};
        return;
    }
    // Day numbers count from 0 but days of the year from 1, hence the extra day: 365 becomes 366,
    // the 365 days of 1997 come off, and 1 January 1998 is left.
    int d = dayNumber + 1;
    int year = FirstYear;
    while (d > CalDaysInYear(year)) {
        d -= CalDaysInYear(year);
        ++year;
    }
    CalDayOfYearToDate(d, year % 100, date);
}

void CalDayNumberToTm(int dayNumber, tm* time)
{
    KDate date;
    CalDayNumberToDate(dayNumber, &date);
    time->tm_mday = date.Day;
    time->tm_mon = date.Month;
    time->tm_year = date.Year;
}

int CalDateToDayNumber(const KDate* date)
{
    if (date->Day == 0 && date->Month == 0 && date->Year == 0)
        return 0;
    int days = 0;
    for (int year = FirstYear; year < CalFullYear(date->Year); ++year)
        days += CalDaysInYear(year);
    return days + CalDayOfYear(date) - 1;
}

void CalNormaliseDate(KDate* date)
{
    monthIntoRange(date);
    // A day too high loses the length of its own month before the month moves on; a day too low
    // first steps back and then gains the length of the month it arrives in. So 31 April becomes 1
    // May, and 0 March 2023 becomes 28 February.
    for (;;) {
        const int length = CalDaysInMonth(date);
        if (date->Day > length) {
            date->Day = int16_t(date->Day - length);
            date->Month = int8_t(date->Month + 1);
        } else if (date->Day <= 0) {
            date->Month = int8_t(date->Month - 1);
            monthIntoRange(date);
            date->Day = int16_t(date->Day + CalDaysInMonth(date));
            continue;
        } else {
            return;
        }
        monthIntoRange(date);
    }
}

void CalNormaliseTm(tm* time)
{
    auto carry = [](int& low, int& high, int size) {
        // Division rounds toward zero, so a negative rest is lifted by one full unit and the carry
        // lowered: -5 minutes become 55 with one hour taken off.
        int over = low / size;
        low %= size;
        if (low < 0) {
            low += size;
            --over;
        }
        high += over;
    };
    carry(time->tm_sec, time->tm_min, 60);
    carry(time->tm_min, time->tm_hour, 60);
    carry(time->tm_hour, time->tm_mday, 24);
    KDate date = dateOf(time);
    // The day may exceed what the record's 16 bits hold only for absurd input.
    CalNormaliseDate(&date);
    time->tm_mday = date.Day;
    time->tm_mon = date.Month;
    time->tm_year = date.Year;
}

void CalAddMinutes(tm* time, int minutes)
{
    time->tm_min += minutes;
    CalNormaliseTm(time);
}

int CalCompareTm(const tm* a, const tm* b)
{
    const int diffs[] = {CalFullYear(a->tm_year) - CalFullYear(b->tm_year),
                         a->tm_mon - b->tm_mon,
                         a->tm_mday - b->tm_mday,
                         a->tm_hour - b->tm_hour,
                         a->tm_min - b->tm_min,
                         a->tm_sec - b->tm_sec};
    for (int d : diffs)
        if (d != 0)
            return d;
    return 0;
}

int CalCompareDate(const KDate* a, const KDate* b)
{
    if (int d = CalFullYear(a->Year) - CalFullYear(b->Year))
        return d * 365;
    // The result is scaled, not counted: 31 January against 1 February gives -31. Its sign orders
    // the dates.
    if (int d = a->Month - b->Month)
        return d * 31;
    return a->Day - b->Day;
}

int CalDayOfWeek(const KDate* date)
{
    // 1 January 1990 was a Monday, and each full year since moves the weekday on by one, or by two
    // for a leap year. For 1 January 1997 the seven years add 9, and 9 % 7 = 2 is Wednesday.
    int day = (CalDayOfYear(date) - 1) % 7;
    for (int year = CalFullYear(date->Year) - 1; year >= 1990; --year)
        day += year % 4 == 0 ? 2 : 1;
    return (day % 7 + 7) % 7;
}

int CalTmToDayNumber(const tm* time)
{
    const KDate date = dateOf(time);
    return CalDateToDayNumber(&date);
}

uint32_t CalTmToCardSeconds(const tm* time)
{
    const int64_t seconds = int64_t(CalTmToDayNumber(time)) * 86400 + time->tm_hour * 3600 + time->tm_min * 60 +
                            time->tm_sec - int64_t(g_CalSnapshot.UtcOffsetHours) * 3600;
    return uint32_t(seconds);
}

void CalCardSecondsToTm(uint32_t seconds, tm* time)
{
    if (seconds == 0)
        return;
    // With an offset of 2 hours, 90000 becomes 97200 local seconds: day 1 and a rest of 10800,
    // which is 2 January 1997, 03:00.
    const int64_t local = int64_t(seconds) + int64_t(g_CalSnapshot.UtcOffsetHours) * 3600;
    const int64_t rest = local % 86400;
    CalDayNumberToTm(int(local / 86400), time);
    time->tm_hour = int(rest / 3600);
    time->tm_min = int(rest / 60 % 60);
    time->tm_sec = int(rest % 60);
}

int64_t CalSecondsSince1999(int year, int month, int day, int hour, int minute, int second)
{
    // The division counts the days before month m as if February had 30, and c takes the surplus
    // off again: March gives 61 - 2 = 59 in a common year.
    auto dayCount = [](int64_t y, int64_t m, int64_t d) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        const int64_t c = m <= 2 ? 0 : (leap ? 1 : 2);
        return d + (m * 3057 - 3007) / 100 - c + daysBefore(y - 1);
    };
    const int64_t y = CalFullYear(year);
    return (dayCount(y, month, day) - dayCount(1999, 1, 1)) * 86400 + hour * 3600 + minute * 60 + second;
}

// --- snapshot ------------------------------------------------------------------------

namespace {
std::atomic<time_t> g_fixedClock{0};
}

void CalFixClock(time_t when)
{
    g_fixedClock = when;
}

int64_t CalTakeSnapshot()
{
    const time_t fixed = g_fixedClock;
    return CalTakeSnapshotAt(fixed != 0 ? fixed : time(nullptr));
}

int64_t CalTakeSnapshotAt(time_t when)
{
    CalSnapshot& s = g_CalSnapshot;
    tm local{};
    localtime_r(&when, &local);
    local.tm_year += 1900;
    local.tm_mon += 1;
    s.Now = local;
    // Must be set before TimeReal is computed below, because CalTmToCardSeconds reads the offset
    // from the shared record. It holds whole hours; a remainder is cut.
    s.UtcOffsetHours = int(local.tm_gmtoff / 3600);
    s.Day = uint8_t(local.tm_mday);
    s.Month = uint8_t(local.tm_mon);
    s.Year2 = uint8_t(local.tm_year % 100);
    s.Hour = uint8_t(local.tm_hour);
    s.Minute = uint8_t(local.tm_min);
    s.Second = uint8_t(local.tm_sec);
    s.MinutesOfDay = local.tm_hour * 60 + local.tm_min;
    s.Today = KDate{int16_t(local.tm_mday), int8_t(local.tm_mon), int16_t(local.tm_year)};
    s.DayOfYear = CalDayOfYear(&s.Today);
    s.MinutesOfYear = (s.DayOfYear - 1) * 1440 + s.MinutesOfDay;
    s.DayNumber = CalDateToDayNumber(&s.Today);
    s.TimeReal = CalTmToCardSeconds(&s.Now);
    s.Since1999 = CalSecondsSince1999(local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                                      local.tm_sec);
    return s.Since1999;
}

// --- 16-bit dates -----------------------------------------------------------------------

uint16_t KdateToAmj16(const KDate* date)
{
    CscTrace("morvask", "GEN", "KdateToAmj16", 0, 1, "ConvertKdateToAmj16");
    const unsigned year = unsigned(CalFullYear(date->Year) % 100);
    // 5 March 2024 packs as 24 << 9 | 3 << 5 | 5 = 0x3065, and the empty date packs as 0.
    return uint16_t((year & 0x7F) << 9 | (unsigned(date->Month) & 0x0F) << 5 | (unsigned(date->Day) & 0x1F));
}

uint16_t RmBitFromTm3660(uint16_t value)
{
    const uint16_t result = uint16_t((value & 0x07FF) | ((value >> 12) << 11));
    CscTrace("morvask", "GEN", "RmBitFromTm3660", 0, 1, "RmBitFromTm3660(%x)=%x", value, result);
    return result;
}

uint16_t SetBitTm3360(uint16_t value, int bit)
{
    // Undoes RmBitFromTm3660 when given the bit that was removed: 0x1805 without bit 11 is 0x0805,
    // and 0x0805 with bit 1 is 0x1805 again. Bit 15 of the value moves out at the top and is lost.
    const uint16_t result =
        uint16_t((value & 0x07FF) | (bit ? 1u : 0u) << 11 | (unsigned(value >> 11) << 12));
    CscTrace("morvask", "GEN", "SetBitTm3360", 0, 1, "SetBitTm3360(%x, %d)=%x", value, bit, result);
    return result;
}
