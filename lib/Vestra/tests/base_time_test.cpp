/*
 * Checks calendar dates, times of day, combined date-times and the clock functions by formatting
 * the results and comparing them with fixed texts. The fixture pins the process time zone to
 * Central European time before each test and puts the old one back afterwards, so expected offsets
 * don't depend on the machine. The time zone is process-wide state shared by the conversions,
 * which is why the fixture changes it under the clock's zone mutex. One test switches zones from
 * several threads at once to exercise that sharing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "Clock.h"
#include "Date.h"
#include "DateTime.h"
#include "Time.h"

namespace {

// Central European time with its daylight-saving rules, as a POSIX TZ text so
// that no zone database is needed.
constexpr const char* Cet = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX zone texts count hours west of Greenwich as positive, so 3:30 here means UTC-03:30. Summer
// time is one hour ahead by default, giving -02:30. The half hour exercises the minutes part of an
// offset.
constexpr const char* Newfoundland = "NST3:30NDT,M3.2.0,M11.1.0";
constexpr const char* Full = "%Y-%m-%d %H:%M:%S";

// Saves TZ, sets the test zone, and restores the saved state after each test, so a test may leave
// another zone set without affecting the next.
class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz)
            m_savedTz = tz;
        useZone(Cet);
    }
    void TearDown() override
    {
        // setenv() changes the environment of the whole process and tzset() makes the C library
        // take it over. Holding the mutex across both keeps another holder from seeing the new TZ
        // with the old rules.
        std::lock_guard lock(Clock::zoneMutex());
        if (m_hadTz)
            setenv("TZ", m_savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void useZone(const char* zone)
    {
        std::lock_guard lock(Clock::zoneMutex());
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty text, because the two are restored differently.
    bool m_hadTz = false;
    // A copy, since the pointer from getenv() may no longer be valid once setenv() has replaced
    // the value.
    std::string m_savedTz;
};

TEST_F(TimeTest, DateNormalisesOutOfRangeFields)
{
    struct Case {
        int year, month, day;
        const char* text;
    };
    // Values past the end carry over: 30 February 2021 is two days after the 28th, so 2 March, and
    // month 13 of 2020 is January 2021. Months and days of zero or below count as 1 instead of
    // carrying backwards.
    const Case cases[] = {
        {2021, 0, 0, "2021-01-01"}, {2021, 2, 30, "2021-03-02"}, {2020, 13, 1, "2021-01-01"},
        {2021, 4, 31, "2021-05-01"}, {2024, 2, 29, "2024-02-29"}, {2021, -3, -7, "2021-01-01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Date(c.year, c.month, c.day).toString("%Y-%m-%d"), c.text);
    Date d(2024, 3, 31);
    EXPECT_EQ(d.year(), 2024);
    EXPECT_EQ(d.month(), 3);
    EXPECT_EQ(d.day(), 31);
    EXPECT_EQ(d.toString("%a %H:%M:%S"), "Sun 00:00:00");
    EXPECT_EQ(Date().toString("%Y-%m-%d"), "1970-01-01");
    d.set(1999, 12, 31);
    EXPECT_EQ(d.toString("%Y-%m-%d"), "1999-12-31");
}

TEST_F(TimeTest, DateFromString)
{
    // The weekday is not in the input, so printing it shows that parsing also works out the
    // derived fields.
    EXPECT_EQ(Date::fromString("2024-03-01", "%Y-%m-%d").toString("%Y-%m-%d %a"), "2024-03-01 Fri");
    EXPECT_EQ(Date::fromString("", "%Y-%m-%d").toString("%Y-%m-%d"), "1970-01-01");
    // Parsing stops at the first mismatch and keeps what was read.
    EXPECT_EQ(Date::fromString("2024-xx", "%Y-%m-%d").toString("%Y-%m-%d"), "2024-01-01");
    EXPECT_EQ(Date::fromString("2023-02-30", "%Y-%m-%d").toString("%Y-%m-%d"), "2023-03-02");
}

TEST_F(TimeTest, FormatLongerThan127CharactersIsEmpty)
{
    std::string fits(127, 'x');
    std::string tooLong(128, 'x');
    // 127 characters come back whole; one more gives an empty text, not a cut-off one.
    EXPECT_EQ(Date().toString(fits.c_str()), fits);
    EXPECT_EQ(Date().toString(tooLong.c_str()), "");
    EXPECT_EQ(DateTime().toString(tooLong.c_str()), "");
}

TEST_F(TimeTest, TimeRollsOverAndKeepsOffset)
{
    struct Case {
        int h, m, s;
        const char* text;
    };
    // Overflow carries upwards and whole days are dropped: 23:59:60 is 86400 seconds, which reads
    // as 00:00:00.
    const Case cases[] = {{25, 0, 0, "01:00:00"}, {0, 60, 0, "01:00:00"}, {23, 59, 60, "00:00:00"}, {10, 15, 30, "10:15:30"}};
    for (const Case& c : cases) {
        Time t(c.h, c.m, c.s);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour(), t.minute(), t.second());
        EXPECT_STREQ(text, c.text);
    }
    // Offsets are minutes east of UTC, so -210 stands for -03:30.
    EXPECT_EQ(Time(0, 0, 0, 120).utcOffset(), 120);
    EXPECT_EQ(Time(0, 0, 0, -210).utcOffset(), -210);
    EXPECT_EQ(Time(12, 0, 0).utcOffset(), 60);  // the local zone's (CET in January)
    Time t;
    EXPECT_EQ(t.hour() + t.minute() + t.second(), 0);
    t.set(7, 8, 9, 30);
    EXPECT_EQ(t.hour(), 7);
    EXPECT_EQ(t.utcOffset(), 30);
}

TEST_F(TimeTest, DateTimeCombinesDateTimeAndOffset)
{
    EXPECT_EQ(DateTime(Date(2024, 3, 1), Time(0, 0, 0, 120)).toString("%z"), "+0200");
    EXPECT_EQ(DateTime(Date(2024, 3, 1), Time(0, 0, 0, -210)).toString("%z"), "-0330");
    // Without an offset the local zone's offset of that very date is used.
    EXPECT_EQ(DateTime(Date(2024, 7, 1), Time(12, 0, 0)).toString("%z"), "+0200");
    EXPECT_EQ(DateTime(Date(2024, 1, 1), Time(12, 0, 0)).toString("%z"), "+0100");

    // The offset of 120 differs on purpose from the 60 minutes that apply locally in February.
    // Otherwise the check on time() below could not tell a carried offset from the local one.
    DateTime dt(Date(2024, 2, 28), Time(23, 30, 15, 120));
    EXPECT_EQ(dt.toString(Full), "2024-02-28 23:30:15");
    EXPECT_EQ(dt.date().toString("%Y-%m-%d"), "2024-02-28");
    EXPECT_EQ(dt.time().minute(), 30);
    EXPECT_EQ(dt.time().utcOffset(), 60);  // the offset is not carried over
    // Only the date is replaced; the clock time 23:30:15 stays.
    dt.setDate(Date(2024, 8, 15));
    EXPECT_EQ(dt.toString("%Y-%m-%d %H:%M:%S %z"), "2024-08-15 23:30:15 +0200");
    // A time with its own offset brings that along: -60 minutes prints as -0100, although the
    // local zone is at +0200 in August.
    dt.setTime(Time(1, 2, 3, -60));
    EXPECT_EQ(dt.toString("%Y-%m-%d %H:%M:%S %z"), "2024-08-15 01:02:03 -0100");
    // tm_mon counts from 0, so August is 7.
    EXPECT_EQ(dt.toCTime().tm_mon, 7);

    DateTime copy = dt;
    EXPECT_FALSE(copy != dt);
    EXPECT_EQ(DateTime().toString(Full), "1970-01-01 00:00:00");
}

TEST_F(TimeTest, DateTimeFromString)
{
    DateTime dt = DateTime::fromString("20240301T101500", "%Y%m%dT%H%M%S");
    // Weekday and day of the year are derived from the date: 31 days of January, 29 of February
    // and 1 of March make 061.
    EXPECT_EQ(dt.toString("%Y%m%dT%H%M%S %a %j"), "20240301T101500 Fri 061");
    EXPECT_EQ(DateTime::fromString("2024-03-01T10:15:00Z", "%Y-%m-%dT%H:%M:%SZ").toString(Full), "2024-03-01 10:15:00");
    // Without separators each field has to stop after its own digits: 2024, 03, 01, 10, 15, 00.
    EXPECT_EQ(DateTime::fromString("20240301101500", "%Y%m%d%H%M%S").toString(Full), "2024-03-01 10:15:00");
    EXPECT_EQ(DateTime::fromString("", "%Y").toString(Full), "1970-01-01 00:00:00");
    // A partial parse keeps what was read; the rest stays at the default.
    EXPECT_EQ(DateTime::fromString("2024-05", "%Y-%m-%d").toString(Full), "2024-05-01 00:00:00");
    // An offset read from the text takes precedence over the local one, which would be +0100 on
    // this date.
    EXPECT_EQ(DateTime::fromString("2024-03-01 +0530", "%Y-%m-%d %z").toString("%z"), "+0530");
    EXPECT_EQ(DateTime::fromString("20240701T120000", "%Y%m%dT%H%M%S").toString("%z %Z"), "+0200 CEST");
    EXPECT_EQ(DateTime::fromString("20240101T120000", "%Y%m%dT%H%M%S").toString("%z %Z"), "+0100 CET");
    // A time in the spring-forward gap (UTC text) is not shifted.
    EXPECT_EQ(DateTime::fromString("20240331T021500", "%Y%m%dT%H%M%S").toString(Full), "2024-03-31 02:15:00");
}

TEST_F(TimeTest, DiffAndInequality)
{
    DateTime a(Date(2024, 3, 1), Time(10, 0, 5));
    DateTime b(Date(2024, 3, 1), Time(10, 0, 0));
    // The result is in seconds, first argument minus second, so swapping them flips the sign.
    EXPECT_DOUBLE_EQ(DateTime::diff(a, b), 5.0);
    EXPECT_DOUBLE_EQ(DateTime::diff(b, a), -5.0);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a != a);
    // Across the daylight-saving change: one hour less in the day.
    DateTime before = DateTime::fromString("20240331T000000", "%Y%m%dT%H%M%S");
    DateTime after = DateTime::fromString("20240401T000000", "%Y%m%dT%H%M%S");
    // Midnight on 31 March is still at +0100 (23:00 UTC the day before), midnight on 1 April is at
    // +0200 (22:00 UTC), which leaves 23 hours.
    EXPECT_DOUBLE_EQ(DateTime::diff(after, before), 23 * 3600.0);
}

TEST_F(TimeTest, ToLocalReadsUtcAndLeavesZoneSet)
{
    // toLocal() takes these clock fields as UTC, whatever the local zone: 12:00 becomes 14:00 at
    // +0200 and 09:30 at -0230.
    DateTime utc = DateTime::fromString("20240701T120000", "%Y%m%dT%H%M%S");
    EXPECT_EQ(DateTime::toLocal(utc, Cet).toString("%Y%m%dT%H%M%S%z"), "20240701T140000+0200");
    EXPECT_EQ(DateTime::toLocal(utc, Newfoundland).toString("%Y%m%dT%H%M%S%z"), "20240701T093000-0230");
    // The zone passed last stays set for the process, so the next DateTime without an offset gets
    // Newfoundland's winter offset.
    EXPECT_STREQ(std::getenv("TZ"), Newfoundland);
    EXPECT_EQ(DateTime(Date(2024, 1, 1), Time(0, 0, 0)).toString("%z"), "-0330");
}

TEST_F(TimeTest, ZoneChangesFromManyThreadsStayConsistent)
{
    DateTime utc = DateTime::fromString("20240115T120000", "%Y%m%dT%H%M%S");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Adding the thread number makes neighbouring threads ask for different zones in
                // the same round. Noon UTC in January is 13:00 in the one and 12:00 in the other.
                bool cet = (i + t) % 2 == 0;
                DateTime local = DateTime::toLocal(utc, cet ? Cet : "UTC0");
                if (local.toString("%H%M") != (cet ? "1300" : "1200"))
                    ++wrong;
                // The results are not needed; the calls run here so that they overlap with zone
                // changes made by the other threads.
                Date(2024, 1, 15);
                Clock::getTime();
            }
        });
    }
    // The threads hold references to locals of this test, so they must end before the count is
    // read and the locals go away.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TimeTest, ClockFromStringReadsFixedPlaces)
{
    // The layout is fixed at 20 characters: date, 'T', time, then sign and four offset digits. The
    // texts of 19 and 21 characters below are therefore rejected as a whole and give the default
    // value.
    DateTime dt = Clock::fromString("20240301T101500+0200");
    EXPECT_EQ(dt.toString("%Y-%m-%d %H:%M:%S %z"), "2024-03-01 10:15:00 +0200");
    EXPECT_EQ(dt.time().hour(), 10);
    EXPECT_EQ(Clock::fromString("20240301T101500-0330").toString("%z"), "-0330");
    for (const char* bad : {"20240301T101500+020", "20240301T101500+02000", "", "garbage"})
        EXPECT_EQ(Clock::fromString(bad).toString("%Y-%m-%d %H:%M:%S %z"), "1970-01-01 00:00:00 +0100") << bad;
    // A field that is not a number reads as 0 (month and day then count as 1).
    EXPECT_EQ(Clock::fromString("2024xxxxT101500+0000").toString("%Y-%m-%d"), "2024-01-01");
}

TEST_F(TimeTest, ClockTextsOfNow)
{
    std::string utc = Clock::utc();
    // Stops the test on a short text, because substr(15) would throw.
    ASSERT_EQ(utc.size(), 20u);
    EXPECT_EQ(utc.substr(15), "+0000");
    EXPECT_EQ(utc[8], 'T');
    std::string local = Clock::local();
    ASSERT_EQ(local.size(), 20u);
    EXPECT_TRUE(local.substr(15) == "+0100" || local.substr(15) == "+0200") << local;
    // Both name the same instant (give or take a second boundary).
    double gap = DateTime::diff(Clock::fromString(local), Clock::fromString(utc));
    // The difference goes by the clock fields and not by the offsets in the texts: 13:00+0100
    // against 12:00+0000 gives 3600, and in summer it is 7200.
    EXPECT_TRUE(std::fabs(gap - 3600) <= 1 || std::fabs(gap - 7200) <= 1) << gap;
}

TEST_F(TimeTest, MillisecondClocks)
{
    double wall = Clock::millis();
    // time() drops the fraction of the second, so the two readings may differ by more than the
    // time between the calls.
    EXPECT_NEAR(wall / 1000.0, static_cast<double>(time(nullptr)), 2.0);
    EXPECT_GE(Clock::elapsedMillis(wall), 0.0);
    EXPECT_LT(Clock::elapsedMillis(wall), 60000.0);
    double m1 = Clock::monotonicMillis();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double m2 = Clock::monotonicMillis();
    EXPECT_GE(m2 - m1, 19.0);
}

TEST_F(TimeTest, SetSystemClockReportsFailure)
{
    // A time before 1970 is refused by the kernel whatever the privileges, so
    // this never moves the clock.
    DateTime ancient(Date(1900, 1, 1), Time(0, 0, 0));
    try {
        Clock::setSystemClock(ancient);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // rfind() with position 0 matches only at the start, so this is a prefix test. The size
        // check after it makes sure that a reason follows the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("clock_settime() failed: ", 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), std::string("clock_settime() failed: ").size());
    }
}

} // namespace
