// Ticketing rules of a validation on decoded card data, with the clock fixed
// by each test and the "tessamir" trace read from a private folder.
#include "calypso/Rules.h"
#include "calypso/Trace.h"
#include "calypso/Utils.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

using namespace IsrSlot;

namespace {

// 2026-03-10 as a UTC time of day.
time_t at(int hour, int minute, int second = 0, int dayOffset = 0)
{
    // Built in UTC with timegm, so the result does not depend on the machine's zone. Years count
    // from 1900 and months from 0, hence 126 and 2 for March 2026. timegm also carries an
    // overflowing field into the next one, so at(0, 0, 0, 1) is midnight at the start of 11 March.
    tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 10 + dayOffset;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// The rules work on global state: the decoded card, the special event, the validable list and the
// clock snapshot. The fixture empties these and sets the clock to noon before each test, so a test
// fills in just the fields its rule reads and no result depends on the order of the tests.
class HalvikRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zone must be set before tzset reads it. From then on local-time conversions in this
        // process agree with the UTC times that at() builds.
        setenv("TZ", "UTC", 1);
        tzset();
        CscTraceSetFolder(m_trace.path());
        // The unnamed stream creates an empty file and closes it at the end of the statement. The
        // files must exist before a rule runs, because log() is later searched for the lines the
        // rules trace.
        std::ofstream(m_trace.file("tessamir"));
        std::ofstream(m_trace.file("logfile"));
        // Zeroing the card also resets bestCount, which addContract uses as its insertion index.
        std::memset(&g_IsrCard, 0, sizeof g_IsrCard);
        std::memset(g_CscSpecial, 0, sizeof(int32_t) * CalEventValues);
        ContractsValidClear();
        setNow(at(12, 0));
    }
    // Takes the trace setting off this folder while m_trace still exists, since fixture members
    // are destroyed only after TearDown has run.
    void TearDown() override { CscTraceSetFolder(""); }

    // The snapshot and m_now are kept in step here, because cardSeconds moves the snapshot and
    // relies on m_now to put it back. A test that changed the time by calling CalTakeSnapshotAt
    // directly would lose its time at the next cardSeconds call.
    void setNow(time_t when) { CalTakeSnapshotAt(when); m_now = when; }
    uint32_t cardSeconds(time_t when)
    {
        // The card's own seconds come from the library: the clock is moved to the wanted moment,
        // TimeReal is read, and the clock returns to m_now. Without the last step the rule under
        // test would take the event's stamp for the present time. Call setNow first, then
        // cardSeconds.
        CalTakeSnapshotAt(when);
        const uint32_t s = g_CalSnapshot.TimeReal;
        CalTakeSnapshotAt(m_now);
        return s;
    }
    void addContract(int pointer, int type, int priority)
    {
        // Contracts enter the best list in call order, while the decoded fields are indexed by
        // pointer. The tariff is assigned whole, so counter bits 7..6 have to be ORed in after
        // this call; setting them earlier would lose them.
        g_IsrCard.best[g_IsrCard.bestCount++] = IsrBestEntry{0, type, priority, pointer};
        g_IsrCard.contracts[pointer][CtTariff] = type;
    }
    std::string log() const
    {
        // The file is read afresh on each call and holds everything traced since the test began,
        // including lines from earlier table rows. If it cannot be opened, the result is an empty
        // string and a search finds nothing.
        std::ifstream in(m_trace.file("csc.log"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    testsupport::TempDir m_trace;
    time_t m_now = 0;
};

TEST_F(HalvikRules, EnvironmentVersionCountryAndExpiry)
{
    // The end date is given in days from today. The two rows with a wrong version or country end
    // five days ahead, so expiry cannot be what refuses them.
    struct Case {
        int version, country, endDayOffset, result;
        const char* trace;
    } cases[] = {
        {0, 0x376, 0, CscOk, "CscTestValiditeCarte"},
        {1, 0x376, 5, CscErrVersion, "ApplicationVersionNumber INCORRECT 1"},
        {0, 0x250, 5, CscErrCountry, "COUNTRY INCORRECT 250"},
        {0, 0x376, -1, CscErrExpired, "CscTestValiditeCarte"},
    };
    // The last second of the day shows that the end date is inclusive: a card ending today (offset
    // 0) is still accepted at 23:59:59, and one that ended yesterday (offset -1) is expired.
    setNow(at(23, 59, 59));
    for (const Case& c : cases) {
        g_IsrCard.env[EnvVersion] = c.version;
        g_IsrCard.env[EnvCountry] = c.country;
        // The day number comes from the snapshot, so setNow has to run before this loop.
        g_IsrCard.env[EnvEndDate] = g_CalSnapshot.DayNumber + c.endDayOffset;
        EXPECT_EQ(CscTestEnv(), c.result) << c.trace;
        EXPECT_NE(log().find(c.trace), std::string::npos) << c.trace;
    }
}

TEST_F(HalvikRules, PassbackByProviderLineAndDay)
{
    struct Case {
        time_t now, stamp;
        int provider, line, passback;
        bool under;
    } cases[] = {
        {at(12, 0, 10), at(12, 0), 3, 1042, 60, true},   // same line modulo 1000 and provider
        {at(12, 0, 10), at(12, 0), 4, 1042, 60, false},  // another provider
        {at(12, 0, 10), at(12, 0), 3, 43, 60, false},    // another line
        {at(12, 2), at(12, 0), 3, 42, 60, false},        // too old
        {at(0, 0, 0, 1), at(23, 59), 3, 42, 86400, false}, // yesterday, whatever the passback time
    };
    for (const Case& c : cases) {
        setNow(c.now);
        int32_t event[CalEventValues] = {};
        event[EvCode] = 17;
        event[EvProvider] = 3;
        event[EvLine] = 42;
        event[EvContractPointer] = 1;
        // Converted after setNow(c.now), because cardSeconds restores the clock to the time set
        // last.
        event[EvTimeStamp] = int32_t(cardSeconds(c.stamp));
        const CscValidationContext context{c.provider, c.line, c.passback, 2, 0};
        EXPECT_EQ(CscTestMultivalidation(event, context), c.under ? 1 : 0) << c.provider << " " << c.line;
        // This check looks at elapsed time alone, so it can differ from the one above. In the last
        // row 23:59 plus 86400 seconds reaches past midnight and it answers 1, although the change
        // of day makes CscTestMultivalidation answer 0. In the row before, 12:00 plus 60 seconds
        // is short of 12:02 and both answer 0.
        EXPECT_EQ(CscUnderPassbackTimeFirstValid(event[EvCode], uint32_t(event[EvTimeStamp]), c.passback),
                  c.stamp + c.passback >= c.now ? 1 : 0);
    }
    EXPECT_NE(log().find("PBK pas meme jour"), std::string::npos);
    EXPECT_NE(log().find("PBK pas meme ligne"), std::string::npos);

    // Code 29 is what a sale writes, so a card just sold a contract carries it as last event.
    // Passback does not apply to it: the answer is 0, not an error code.
    int32_t sale[CalEventValues] = {};
    sale[EvCode] = 29;
    sale[EvContractPointer] = 1;
    EXPECT_EQ(CscTestMultivalidation(sale, CscValidationContext{}), 0);
    EXPECT_NE(log().find("Not a validation event"), std::string::npos);
}

TEST_F(HalvikRules, InterchangeWindows)
{
    // Rows come in pairs around a limit that is itself included. Duration 6 with code 16 passes at
    // 30 minutes and fails at 31; with code 0 the same duration passes at three hours and fails
    // one minute later. Duration 62 runs to 02:00 the next morning, and duration 0 opens no
    // window.
    struct Case {
        int duration, code;
        time_t first, now;
        int result;
    } cases[] = {
        {6, 16, at(10, 0), at(10, 30), CscOk},
        {6, 16, at(10, 0), at(10, 31), CscErrNoInterchange},
        {6, 0, at(10, 0), at(13, 0), CscOk},
        {6, 0, at(10, 0), at(13, 1), CscErrNoInterchange},
        {62, 0, at(18, 0), at(2, 0, 0, 1), CscOk},
        {62, 0, at(18, 0), at(2, 1, 0, 1), CscErrNoInterchange},
        {63, 0, at(1, 0), at(1, 59), CscOk}, // end of service later the same day
        {0, 0, at(10, 0), at(10, 1), CscErrNoInterchange},
        {6, 16, at(10, 0), at(9, 59), CscErrNoInterchange}, // before the stamp
    };
    // Added once, outside the loop, because each call appends another entry to the best list. The
    // loop rewrites only the restriction fields.
    addContract(1, 1, 4);
    for (const Case& c : cases) {
        g_IsrCard.contracts[1][CtJourneyInterchanges] = 1;
        g_IsrCard.contracts[1][CtRestrictDuration] = c.duration;
        g_IsrCard.contracts[1][CtRestrictCode] = c.code;
        setNow(c.now);
        // CscTestInterchangeDate takes no event argument; it reads the previous boarding from
        // g_CscSpecial, which must therefore name the same contract.
        g_CscSpecial[EvCode] = 17;
        g_CscSpecial[EvContractPointer] = 1;
        // Both stamps are equal, as after a first boarding, so the expected limits hold whichever
        // of them the window is counted from.
        g_CscSpecial[EvFirstStamp] = g_CscSpecial[EvTimeStamp] = int32_t(cardSeconds(c.first));
        EXPECT_EQ(CscTestInterchangeDate(1, CscValidationContext{3, 42, 60, 2, 0}), c.result)
            << c.duration << "/" << c.code << " at " << c.now - c.first;
    }
    EXPECT_NE(log().find("Restrict duration until end of exploitation"), std::string::npos);
    // Left by the rows with duration 62: boarding at 18:00 on 10 March gives a limit at 02:00 on
    // the 11th.
    EXPECT_NE(log().find("Valid until   11/03/26 at 02:00:00"), std::string::npos);

    g_IsrCard.contracts[1][CtJourneyInterchanges] = 0;
    EXPECT_EQ(CscTestInterchangeDate(1, CscValidationContext{}), CscErrNoInterchange);
    g_CscSpecial[EvCode] = 25;
    EXPECT_EQ(CscTestInterchangeDate(1, CscValidationContext{}), CscErrNoInterchange);
}

TEST_F(HalvikRules, ValidableListActionsDuplicatesAndEightItems)
{
    for (int p = 1; p <= 8; ++p) {
        addContract(p, 1, 4);
        g_IsrCard.contracts[p][CtSpatialTypeId] = p; // special codes keep the keys apart
    }
    // Actions 3 and 0 are refused before the list is touched, which the count of 0 confirms.
    EXPECT_EQ(CscAddContractValid(1, 3, 0, false, false, 1), CscErrBadAction);
    EXPECT_EQ(CscAddContractValid(1, 0, 0, false, false, 1), CscErrBadAction);
    EXPECT_EQ(g_CscValid.count, 0);
    EXPECT_EQ(CscAddContractValid(1, CscActFirstBoarding, 0, false, false, 1), CscOk);
    // A duplicate also returns CscOk. Only the unchanged count and the trace tell the caller that
    // nothing was added.
    EXPECT_EQ(CscAddContractValid(1, CscActFirstBoarding, 0, false, false, 1), CscOk);
    EXPECT_EQ(g_CscValid.count, 1);
    EXPECT_NE(log().find("UID déjà présent"), std::string::npos);
    for (int p = 2; p <= 8; ++p)
        ASSERT_EQ(CscAddContractValid(p, CscActFirstBoarding, 0, false, false, 1), CscOk);
    EXPECT_EQ(g_CscValid.count, 8);
    // Changing the key first makes sure the next call is not taken for a duplicate of contract 8.
    // It then meets a full list: the call returns CscOk, yet the count stays at eight and the new
    // item is not kept.
    g_IsrCard.contracts[8][CtSpatialTypeId] = 99; // a ninth, distinct key
    EXPECT_EQ(ContractsValidAdd(8, 4, 1, 1, 0, 0, 99, 0, false, false), CscOk);
    EXPECT_EQ(g_CscValid.count, 8);
}

TEST_F(HalvikRules, NotStartedContractIsListedAsNextTicket)
{
    addContract(2, 2, 0);
    // The unit sits in bits 7..6 and the count in the low six, so 0x87 reads as unit 2 (days) and
    // count 7.
    g_IsrCard.contracts[2][CtDuration] = 0x80 | 7; // seven days
    // 16383 stands in the start date until a first boarding replaces it with the current day, as
    // SlidingContractStartsToday shows. The item is then listed with priority 5 instead of the 0
    // held in the best list.
    g_IsrCard.contracts[2][CtStartDate] = 16383;
    ASSERT_EQ(CscAddContractValid(2, CscActFirstBoarding, 0, false, false, 1), CscOk);
    EXPECT_EQ(g_CscValid.items[0].priority, 5);
}

TEST_F(HalvikRules, PriorityOrderOfTheContractWalk)
{
    addContract(1, 2, 0); // season pass
    addContract(2, 1, 4); // ticket
    addContract(3, 1, 6);
    EXPECT_EQ(CscTestBestContract(-1), CscErrNoMoreContracts);
    EXPECT_EQ(CscTestBestContract(3), CscErrNotNow);
    EXPECT_EQ(CscTestBestContract(2), CscOk); // nothing validable yet
    ASSERT_EQ(CscAddContractValid(1, CscActFirstBoarding, 0, false, false, 1), CscOk);
    // The same call passed two lines earlier. What changed is that the list now holds a validable
    // contract of priority 0, so the walk stops there and the trace names that priority.
    EXPECT_EQ(CscTestBestContract(2), CscErrNotNow);
    EXPECT_NE(log().find("Priority contracts OK  : 0 -> exit"), std::string::npos);
}

TEST_F(HalvikRules, StoredValueChoiceByProvider)
{
    addContract(1, 6, 4);
    addContract(2, 6, 4);
    // The fifth argument is the provider and the sixth the customer profile. The seventh differs
    // between the two calls to keep the items from being merged as duplicates.
    ContractsValidAdd(1, 4, 1, 1, 7, 3, 0, 0, false, false);
    ContractsValidAdd(2, 4, 1, 1, 9, 3, 1, 0, false, false);
    // The answer is an index into the validable list, not a contract pointer: provider 9 belongs
    // to contract 2, which is item 1. A provider with no match falls back to item 0.
    EXPECT_EQ(ContractsValidChooseSV(9), 1);
    EXPECT_EQ(ContractsValidChooseSV(5), 0);
    // With two profiles in the list the choice is no longer automatic, and -2 is returned even
    // though provider 9 still has an item. An empty list gives -1, so callers must check the sign
    // before indexing.
    g_CscValid.items[1].customerProfile = 4;
    EXPECT_EQ(ContractsValidChooseSV(9), -2);
    ContractsValidClear();
    EXPECT_EQ(ContractsValidChooseSV(9), -1);
}

TEST_F(HalvikRules, DebitsByContractType)
{
    // Stored value, monetary counter (tariff bits 7..6 = 3).
    addContract(1, 6, 4);
    // ORed so that type 6, stored by addContract in the same field, survives.
    g_IsrCard.contracts[1][CtTariff] |= 3 << 6;
    g_IsrCard.contracts[1][CtCounterValue] = 500;
    ContractsValidAdd(1, 4, 1, 1, 0, 0, 1, 0, false, false);
    g_CscValid.items[0].unitPrice = 600;
    // The debit is worked out into newCounterValue and the decoded counter is left alone. That is
    // why the second call starts again from 500 and gives 500 - 200 = 300. A shortfall still
    // returns CscOk, with 500 - 600 = -100 as the result.
    EXPECT_EQ(CscDecreaseSold(1, CscActFirstBoarding), CscOk);
    EXPECT_EQ(g_CscValid.items[0].newCounterValue, -100); // refused when written
    g_CscValid.items[0].unitPrice = 200;
    EXPECT_EQ(CscDecreaseSold(1, CscActFirstBoarding), CscOk);
    EXPECT_EQ(g_CscValid.items[0].newCounterValue, 300);

    // A stored value without a monetary counter, and a type outside 1..7: no debit rule.
    g_IsrCard.contracts[1][CtTariff] = 6 | 2 << 6;
    EXPECT_EQ(CscDecreaseSold(1, CscActFirstBoarding), CscErrNoValidable);
    addContract(2, 0, 4);
    ContractsValidAdd(2, 4, 1, 1, 0, 0, 2, 0, false, false);
    EXPECT_EQ(CscDecreaseSold(2, CscActFirstBoarding), CscErrNoValidable);

    // Tokens: two left, three passengers; none left invalidates the contract.
    addContract(3, 1, 4);
    g_IsrCard.contracts[3][CtTariff] |= 2 << 6;
    g_IsrCard.contracts[3][CtCounterValue] = 2;
    // The fourth argument is the number of passengers, here one more than the tokens left.
    ContractsValidAdd(3, 4, 1, 3, 0, 0, 3, 0, false, false);
    EXPECT_EQ(CscDecreaseSold(3, CscActFirstBoarding), CscErrNoValue);
    // Too few tokens for this group refuses the debit but keeps the contract at priority 4, since
    // it could still serve a smaller one. Only a counter at zero moves it to 13. The interchange
    // passes with the same three passengers because it spends no token.
    EXPECT_EQ(Csc_GetContractPriority(3), 4);
    EXPECT_EQ(CscDecreaseSold(3, CscActInterchange), CscOk);
    g_IsrCard.contracts[3][CtCounterValue] = 0;
    EXPECT_EQ(CscDecreaseSold(3, CscActFirstBoarding), CscErrNoValue);
    EXPECT_EQ(Csc_GetContractPriority(3), 13);
}

TEST_F(HalvikRules, DailyPeriodAllowanceRenewsEachDay)
{
    addContract(1, 1, 4);
    int32_t* c = g_IsrCard.contracts[1];
    c[CtTariff] |= 1 << 6;        // period counter
    // Coded like a duration: unit 2 (days) in bits 7..6 and the allowance of 4 below.
    c[CtPeriodJourneys] = (2 << 6) | 4; // four journeys a day
    c[CtPeriodValue] = 0;
    // With yesterday's date the stored 0 no longer counts. The allowance starts again at 4, and
    // one passenger leaves 3.
    c[CtPeriodDate] = g_CalSnapshot.DayNumber - 1;
    ContractsValidAdd(1, 4, 1, 1, 0, 0, 1, 0, false, false);
    EXPECT_EQ(CscMaxPassPeriod(1), 4);
    EXPECT_EQ(CscDecreaseSold(1, CscActFirstBoarding), CscOk);
    EXPECT_EQ(g_CscValid.items[0].newCounterValue, 3);

    c[CtPeriodDate] = g_CalSnapshot.DayNumber; // used up today
    EXPECT_EQ(CscDecreaseSold(1, CscActFirstBoarding), CscErrNoValue);
    c[CtPeriodJourneys] = (1 << 6) | 4; // weekly periods are not supported
    c[CtPeriodDate] = g_CalSnapshot.DayNumber - 1;
    EXPECT_EQ(CscMaxPassPeriod(1), -1);
    // An allowance of zero has its own error, distinct from CscErrNoValue for one that is used up.
    c[CtPeriodJourneys] = 0;
    EXPECT_EQ(CscDecreaseSold(1, CscActFirstBoarding), CscErrPeriodExhausted);
}

TEST_F(HalvikRules, SlidingContractStartsToday)
{
    addContract(1, 2, 5);
    g_IsrCard.contracts[1][CtStartDate] = 16383;
    g_IsrCard.contracts[1][CtDuration] = 0x80 | 1;
    // The interchange has to be tried first: it must leave 16383 in place, and the first boarding
    // then overwrites that value with today's day number.
    EXPECT_EQ(CscSetValidity(1, CscActInterchange), CscOk);
    EXPECT_EQ(g_IsrCard.contracts[1][CtStartDate], 16383);
    EXPECT_EQ(CscSetValidity(1, CscActFirstBoarding), CscOk);
    EXPECT_EQ(g_IsrCard.contracts[1][CtStartDate], g_CalSnapshot.DayNumber);
}

TEST_F(HalvikRules, ValidateHandsTheChoiceBack)
{
    const CscValidationState state{};
    const CscValidationContext context{9, 42, 60, 2, 0};
    CscChoice out;
    // A season pass and a ticket: the caller chooses (62) and gets both pairs.
    addContract(1, 2, 0);
    addContract(2, 1, 4);
    ContractsValidAdd(1, 0, 1, 1, 9, 0, 1, 0, false, false);
    ContractsValidAdd(2, 4, 1, 1, 9, 0, 2, 0, false, false);
    EXPECT_EQ(CscValidate(state, context, nullptr, 0, &out), CscErrChooseContract);
    // One count followed by two values per contract: 1 + 2 * 2 = 5. The pointers are therefore at
    // 1 and 3, in list order.
    ASSERT_EQ(out.size, 5);
    EXPECT_EQ(out.values[0], 2);
    EXPECT_EQ(out.values[1], 1);
    EXPECT_EQ(out.values[3], 2);
    // The season pass chosen: no debit.
    EXPECT_EQ(CscValMultiContract(1, CscActFirstBoarding, &out), CscOk);

    // A stored value on first boarding: price and fare code from the caller (63), then the debit.
    ContractsValidClear();
    addContract(3, 6, 4);
    g_IsrCard.contracts[3][CtTariff] |= 3 << 6;
    g_IsrCard.contracts[3][CtCounterValue] = 1000;
    // Two passengers are listed, so the price of 300 given below costs 600 and leaves 1000 - 600 =
    // 400.
    ContractsValidAdd(3, 4, 1, 2, 9, 0, 3, 0, false, false);
    EXPECT_EQ(CscValidate(state, context, nullptr, 0, &out), CscErrChooseFare);
    EXPECT_EQ(CscValMultiFareCode(3, CscActFirstBoarding, 12, 300, &out), CscOk);
    EXPECT_EQ(g_CscValid.items[0].newCounterValue, 400);

    // Boarding again: the passengers are confirmed by the caller (64) with the maximum.
    g_IsrCard.events[1][EvCode] = 17;
    // The previous boarding is read from the event records: two passengers for 600, which is 300
    // each.
    g_IsrCard.events[1][EvContractPointer] = 3;
    g_IsrCard.events[1][EvPassengers] = 2;
    g_IsrCard.events[1][EvDebitAmount] = 600;
    g_CscValid.items[0].action = CscActMultiValidation;
    EXPECT_EQ(CscValidate(state, context, nullptr, 0, &out), CscErrChoosePassengers);
    ASSERT_EQ(out.size, 4);
    EXPECT_EQ(out.values[0], 3);
    EXPECT_EQ(out.values[2], 2);
    // Integer division gives 3 passengers at most. The counter still reads 1000, because the
    // earlier debit only filled newCounterValue. Confirming one passenger then yields 1000 - 300 =
    // 700.
    EXPECT_EQ(out.values[3], 1000 / 300);
    EXPECT_EQ(CscValMultiBoarding(3, CscActMultiValidation, 1), CscOk);
    EXPECT_EQ(g_CscValid.items[0].newCounterValue, 700);

    // Nothing validable: 61, or 5 under anti-passback.
    ContractsValidClear();
    EXPECT_EQ(CscValidate(state, context, nullptr, 0, &out), CscErrNoValidable);
    EXPECT_EQ(CscValidate(CscValidationState{0, 1}, context, nullptr, 0, &out), CscErrPassback);
}

TEST_F(HalvikRules, StoredValueOfTheContextProviderIsTakenWithoutAsking)
{
    addContract(1, 6, 4);
    addContract(2, 6, 4);
    for (int p : {1, 2}) {
        g_IsrCard.contracts[p][CtTariff] |= 3 << 6;
        g_IsrCard.contracts[p][CtCounterValue] = 1000;
    }
    // Both items share profile 3, and the matching provider is on the second one, so taking merely
    // the first item would return pointer 1. The result goes straight to the fare question instead
    // of CscErrChooseContract.
    ContractsValidAdd(1, 4, 1, 1, 5, 3, 1, 0, false, false);
    ContractsValidAdd(2, 4, 1, 1, 9, 3, 2, 0, false, false);
    CscChoice out;
    EXPECT_EQ(CscValidate(CscValidationState{}, CscValidationContext{9, 42, 60, 2, 0}, nullptr, 0, &out),
              CscErrChooseFare);
    ASSERT_EQ(out.values[0], 1);
    EXPECT_EQ(out.values[1], 2);
}

TEST_F(HalvikRules, OptimisationsNarrowTheList)
{
    // An interchange keeps only interchanges; a season pass drops the first free certificate.
    addContract(1, 1, 4);
    addContract(2, 1, 4);
    addContract(3, 2, 0);
    addContract(4, 4, 0);
    ContractsValidAdd(1, 4, CscActInterchange, 1, 0, 0, 1, 0, false, false);
    ContractsValidAdd(2, 4, CscActFirstBoarding, 1, 0, 0, 2, 0, false, false);
    CscOptimInterchange();
    ASSERT_EQ(g_CscValid.count, 1);
    EXPECT_EQ(g_CscValid.items[0].pointer, 1);
    ContractsValidClear();
    ContractsValidAdd(3, 0, 1, 1, 0, 0, 3, 0, false, false);
    ContractsValidAdd(4, 0, 1, 1, 0, 0, 4, 0, false, false);
    CscOptimSeasonpass();
    ASSERT_EQ(g_CscValid.count, 1);
    EXPECT_EQ(g_CscValid.items[0].pointer, 3);

    // Every allowed fare code has an x-trip: the stored value is not offered.
    ContractsValidClear();
    addContract(5, 6, 4);
    ContractsValidAdd(2, 4, 1, 1, 0, 0, 2, 7, false, false);
    ContractsValidAdd(5, 4, 1, 1, 0, 0, 5, 0, false, false);
    // No x-trip covers fare code 8, so the stored value stays. With 7 alone, the x-trip of
    // contract 2 covers the whole list and contract 5 is dropped.
    const int missing[] = {7, 8};
    CscOptimFareCode(missing, 2);
    EXPECT_EQ(g_CscValid.count, 2);
    const int covered[] = {7};
    CscOptimFareCode(covered, 1);
    ASSERT_EQ(g_CscValid.count, 1);
    EXPECT_EQ(g_CscValid.items[0].pointer, 2);
}

TEST_F(HalvikRules, CancellingAPassCountedInWeeksIsRefused)
{
    addContract(1, 2, 0);
    // This global is not reset by SetUp, so the test sets it for both cases and ends with 0. The
    // return code is the same each time; the trace is what tells the two refusals apart.
    g_CscSavedPriority = 1;
    g_IsrCard.contracts[1][CtDuration] = (1 << 6) | 2; // two weeks
    EXPECT_EQ(CscCancelValidation(CscCancelRequest{1, 77, 3, 42, 5}, true), CscErrNotWritten);
    EXPECT_NE(log().find("Not a daily pass"), std::string::npos);
    g_CscSavedPriority = 0;
    EXPECT_EQ(CscCancelValidation(CscCancelRequest{1, 77, 3, 42, 5}, true), CscErrNotWritten);
    EXPECT_NE(log().find("Not just after the first validation"), std::string::npos);
}

TEST_F(HalvikRules, FareCodesAndRoutesSystemsTellContractsApart)
{
    // Season passes ignore routes systems; x-trips keep them and their fare codes.
    struct Case {
        int type, routesSystem2, fareCode2, items;
    } cases[] = {
        {1, 101, 7, 1}, // alike
        {1, 101, 8, 2}, // another fare code
        {1, 102, 7, 2}, // another routes system
        {2, 102, 7, 1}, // a season pass on another routes system
    };
    for (const Case& c : cases) {
        // Both the card and the list are cleared for each row, as addContract appends and earlier
        // items would count as duplicates or extras.
        std::memset(&g_IsrCard, 0, sizeof g_IsrCard);
        ContractsValidClear();
        const int routesSystems[] = {101, c.routesSystem2}, fareCodes[] = {7, c.fareCode2};
        for (int p = 1; p <= 2; ++p) {
            addContract(p, c.type, 4);
            int32_t* ct = g_IsrCard.contracts[p];
            ct[CtLocationList] = 1;
            ct[CtLocationTypes] = 11;
            ct[CtLocationTypes + 1] = 15;
            // Cells 116 and 118 take the routes system and the fare code. Contract 1 keeps 101 and
            // 7 in each row, and contract 2 takes the row's values.
            ct[116] = routesSystems[p - 1];
            ct[118] = fareCodes[p - 1];
            ASSERT_EQ(CscAddContractValid(p, CscActFirstBoarding, 0, false, false, 1), CscOk);
        }
        // Adding a duplicate also returns CscOk, so the count is the evidence: 1 means the second
        // contract was taken for the first, 2 that they were told apart.
        EXPECT_EQ(g_CscValid.count, c.items) << c.type << " " << c.routesSystem2 << " " << c.fareCode2;
    }
    EXPECT_NE(log().find("Restrict  on  card"), std::string::npos);
}

} // namespace
