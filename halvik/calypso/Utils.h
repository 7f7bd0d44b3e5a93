#pragma once
// Card library utilities: bit fields of card records, the card's calendar
// arithmetic (day numbers since 1997, second numbers, two-digit years), the
// current-time snapshot taken at each detected card, and the 16-bit date
// helpers. Everything is pure computation over process-wide records.
#include <cstdint>
#include <ctime>

// Calendar date record as the card records hold it (five bytes). The year is
// either two digits (80..99 = 1980..1999, 0..79 = 2000..2079) or four. All
// three fields zero is the empty date.
#pragma pack(push, 1)
struct KDate {
    int16_t Day;
    int8_t Month; // 1..12
    int16_t Year;
};
#pragma pack(pop)
static_assert(sizeof(KDate) == 5);

// --- bit fields (bit 0 is the most significant bit of byte 0) --------------
uint32_t CalGetBits(const uint8_t* buffer, int position, int width);
void CalSetBits(uint8_t* buffer, uint32_t value, int position, int width);
void CalClearBits(uint8_t* buffer, int position, int width);

// --- calendar ----------------------------------------------------------------
// Full year of a two- or four-digit year.
int CalFullYear(int year);
int CalDayOfYear(const KDate* date);
int CalDaysInMonth(const KDate* date);
int CalDaysInYear(int year);
void CalDayOfYearToDate(int dayOfYear, int twoDigitYear, KDate* date);
// Card day number (days since 1997-01-01) to a date with a two-digit year;
// day number 0 gives the empty date.
void CalDayNumberToDate(int dayNumber, KDate* date);
void CalDayNumberToTm(int dayNumber, struct tm* time);
// Date to card day number; the empty date gives 0.
int CalDateToDayNumber(const KDate* date);
void CalNormaliseDate(KDate* date);
// Broken-down times here count months 1..12 and hold the year as two or four
// digits (see the snapshot).
void CalNormaliseTm(struct tm* time);
void CalAddMinutes(struct tm* time, int minutes);
int CalCompareTm(const struct tm* a, const struct tm* b);
int CalCompareDate(const KDate* a, const KDate* b);
// 0 = Monday; valid from 1990 on.
int CalDayOfWeek(const KDate* date);
int CalTmToDayNumber(const struct tm* time);
// Card second number (seconds since 1997-01-01 00:00 UTC) of a local time,
// using the UTC offset of the last snapshot; the reverse adds it back and
// leaves the target untouched for 0.
uint32_t CalTmToCardSeconds(const struct tm* time);
void CalCardSecondsToTm(uint32_t seconds, struct tm* time);
// Seconds since 1999-01-01 00:00 of a local date and time.
int64_t CalSecondsSince1999(int year, int month, int day, int hour, int minute, int second);

// --- current-time snapshot (refreshed at each detected card) -----------------
struct CalSnapshot {
    struct tm Now;        // four-digit year, month 1..12
    uint8_t Day, Month, Year2, Hour, Minute, Second;
    int MinutesOfDay;
    int MinutesOfYear;
    int DayNumber;        // today's card day number
    uint32_t TimeReal;    // current card second number
    KDate Today;
    int DayOfYear;
    int UtcOffsetHours;
    int64_t Since1999;
};
extern CalSnapshot g_CalSnapshot;

// Takes the snapshot of now (or of a given time); returns the seconds since 1999.
int64_t CalTakeSnapshot();
// The time that snapshots take from now on (0: the system clock again); for
// tests that serve cards at a given time.
void CalFixClock(time_t when);
int64_t CalTakeSnapshotAt(time_t when);

// --- 16-bit date helpers -------------------------------------------------------
// Year (two digits) in bits 15..9, month in 8..5, day in 4..0.
uint16_t KdateToAmj16(const KDate* date);
// Removes bit 11 (bits 12..15 move down by one).
uint16_t RmBitFromTm3660(uint16_t value);
// Inserts bit at bit 11 (bits 11 and up move up by one; cut to 16 bits).
uint16_t SetBitTm3360(uint16_t value, int bit);
