// Writing a validation on the card and SAM models: one secure session, and
// the card left as it was when the write is refused.
#include "calypso/tests/model_coupler.h"

#include "calypso/CardAccess.h"
#include "calypso/Rules.h"
#include "calypso/Utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <tuple>
#include <vector>

namespace {

using halviktest::ModelCoupler;
using sim::Bytes;
using sim::CalypsoCard;
using sim::CalypsoSam;
using namespace IsrSlot;

class HalvikValidationWrite : public halviktest::ModelTest {
protected:
    void start(CalypsoSam::Scenario sam = CalypsoSam::defaultScenario())
    {
        m_card = std::make_shared<CalypsoCard>(CalypsoCard::loadScenarios(HALVIK_CARDS).at("israeli"));
        ModelCoupler::install(m_card, std::make_shared<CalypsoSam>(sam));
        ASSERT_EQ(ModelCoupler::detectAndSelect(), 0);
        ASSERT_EQ(CscInitCard(), 0);
        CalTakeSnapshot();
        ContractsValidClear();
        CscValidationState state;
        ASSERT_EQ(CscTestLastEvent(CscValidationContext{3, 42, 60, 2, 0}, &state), CscOk);
        ASSERT_EQ(Csc_ParsContractM(1, 3), 0);
        ASSERT_EQ(Csc_ParsCounter(1, 3), 0);
        m_value = g_IsrCard.contracts[1][CtCounterValue];
        ASSERT_GT(m_value, 0);
        ContractsValidAdd(1, Csc_GetContractPriority(1), CscActFirstBoarding, 1, 3, 0, 1, 0, false, false);
        m_card->clearLog();
        m_event = m_card->record(0x08, 1);
    }
    int count(uint8_t ins) const
    {
        int n = 0;
        for (const Bytes& a : m_card->apdus())
            n += a.size() > 1 && a[1] == ins;
        return n;
    }
    CscWriteRequest request() const
    {
        CscWriteRequest rq;
        rq.pointer = 1;
        rq.action = CscActFirstBoarding;
        rq.device = 77;
        rq.provider = 3;
        rq.line = 1042;
        rq.stop = 5;
        return rq;
    }

    std::shared_ptr<CalypsoCard> m_card;
    int m_value = 0;
    Bytes m_event;
};

TEST_F(HalvikValidationWrite, OneSessionWritesCounterAndEvent)
{
    start();
    g_CscValid.items[0].newCounterValue = m_value - 1;
    ASSERT_EQ(CscWriteValidation(request(), false), CscOk);
    EXPECT_EQ(count(0x8A), 1);
    EXPECT_EQ(count(0x8E), 1);
    EXPECT_FALSE(m_card->sessionOpen());
    EXPECT_EQ(m_card->counter(1), uint32_t(m_value - 1));
    EXPECT_NE(m_card->record(0x08, 1), m_event);

    // Read back from the card as a new card.
    ASSERT_EQ(CscInitCard(), 0);
    int32_t area[CalEventValues] = {};
    ASSERT_EQ(Csc_DecomposeEvent(1, area), 0);
    EXPECT_EQ(area[EvCode], 17);
    EXPECT_EQ(area[EvContractPointer], 1);
    EXPECT_EQ(area[EvLine], 42);
    EXPECT_EQ(area[EvDevice], 77);
    EXPECT_EQ(area[EvPassengers], 1);
}

TEST_F(HalvikValidationWrite, NegativeCounterWritesNothing)
{
    start();
    g_CscValid.items[0].newCounterValue = -100;
    EXPECT_EQ(CscWriteValidation(request(), false), CscErrNoValue);
    EXPECT_EQ(count(0x8A), 0);
    EXPECT_EQ(m_card->counter(1), uint32_t(m_value));
    EXPECT_EQ(m_card->record(0x08, 1), m_event);
}

TEST_F(HalvikValidationWrite, RefusedCloseLeavesTheCardAsItWas)
{
    CalypsoSam::Scenario sam = CalypsoSam::defaultScenario();
    for (CalypsoSam::Key& key : sam.keys)
        key.secret = "another-network";
    start(sam);
    g_CscValid.items[0].newCounterValue = m_value - 1;
    EXPECT_EQ(CscWriteValidation(request(), false), CscErrNotWritten);
    EXPECT_FALSE(m_card->sessionOpen());
    EXPECT_EQ(m_card->counter(1), uint32_t(m_value));
    EXPECT_EQ(m_card->record(0x08, 1), m_event);
}

TEST_F(HalvikValidationWrite, InterchangeRightsOfAnXtripWithContinue)
{
    struct Case {
        int action, rights;
    } cases[] = {{CscActFirstBoarding, 0x02}, {CscActInterchange, 0x06}};
    for (const Case& c : cases) {
        start();
        g_IsrCard.events[1][EvRights] = 0x02;
        g_IsrCard.contracts[1][CtTariff] = (g_IsrCard.contracts[1][CtTariff] & ~0xC0) | (2 << 6);
        g_CscValid.items[0].xtripWithContinue = true;
        g_CscValid.items[0].newCounterValue = m_value;
        CscWriteRequest rq = request();
        rq.action = c.action;
        rq.interchangeRights = 0x06;
        ASSERT_EQ(CscWriteValidation(rq, false), CscOk);
        ASSERT_EQ(CscInitCard(), 0);
        int32_t area[CalEventValues] = {};
        ASSERT_EQ(Csc_DecomposeEvent(1, area), 0);
        EXPECT_EQ(area[EvRights], c.rights) << c.action;
        EXPECT_EQ(area[EvCode], c.action == CscActFirstBoarding ? 17 : 22);
    }
}

TEST_F(HalvikValidationWrite, NextTicketBecomesCurrentAndCancellingRestoresIt)
{
    start();
    Csc_SetContractPriority(1, 5);
    g_CscValid.items[0].newCounterValue = m_value - 1;
    ASSERT_EQ(CscWriteValidation(request(), false), CscOk);
    EXPECT_EQ(Csc_GetContractPriority(1), 4);
    ASSERT_EQ(CscCancelValidation(CscCancelRequest{1, 77, 3, 1042, 5}, true), CscOk);
    EXPECT_EQ(Csc_GetContractPriority(1), 5);
    EXPECT_EQ(m_card->counter(1), uint32_t(m_value));
    ASSERT_EQ(CscInitCard(), 0);
    int32_t area[CalEventValues] = {};
    ASSERT_EQ(Csc_DecomposeEvent(1, area), 0);
    EXPECT_EQ(area[EvCode], 25);
    EXPECT_EQ(area[EvPriority1], 5);
}

TEST_F(HalvikValidationWrite, ContractWalkEndsWithNoMoreContracts)
{
    start();
    ContractsValidClear();
    CscValidationState state;
    const CscValidationContext context{3, 42, 60, 2, 0};
    ASSERT_EQ(CscTestLastEvent(context, &state), CscOk);
    int results = 0, pointer = 0, action = 0, r = 0;
    while ((r = CscGetNextContract(&state, context, &pointer, &action)) != CscErrNoMoreContracts && results < 10) {
        ++results;
        if (r == CscOk && action != 0) {
            EXPECT_EQ(CscAddContractValid(pointer, action, 0, false, false, 1), CscOk);
        }
    }
    EXPECT_EQ(r, CscErrNoMoreContracts);
    EXPECT_GT(results, 0);
    EXPECT_LE(g_CscValid.count, results);
}

TEST_F(HalvikValidationWrite, PriorityKeptWhileTheInterchangeLasts)
{
    start();
    g_IsrCard.contracts[1][CtJourneyInterchanges] = 1;
    g_IsrCard.contracts[1][CtRestrictDuration] = 6;
    g_IsrCard.contracts[1][CtRestrictCode] = 16;
    g_CscValid.items[0].newCounterValue = m_value - 1;
    ASSERT_EQ(CscWriteValidation(request(), false), CscOk);
    int32_t special[CalEventValues];
    ASSERT_GT(CscSpEvtFind(1, special), 0);
    EXPECT_EQ(special[EvCode], 17);
    const CscValidationContext context{3, 42, 60, 2, 0};
    EXPECT_EQ(CscSetPriority(1, 13, context), CscErrStillInterchange);
    EXPECT_NE(Csc_GetContractPriority(1), 13);
    CalTakeSnapshotAt(time(nullptr) + 31 * 60);
    EXPECT_EQ(CscSetPriority(1, 13, context), CscOk);
    EXPECT_EQ(Csc_GetContractPriority(1), 13);
    EXPECT_EQ(CscSpEvtFind(1, special), -1);
}

} // namespace

namespace {

// A card holding one contract of each type 1 to 7 and a second stored value
// (see "israeli-types" in cards.json), served at 2026-03-10 12:00 UTC: its
// last validation, a first boarding on contract 1 on line 42 of provider 3,
// was ten minutes earlier, and its special event opens the interchange
// window of contract 1 (restrict duration 6, code 16: 30 minutes).
class HalvikContractTypes : public halviktest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        m_card = std::make_shared<CalypsoCard>(CalypsoCard::loadScenarios(HALVIK_CARDS).at("israeli-types"));
        ModelCoupler::install(m_card, std::make_shared<CalypsoSam>());
        ASSERT_EQ(ModelCoupler::detectAndSelect(), 0);
        ASSERT_EQ(CscInitCard(), 0);
        tm t{};
        t.tm_year = 126;
        t.tm_mon = 2;
        t.tm_mday = 10;
        t.tm_hour = 12;
        CalTakeSnapshotAt(timegm(&t));
        ContractsValidClear();
        CscSpEvtClearCache();
    }
    // Every contract of the walk: pointer, result and action.
    std::vector<std::tuple<int, int, int>> walk(const CscValidationContext& context)
    {
        EXPECT_EQ(CscTestLastEvent(context, &m_state), CscOk);
        std::vector<std::tuple<int, int, int>> out;
        int pointer = 0, action = 0, r = 0;
        while ((r = CscGetNextContract(&m_state, context, &pointer, &action)) != CscErrNoMoreContracts &&
               out.size() < 12)
            out.emplace_back(pointer, r, action);
        return out;
    }

    std::shared_ptr<CalypsoCard> m_card;
    CscValidationState m_state;
};

using Walk = std::vector<std::tuple<int, int, int>>;

TEST_F(HalvikContractTypes, WalkInPriorityOrderWithTheActionsOfEachType)
{
    const int First = CscActFirstBoarding;
    struct Case {
        const char* what;
        CscValidationContext context;
        Walk walk;
        int antipbk;
    } cases[] = {
        // Season passes (0), the next season pass (1), current tickets (4),
        // the next ticket (5); contract 1 may also be an interchange.
        {"another line, short passback", {3, 43, 60, 2, 0},
         {{2, 0, First}, {4, 0, First}, {5, 0, First}, {1, 0, First | CscActInterchange}, {3, 0, First},
          {6, 0, First}, {8, 0, First}, {7, 0, First}},
         0},
        // Ten minutes after the last validation on the same line of the
        // same provider, within a 15-minute passback: only tickets board.
        {"same line under passback", {3, 42, 900, 2, 0},
         {{2, 0, 0}, {4, 0, 0}, {5, 0, 0}, {1, 0, CscActMultiValidation}, {3, 0, First},
          {6, 0, First}, {8, 0, First}, {7, 0, First}},
         1},
        {"another provider", {5, 42, 900, 2, 0},
         {{2, 0, First}, {4, 0, First}, {5, 0, First}, {1, 0, First | CscActInterchange}, {3, 0, First},
          {6, 0, First}, {8, 0, First}, {7, 0, First}},
         0},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(walk(c.context), c.walk) << c.what;
        EXPECT_EQ(m_state.antipbk, c.antipbk) << c.what;
    }
}

TEST_F(HalvikContractTypes, EachTypeValidatedAndWritten)
{
    const int today = g_CalSnapshot.DayNumber;
    struct Case {
        int pointer, type;
        int counterAfter;  // -1: no counter
        int priorityAfter;
    } cases[] = {
        {1, 1, 9, 4},     // multi-ride: one token
        {2, 2, -1, 0},    // season pass: nothing debited
        {3, 3, 0, 4},     // transfer ticket: its last token
        {4, 4, -1, 0},    // free certificate
        {5, 5, -1, 0},    // sliding park-and-ride pass: starts today, now current
        {6, 6, 380, 4},   // stored value of 500 at 120
        {7, 7, 4, 4},     // next ticket becomes current
        {8, 6, 1880, 4},  // the other stored value, of provider 5
    };
    for (const Case& c : cases) {
        SetUp();
        const CscValidationContext context{3, 43, 60, 2, 0};
        walk(context);
        EXPECT_EQ(CscContractType(c.pointer), c.type);
        ContractsValidClear();
        ASSERT_EQ(CscAddContractValid(c.pointer, CscActFirstBoarding, 0, false, false, 1), CscOk);
        CscChoice out;
        int r = CscValidate(m_state, context, nullptr, 0, &out);
        if (c.type == 6) {
            ASSERT_EQ(r, CscErrChooseFare) << c.pointer;
            r = CscValMultiFareCode(c.pointer, CscActFirstBoarding, 7, 120, &out);
        }
        ASSERT_EQ(r, CscOk) << c.pointer;
        const Bytes counters = m_card->record(0x19, 1);
        CscWriteRequest rq;
        rq.pointer = c.pointer;
        rq.action = CscActFirstBoarding;
        rq.device = 77;
        rq.provider = 3;
        rq.line = 43;
        m_card->clearLog();
        ASSERT_EQ(CscWriteValidationRequest(rq), CscOk) << c.pointer;
        int closes = 0;
        for (const Bytes& a : m_card->apdus())
            closes += a[1] == 0x8E;
        EXPECT_EQ(closes, 1) << c.pointer;
        if (c.counterAfter >= 0) {
            EXPECT_EQ(m_card->counter(c.pointer), uint32_t(c.counterAfter)) << c.pointer;
        } else {
            EXPECT_EQ(m_card->record(0x19, 1), counters) << c.pointer;
        }

        // Read back as a new card.
        ASSERT_EQ(CscInitCard(), 0);
        int32_t event[CalEventValues] = {};
        ASSERT_EQ(Csc_DecomposeEvent(1, event), 0);
        EXPECT_EQ(event[EvContractPointer], c.pointer);
        EXPECT_EQ(event[EvCode], 17) << c.pointer;
        EXPECT_EQ(Csc_GetContractPriority(c.pointer), c.priorityAfter) << c.pointer;
        ASSERT_EQ(Csc_ParsContractM(c.pointer, 3), 0);
        if (c.pointer == 5) {
            EXPECT_EQ(g_IsrCard.contracts[5][CtStartDate], today);
        }
    }
}

} // namespace
