// Sale, sale cancellation, record images and the expert dump on the card and
// SAM models, with the clock fixed at 2026-03-10 12:00 UTC (a Tuesday) and
// the "tessamir" trace read from a private folder.
#include "calypso/tests/model_coupler.h"

#include "calypso/CardAccess.h"
#include "calypso/RecordImage.h"
#include "calypso/Rules.h"
#include "calypso/Sale.h"
#include "calypso/Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using halviktest::ModelCoupler;
using sim::Bytes;
using sim::CalypsoCard;
using sim::CalypsoSam;
using namespace IsrSlot;

// Card day number of a date, by the C library (days since 1997-01-01).
int day(int year, int month, int mday)
{
    // Both dates are midnight UTC, so their difference is a whole number of 86400-second days and
    // the division is exact. 1 January 1997 is day 0 and 2 January is day 1.
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    tm epoch{};
    epoch.tm_year = 97;
    // The day of the month counts from 1. Left at 0, timegm would normalise the epoch to 31
    // December 1996 and shift each result by one.
    epoch.tm_mday = 1;
    return int((timegm(&t) - timegm(&epoch)) / 86400);
}

TEST(HalvikSaleDates, CalendarEnds)
{
    // The period containing the start date counts as the first. Two months from 15 January end
    // with February, three days from the 10th end on the 12th, and two years from March 2026 end
    // on 31 December 2027. Hours have no calendar end and give -1.
    struct Case {
        int start, unit, count, end;
    } cases[] = {
        {day(2026, 3, 11), CscUnitWeeks, 1, day(2026, 3, 14)},  // Wednesday: the following Saturday
        {day(2026, 3, 8), CscUnitWeeks, 1, day(2026, 3, 14)},   // Sunday: the Saturday of that week
        {day(2026, 3, 14), CscUnitWeeks, 2, day(2026, 3, 21)},  // Saturday: the week's last day first
        {day(2026, 1, 15), CscUnitMonths, 2, day(2026, 2, 28)},
        {day(2028, 1, 15), CscUnitMonths, 2, day(2028, 2, 29)}, // leap year
        {day(2026, 11, 20), CscUnitMonths, 3, day(2027, 1, 31)},
        {day(2026, 3, 10), CscUnitDays, 3, day(2026, 3, 12)},
        {day(2026, 3, 10), CscUnitYears, 2, day(2027, 12, 31)},
        {day(2026, 3, 10), CscUnitHours, 2, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValidityDurationSetEndDate(c.start, c.unit, c.count), c.end) << c.start << " " << c.unit;
    // The unit goes into bits 7..6 and the count into the low six: days are 2 << 6 | 3 = 0x83 and
    // weeks 1 << 6 | 2 = 0x42. Months use unit 0, and years become months, 5 * 12 = 60, which
    // still fits below 64. Three hours are stored as 6, giving 0xC6. An unknown unit gives 0.
    EXPECT_EQ(ValidityDurationSet(CscUnitDays, 3), 0x83);
    EXPECT_EQ(ValidityDurationSet(CscUnitWeeks, 2), 0x42);
    EXPECT_EQ(ValidityDurationSet(CscUnitMonths, 5), 0x05);
    EXPECT_EQ(ValidityDurationSet(CscUnitYears, 5), 60);
    EXPECT_EQ(ValidityDurationSet(CscUnitHours, 3), 0xC6);
    EXPECT_EQ(ValidityDurationSet(9, 3), 0);
}

// Runs the real read and write paths against a model card and SAM. A typical test prepares the
// card with rewrite(), calls readContracts() to find a slot, sells, and then calls serve() so that
// its checks decode what the card holds and not what the sale left in memory.
class HalvikSale : public halviktest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        std::ofstream(trace.file("tessamir"));
        std::ofstream(trace.file("logfile"));
        // A new card and SAM are made on each call, so a test can call SetUp again in a loop and
        // start from the same untouched card.
        m_card = std::make_shared<CalypsoCard>(CalypsoCard::loadScenarios(HALVIK_CARDS).at("israeli-types"));
        ModelCoupler::install(m_card, std::make_shared<CalypsoSam>(sam()));
        ASSERT_EQ(ModelCoupler::detectAndSelect(), 0);
        serve();
    }
    static CalypsoSam::Scenario sam()
    {
        CalypsoSam::Scenario s = CalypsoSam::defaultScenario();
        // The reload key (the first of KIF 27h) counts in counter 5.
        for (CalypsoSam::Key& key : s.keys) {
            // Only the first matching key is redirected to counter 5; the break leaves later keys
            // of the same KIF as they were.
            if (key.kif == 0x27) {
                key.counter = 5;
                break;
            }
        }
        // The counter starts well below its ceiling of 90000, which leaves room for the loads.
        // SamReloadCounter expects this same 4321.
        s.counters[5] = 4321;
        s.ceilings[5] = 90000;
        return s;
    }
    // The card served anew at the fixed time.
    void serve()
    {
        // The clock is fixed before the contract list is decoded, because priorities depend on the
        // date. Clearing the list and the special event cache keeps data from before the write out
        // of later checks. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(CscInitCard(), 0);
        CalTakeSnapshotAt(at());
        ContractsValidClear();
        CscSpEvtClearCache();
        ASSERT_EQ(Csc_DecomposeBestContract(1), 0);
    }
    static time_t at()
    {
        tm t{};
        t.tm_year = 126;
        t.tm_mon = 2;
        t.tm_mday = 10;
        t.tm_hour = 12;
        return timegm(&t);
    }
    // Changes a contract (and its counter) on the card, as a fixture.
    void rewrite(int pointer, const std::function<void(int32_t*)>& change)
    {
        // Mode 3 decodes from the card and mode 4 writes back, which needs an open session. The
        // contract is decoded first so that the callback changes selected fields and the others
        // are written back unaltered.
        ASSERT_EQ(Csc_ParsContractM(pointer, 3), 0);
        if (((g_IsrCard.contracts[pointer][CtTariff] >> 6) & 3) != 0) {
            ASSERT_EQ(Csc_ParsCounter(pointer, 3), 0);
        }
        change(g_IsrCard.contracts[pointer]);
        ASSERT_EQ(Csc_OpenSession(1), 0);
        ASSERT_EQ(Csc_ParsContractM(pointer, 4), 0);
        // Tested again because the callback may have changed the tariff. With 514, bits 7..6 are 0
        // and no counter is written, even if the old contract had one.
        if (((g_IsrCard.contracts[pointer][CtTariff] >> 6) & 3) != 0) {
            ASSERT_EQ(Csc_ParsCounter(pointer, 4), 0);
        }
        ASSERT_GE(Csc_CloseSession(), 0);
        // Decodes the changed card again, so the priorities reflect the fixture.
        serve();
    }
    int readContracts(CscReadContractsOutput* out, int provider = 3)
    {
        return VenteCsc_ReadContracts(CscReadContractsRequest{provider, 2, 0}, out);
    }
    static CscSaleRequest seasonPass(int unit, int count, int start)
    {
        CscSaleRequest rq;
        rq.device = 501;
        rq.provider = 3;
        rq.line = 1042;
        rq.place = 12;
        rq.contractType = CscSaleSeasonPass;
        rq.reloadType = CscReloadDate;
        rq.dateMethod = CscDateCalendar;
        rq.dateType = unit;
        // A start of 0 gives a pass that begins on the day of the sale: the tests using it find
        // the contract current at once, with its end counted from 10 March.
        rq.startDate = start;
        // Also carries the amount when the request is turned into a value load.
        rq.count = count;
        rq.customerProfile = 1;
        rq.saleNumber = 7;
        rq.predefinedContract = (1 << 11) | 12;
        return rq;
    }
    // Contract 7 (tokens of provider 3) emptied: READ_CONTRACTS makes it erasable.
    void freeSlotSeven()
    {
        // The counter alone is changed here. The slot becomes usable only once readContracts() has
        // run, so a sale needs both calls in this order.
        rewrite(7, [](int32_t* c) { c[CtCounterValue] = 0; });
    }

    std::shared_ptr<CalypsoCard> m_card;
};

TEST_F(HalvikSale, FullCardHasNoFreeSlot)
{
    CscReadContractsOutput out;
    // The scenario's card has its slots taken, which is why the sale tests have to empty or expire
    // a contract first.
    EXPECT_EQ(readContracts(&out), CscErrNoFreeSlot);
    EXPECT_NE(log().find("No more room, check other operator contracts"), std::string::npos);
}

TEST_F(HalvikSale, CalendarSeasonPassInTheEmptiedSlot)
{
    freeSlotSeven();
    CscReadContractsOutput out;
    ASSERT_EQ(readContracts(&out), CscOk);
    EXPECT_EQ(out.freeSlots, 1);
    EXPECT_EQ(out.storedValuePresent, 1);
    // From here the log holds only the commands of the sale.
    m_card->clearLog();
    CscImageList images;
    ASSERT_EQ(CscWriteSale(seasonPass(CscUnitWeeks, 1, day(2026, 3, 11)), &images), CscOk);
    int closes = 0;
    // The second byte of a command is its instruction, and 0x8E closes a secure session. A single
    // close means that the contract and its event are written together: an interrupted sale leaves
    // neither of them.
    for (const Bytes& a : m_card->apdus())
        closes += a[1] == 0x8E;
    EXPECT_EQ(closes, 1);
    ASSERT_EQ(images.count, 1u);
    // Byte 3 holds the kind of record: 22 for a sale, 23 for a validation, 52 for a cancelled sale
    // and 53 for a cancelled validation.
    EXPECT_EQ(images.images[0].bytes[3], 22);

    serve();
    ASSERT_EQ(Csc_ParsContractM(7, 3), 0);
    const int32_t* c = g_IsrCard.contracts[7];
    EXPECT_EQ(c[CtProvider], 3);
    // 514 is 0x202: type 2 in the low bits and nothing in bits 7..6, so the pass has no counter.
    EXPECT_EQ(c[CtTariff], 514);
    EXPECT_EQ(c[CtStartDate], day(2026, 3, 11));
    // Cell 4 holds the end date. A week bought for Wednesday 11 March ends on the Saturday of that
    // week.
    EXPECT_EQ(c[4], day(2026, 3, 14));
    EXPECT_EQ(c[CtCustomerProfile], 1);
    EXPECT_EQ(c[CtSpatialTypeId], (1 << 11) | 12);
    EXPECT_EQ(Csc_GetContractPriority(7), 1); // starts tomorrow: the next season pass
    const int32_t* event = g_IsrCard.lastEvent; // decoded with the list
    EXPECT_EQ(event[EvCode], 29);
    EXPECT_EQ(event[EvContractPointer], 7);
    EXPECT_EQ(event[EvDevice], 501);
    EXPECT_EQ(event[EvLine], 42);
}

TEST_F(HalvikSale, SeasonPassThatHasBegunIsCurrentAndSlidingDaysStartAtFirstUse)
{
    // The two date methods fill different fields. A calendar pass stores its real start and a
    // duration of 0, while a sliding one stores 16383 and the coded duration, 0x83 for three days,
    // and counts as a next pass (priority 1) until it is first used.
    struct Case {
        CscSaleRequest rq;
        int priority, start, duration;
    } cases[] = {
        {seasonPass(CscUnitMonths, 2, day(2026, 3, 1)), 0, day(2026, 3, 1), 0},
        {[] {
             CscSaleRequest rq = seasonPass(CscUnitDays, 3, 0);
             rq.dateMethod = CscDateSliding;
             return rq;
         }(),
         1, 16383, 0x83},
    };
    for (const Case& c : cases) {
        // Puts in a fresh card, since the previous row has sold into slot 7.
        SetUp();
        freeSlotSeven();
        CscReadContractsOutput out;
        ASSERT_EQ(readContracts(&out), CscOk);
        ASSERT_EQ(CscWriteSale(c.rq, nullptr), CscOk);
        serve();
        ASSERT_EQ(Csc_ParsContractM(7, 3), 0);
        EXPECT_EQ(g_IsrCard.contracts[7][CtStartDate], c.start);
        EXPECT_EQ(g_IsrCard.contracts[7][CtDuration], c.duration);
        EXPECT_EQ(Csc_GetContractPriority(7), c.priority);
    }
}

TEST_F(HalvikSale, RefusedRequestsWriteNothing)
{
    freeSlotSeven();
    CscReadContractsOutput out;
    ASSERT_EQ(readContracts(&out), CscOk);
    // Six years are refused and five accepted at the end of the test, so the bound lies between
    // them: as months, 5 * 12 = 60 fits the six-bit count and 72 does not.
    CscSaleRequest sixYears = seasonPass(CscUnitYears, 6, 0);
    CscSaleRequest transfer = seasonPass(CscUnitDays, 1, 0);
    transfer.contractType = 3;
    CscSaleRequest implicit = seasonPass(CscUnitDays, 1, 0);
    implicit.reloadType = CscReloadImplicit;
    for (const CscSaleRequest& rq : {sixYears, transfer, implicit}) {
        // Cleared for each request, so an empty log proves that the refusal came before any
        // command reached the card.
        m_card->clearLog();
        EXPECT_EQ(CscWriteSale(rq, nullptr), -1);
        EXPECT_TRUE(m_card->apdus().empty());
    }
    // Slot 7 is still erasable after the three refusals, and the valid sale below can use it.
    EXPECT_EQ(Csc_GetContractPriority(7), 14);
    EXPECT_EQ(CscWriteSale(seasonPass(CscUnitYears, 5, 0), nullptr), CscOk);
}

TEST_F(HalvikSale, ExpiredContractOfAnotherProviderIsErasedAndUsed)
{
    rewrite(8, [](int32_t* c) {
        // This tariff has no counter bits, so rewrite() skips the counter when it writes the
        // contract back.
        c[CtTariff] = 514; // season pass of provider 5 that ended last week
        c[2] = 8;
        c[4] = day(2026, 3, 3);
        c[CtStartDate] = day(2026, 2, 1);
    });
    CscReadContractsOutput out;
    ASSERT_EQ(readContracts(&out), CscOk);
    // Slot 7 is not emptied in this test, so the one free slot is the expired contract 8, now
    // marked 14 for erasable.
    EXPECT_EQ(out.freeSlots, 1);
    EXPECT_EQ(Csc_GetContractPriority(8), 14);
    ASSERT_EQ(CscWriteSale(seasonPass(CscUnitWeeks, 1, 0), nullptr), CscOk);
    serve();
    ASSERT_EQ(Csc_ParsContractM(8, 3), 0);
    EXPECT_EQ(g_IsrCard.contracts[8][CtProvider], 3);
    // The start was given as 0, so the week is the one containing Tuesday 10 March and ends on
    // Saturday the 14th.
    EXPECT_EQ(g_IsrCard.contracts[8][4], day(2026, 3, 14));
    EXPECT_EQ(Csc_GetContractPriority(8), 0);
}

TEST_F(HalvikSale, ValueLoadMergesTheStoredValuesOfTheProfile)
{
    rewrite(6, [](int32_t* c) { c[CtCounterValue] = 300; });
    rewrite(8, [](int32_t* c) {
        // Provider 3 and profile 1 match the coming request. That makes this stored value part of
        // the same group as contract 6, and both are merged into the load.
        c[CtProvider] = 3;
        c[CtCustomerProfile] = 1;
        c[CtCounterValue] = 200;
    });
    freeSlotSeven();
    CscReadContractsOutput out;
    ASSERT_EQ(readContracts(&out), CscOk);
    // For a value load the count is the amount, and the unit and start are left at 0.
    CscSaleRequest rq = seasonPass(0, 1000, 0);
    rq.contractType = CscSaleStoredValue;
    rq.reloadType = CscReloadValue;
    rq.predefinedContract = 200;
    ASSERT_EQ(CscWriteSale(rq, nullptr), CscOk);
    // Read directly from the model card: 300 + 200 from the old contracts plus the 1000 loaded.
    // The two sources then become erasable (14), so their value exists only once.
    EXPECT_EQ(m_card->counter(7), 1500u);
    serve();
    ASSERT_EQ(Csc_DecomposeBestContract(1), 0);
    EXPECT_EQ(Csc_GetContractPriority(6), 14);
    EXPECT_EQ(Csc_GetContractPriority(8), 14);
    EXPECT_EQ(Csc_GetContractPriority(7), 4);
    ASSERT_EQ(Csc_ParsContractM(7, 3), 0);
    // 710 is 512 + 198, and 198 is type 6 with 3 in bits 7..6, a stored value with a monetary
    // counter.
    EXPECT_EQ(g_IsrCard.contracts[7][CtTariff], 710);
}

TEST_F(HalvikSale, CancelSaleMakesTheContractErasable)
{
    freeSlotSeven();
    CscReadContractsOutput out;
    ASSERT_EQ(readContracts(&out), CscOk);
    ASSERT_EQ(CscWriteSale(seasonPass(CscUnitWeeks, 1, 0), nullptr), CscOk);
    serve();
    ASSERT_EQ(Csc_DecomposeBestContract(1), 0);
    ASSERT_EQ(Csc_ParsContractM(7, 3), 0);
    // The pass must be current before the cancellation, otherwise the 14 checked afterwards would
    // prove nothing.
    ASSERT_EQ(Csc_GetContractPriority(7), 0);
    CscImageList images;
    // Device, provider, line and place repeat those of the sale being cancelled.
    ASSERT_EQ(CscCancelSale(CscCancelSaleRequest{7, 501, 3, 1042, 12, 0}, &images), CscOk);
    ASSERT_EQ(images.count, 1u);
    EXPECT_EQ(images.images[0].bytes[3], 52);
    serve();
    ASSERT_EQ(Csc_DecomposeBestContract(1), 0);
    EXPECT_EQ(Csc_GetContractPriority(7), 14);
    EXPECT_EQ(g_IsrCard.lastEvent[EvCode], 25);

    // A stored value is not cancelled as a sale.
    ASSERT_EQ(Csc_ParsContractM(6, 3), 0);
    // The card is then served again, and priority 4 shows that the refusal left the stored value
    // usable.
    EXPECT_EQ(CscCancelSale(CscCancelSaleRequest{6, 501, 3, 1042, 12, 0}, nullptr), CscErrSvNotCancellable);
    serve();
    ASSERT_EQ(Csc_DecomposeBestContract(1), 0);
    EXPECT_EQ(Csc_GetContractPriority(6), 4);
}

TEST_F(HalvikSale, SamReloadCounter)
{
    EXPECT_EQ(readSamReloadCounter(), 4321);
}

// --- record images ---------------------------------------------------------------------------------

TEST_F(HalvikSale, FirstBoardingImageHoldsEveryBlock)
{
    const CscValidationContext context{3, 43, 60, 2, 0};
    ASSERT_EQ(CscTestEnvironment(), CscOk);
    CscValidationState state;
    ASSERT_EQ(CscTestLastEvent(context, &state), CscOk);
    int32_t special[CalEventValues];
    // Read before the write, because the image includes special event 1 as its first block.
    ASSERT_EQ(CscSpEvtRead(1, special), 0);
    ASSERT_EQ(CscDecomposeCoupon(3), CscOk);
    ASSERT_EQ(CscAddContractValid(3, CscActFirstBoarding, 0, false, false, 1), CscOk);
    CscChoice choice;
    ASSERT_EQ(CscValidate(state, context, nullptr, 0, &choice), CscOk);
    CscWriteRequest rq;
    rq.pointer = 3;
    rq.action = CscActFirstBoarding;
    rq.device = 77;
    rq.provider = 3;
    rq.line = 43;
    CscImageList images;
    ASSERT_EQ(CscWriteValidationRequest(rq, &images), CscOk);
    ASSERT_EQ(images.count, 1u);
    const CscRecordImage& image = images.images[0];
    // A 13-byte header, six blocks of 31 bytes and a 5-byte counter block, 204 bytes in all. Each
    // block is a 2-byte tag followed by a 29-byte record.
    ASSERT_EQ(image.length, 13u + 6 * 31 + 5);
    EXPECT_EQ(image.bytes[0], 0x85);
    EXPECT_EQ(image.bytes[2], 0xFF);
    EXPECT_EQ(image.bytes[3], 23);
    EXPECT_EQ(image.bytes[4], 1);
    uint32_t serial = 0;
    CscCoupleurGetInfo(2, &serial);
    // The serial number is stored with its most significant byte first, in bytes 9 to 12.
    EXPECT_EQ(Bytes(image.bytes + 9, image.bytes + 13),
              (Bytes{uint8_t(serial >> 24), uint8_t(serial >> 16), uint8_t(serial >> 8), uint8_t(serial)}));
    // Blocks: special event 1, environment, contract 3, the new event, the two saved events.
    EXPECT_EQ(Bytes(image.bytes + 13 + 2, image.bytes + 13 + 31), m_card->record(0x1D, 1));
    // Blocks start at 13, 44, 75, 106, 137 and 168, in steps of 31. The second tag byte is the
    // record number, so contract 3 is tagged {0, 3}.
    EXPECT_EQ(Bytes(image.bytes + 44, image.bytes + 46), (Bytes{0, 1}));
    EXPECT_EQ(Bytes(image.bytes + 75, image.bytes + 77), (Bytes{0, 3}));
    EXPECT_EQ(Bytes(image.bytes + 77, image.bytes + 106), m_card->record(0x09, 3));
    // Compared with record 1 of the event file after the write, so the image must hold exactly
    // what reached the card.
    EXPECT_EQ(Bytes(image.bytes + 108, image.bytes + 137), m_card->record(0x08, 1));
    EXPECT_EQ(Bytes(image.bytes + 137, image.bytes + 139), (Bytes{0, 2}));
    EXPECT_EQ(Bytes(image.bytes + 168, image.bytes + 170), (Bytes{0, 3}));
    // The counter block: contract 3 and its last token spent.
    EXPECT_EQ(Bytes(image.bytes + 199, image.bytes + 204), (Bytes{0, 3, 0, 0, 0}));
    // The saved events are used once.
    uint8_t again[CscRecordImageSize];
    int length = 0;
    // Without the two saved events four blocks remain: 13 + 4 * 31 + 5 = 142 bytes.
    CreateRecordImage(3, 1, again, &length);
    EXPECT_EQ(length, 13 + 4 * 31 + 5);
}

TEST_F(HalvikSale, BoardingAgainCancelsThePreviousValidationFirst)
{
    // Ten minutes after boarding with contract 1 on line 42, within a
    // 15-minute passback: the same passenger boards again.
    const CscValidationContext context{3, 42, 900, 2, 0};
    ASSERT_EQ(CscTestEnvironment(), CscOk);
    CscValidationState state;
    ASSERT_EQ(CscTestLastEvent(context, &state), CscOk);
    // Ten minutes are 600 seconds, inside the 900 of the context. The rest of the test depends on
    // this state, so it stops here if passback is not detected.
    ASSERT_EQ(state.antipbk, 1);
    ASSERT_EQ(CscDecomposeCoupon(1), CscOk);
    ASSERT_EQ(CscAddContractValid(1, CscActMultiValidation, 0, false, false, 2), CscOk);
    ASSERT_EQ(CscValMultiBoarding(1, CscActMultiValidation, 2), CscOk);
    CscWriteRequest rq;
    rq.pointer = 1;
    rq.action = CscActMultiValidation;
    rq.device = 77;
    rq.provider = 3;
    rq.line = 42;
    m_card->clearLog();
    CscImageList images;
    ASSERT_EQ(CscWriteValidationRequest(rq, &images), CscOk);
    int closes = 0;
    for (const Bytes& a : m_card->apdus())
        closes += a[1] == 0x8E;
    EXPECT_EQ(closes, 1); // the cancellation and the validation in one session
    ASSERT_EQ(images.count, 2u);
    // Images come in the order of the operations: the cancellation, then the new validation.
    EXPECT_EQ(images.images[0].bytes[3], 53);
    const CscRecordImage& image = images.images[1];
    EXPECT_EQ(image.bytes[3], 23);
    ASSERT_EQ(image.bytes[2] & 0x60, 0x60);
    // The second saved block: the cancelled event's tag and no record.
    const uint8_t* second = image.bytes + image.length - 5 - 31;
    // The block starts 31 bytes before the 5-byte counter block. Its tag still names event 3, but
    // the 29 record bytes are zero.
    EXPECT_EQ(Bytes(second, second + 31), [] {
        Bytes b(31, 0);
        b[1] = 3;
        return b;
    }());
    serve();
    // After the cancellation and the new write, the last event is a validation for two passengers.
    EXPECT_EQ(g_IsrCard.lastEvent[EvCode], 17);
    EXPECT_EQ(g_IsrCard.lastEvent[EvPassengers], 2);
}

TEST_F(HalvikSale, DumpTypesAndCounterBlocks)
{
    ASSERT_EQ(CscTestEnvironment(), CscOk);
    ASSERT_EQ(CscDecomposeCoupon(2), CscOk);
    ASSERT_EQ(CscDecomposeCoupon(1), CscOk);
    uint8_t image[CscRecordImageSize];
    int length = 0;
    // Type 16 has no record kind: byte 3 stays 0 and a trace line reports it, but the image is
    // still built. Types 128, 32 and 64 give 52, 22 and 53 below.
    CreateRecordImage(2, 16, image, &length);
    EXPECT_EQ(image[3], 0);
    EXPECT_NE(log().find("-CODE A TERMINER l:109 csc/recordimage"), std::string::npos);
    // A season pass has no counter: its number and three zero bytes.
    EXPECT_EQ(Bytes(image + length - 5, image + length), (Bytes{0, 2, 0, 0, 0}));
    // Tokens without an item in the validable list: as decoded (10).
    CreateRecordImage(1, 128, image, &length);
    EXPECT_EQ(image[3], 52);
    EXPECT_EQ(Bytes(image + length - 5, image + length), (Bytes{0, 1, 0, 0, 10}));
    CreateRecordImage(1, 32, image, &length);
    EXPECT_EQ(image[3], 22);
    CreateRecordImage(1, 64, image, &length);
    EXPECT_EQ(image[3], 53);
}

// --- expert dump -------------------------------------------------------------------------------------

TEST_F(HalvikSale, ExpertDumpLines)
{
    ASSERT_EQ(CscReadAllContent(), 0);
    // These changes are made in memory after the read and never written. The dump prints from the
    // decoded data, so reading the card again here would undo them.
    g_IsrCard.contracts[1][CtProvider] = 40;
    g_IsrCard.contracts[1][CtRestrictCode] = 20;
    g_IsrCard.contracts[1][14] = 9;
    // Equal stamps make the dump leave out the FIRST STAMP line, which is checked at the end.
    g_IsrCard.lastEvent[EvFirstStamp] = g_IsrCard.lastEvent[EvTimeStamp];
    g_IsrCard.lastEvent[EvExtension] |= 2;
    g_IsrCard.lastEvent[EvPassengers] = 0;
    CscExpertContenu();
    const std::string text = log();
    for (const char* line : {"  40 UNDEFINED", "RESTRICT CODE (20): OPERATOR DEFINED", "RESTRICT TIME (09): NONE",
                             "BIRTH DATE 12-03-1985", "0 PASSENGERS", " ----------- CONTRACTS  --------------------",
                             "1: CURRENT TICKET", "2: CURRENT SEASON PASS", "RES: ", " -> REF     STORED VALUE",
                             "LOCATION RESTRICTIONS :"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The last event's stamp is printed once; the special event's first
    // stamp and stamp are apart.
    const size_t events = text.find(" ----------- EVENTS  --------------------");
    const size_t specials = text.find(" ----------- SPECIAL EVENTS  ------------");
    // Both headings must be found before the cut, as substr throws when its start is npos.
    ASSERT_NE(events, std::string::npos);
    ASSERT_NE(specials, std::string::npos);
    // The search is limited to the events section because the special event further down has two
    // different stamps and does print its first one.
    const std::string last = text.substr(events, specials - events);
    EXPECT_NE(last.find("STAMP      :"), std::string::npos);
    EXPECT_EQ(last.find("FIRST STAMP:"), std::string::npos);
}

TEST_F(HalvikSale, InvalidatedCardPrintsOnlyItsSpecialEvents)
{
    ASSERT_EQ(CscReadAllContent(), 0);
    // Set after the read, so the environment and contracts are already decoded. Their absence from
    // the trace is therefore the dump's own decision, based on the status.
    CscCoupleurSetInfo(8, 1); // the card status of an invalidated card
    CscExpertContenu();
    const std::string text = log();
    EXPECT_NE(text.find("--------- LAST EVENT ----------"), std::string::npos); // special event 1
    EXPECT_NE(text.find(" ----------- LECTURE --------------"), std::string::npos);
    EXPECT_NE(text.find(" --CARD INVALIDATED---"), std::string::npos);
    EXPECT_EQ(text.find("ENVIRONNEMENT"), std::string::npos);
    EXPECT_EQ(text.find("RES: "), std::string::npos);
}

TEST_F(HalvikSale, WithoutTheSwitchTheImageIsBuiltAndNothingPrinted)
{
    // SetUp created this file, and its presence is what turns the trace on. It is removed before
    // anything is read.
    std::remove(trace.file("tessamir").c_str());
    ASSERT_EQ(CscReadAllContent(), 0);
    CscExpertContenu();
    uint8_t image[CscRecordImageSize];
    int length = 0;
    CreateRecordImage(1, 1, image, &length);
    // More than the 13 header bytes means that blocks were added: building the image does not
    // depend on the trace, only printing does.
    EXPECT_GT(length, 13);
    EXPECT_EQ(log().find("RecordImageSendStat"), std::string::npos);
    EXPECT_EQ(log().find("LECTURE"), std::string::npos);
}

} // namespace
