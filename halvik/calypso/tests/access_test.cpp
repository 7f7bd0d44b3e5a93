// Card access by standard and the Israeli data model against the card and SAM
// models, with card images from the scenario file.
#include "calypso/tests/model_coupler.h"

#include "calypso/CardAccess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using halviktest::ModelCoupler;
using sim::Bytes;
using sim::CalypsoCard;
using sim::CalypsoSam;

CalypsoCard::Scenario card(const std::string& name)
{
    return CalypsoCard::loadScenarios(HALVIK_CARDS).at(name);
}

// Puts each test on its own card and SAM model. start() detects and initialises the card and then
// empties the command log, so count() sees just the commands sent after that. m_card shares the
// card model, which lets a test compare or change records without a card command.
class HalvikAccess : public halviktest::ModelTest {
protected:
    void start(const std::string& name = "israeli")
    {
        m_card = std::make_shared<CalypsoCard>(card(name));
        ModelCoupler::install(m_card, std::make_shared<CalypsoSam>());
        ASSERT_EQ(ModelCoupler::detectAndSelect(), 0);
        ASSERT_EQ(CscInitCard(), 0);
        m_card->clearLog();
    }
    int count(uint8_t ins) const
    {
        int n = 0;
        for (const Bytes& a : m_card->apdus())
            n += a.size() > 1 && a[1] == ins;
        return n;
    }

    std::shared_ptr<CalypsoCard> m_card;
};

// The second read is answered from memory, so two reads cause one 0xB2 command. Writing back the
// same bytes returns 0 but sends nothing and does not count as a write of the session.
TEST_F(HalvikAccess, RecordsAreReadOnceAndIdenticalWritesAreSkipped)
{
    start();
    uint8_t a[29], b[29];
    ASSERT_EQ(N1545ReadRecord(CscFileContract, 2, a), 29);
    ASSERT_EQ(N1545ReadRecord(CscFileContract, 2, b), 29);
    EXPECT_EQ(count(0xB2), 1);
    EXPECT_EQ(Bytes(a, a + 29), m_card->record(0x09, 2));
    ASSERT_EQ(Csc_OpenSession(1), 0);
    EXPECT_EQ(N1545SetFile(CscFileContract, 2, a, 0, 232), 0);
    EXPECT_EQ(count(0xDC) + count(0xD2), 0);
    EXPECT_EQ(CscSessionWrites(), 0);
    // Wrong positions are refused before any command.
    a[0] ^= 0x80;
    // The data was changed first, so the result cannot come from the skipping of identical bytes.
    // A record of 29 bytes has 232 bits, and an end of 200 does not match.
    EXPECT_EQ(N1545SetFile(CscFileContract, 2, a, 0, 200), -1);
    EXPECT_EQ(count(0xDC) + count(0xD2), 0);
}

TEST_F(HalvikAccess, SessionLevels)
{
    start();
    ASSERT_EQ(Csc_OpenSession(1), 0);
    ASSERT_EQ(Csc_OpenSession(2), 0); // level 1 is at least as strong
    EXPECT_EQ(CscSessionLevel(), 1);
    EXPECT_EQ(count(0x8A), 1);
    EXPECT_GE(Csc_CloseSession(), 0);
    EXPECT_FALSE(CscSessionOpen());

    ASSERT_EQ(Csc_OpenSession(2), 0);
    ASSERT_EQ(Csc_OpenSession(1), 0); // level 2 is closed, level 1 opened
    EXPECT_EQ(CscSessionLevel(), 1);
    // Three openings in all: level 1, level 2, and level 1 again after level 2 had to be closed.
    // The two closings are the explicit one and that forced one; the abort comes later.
    EXPECT_EQ(count(0x8A), 3);
    EXPECT_EQ(count(0x8E), 2);
    EXPECT_EQ(Csc_AbortSession(), 0);
    EXPECT_EQ(CscSessionLevel(), -1);
}

TEST_F(HalvikAccess, EighthWriteOfASessionStartsAnotherOne)
{
    start();
    ASSERT_EQ(Csc_OpenSession(1), 0);
    for (int n = 1; n <= 8; ++n) {
        Bytes record(29, uint8_t(n));
        ASSERT_EQ(N1545SetFile(CscFileContract, n, record.data(), 0, 232), 0) << n;
    }
    // Seven writes fit into one session. The eighth closes it and opens another of the same level,
    // so two openings stand against one closing and the write count restarts at 1.
    EXPECT_EQ(count(0x8A), 2);
    EXPECT_EQ(count(0x8E), 1);
    EXPECT_EQ(CscSessionLevel(), 1);
    EXPECT_EQ(CscSessionWrites(), 1);
    EXPECT_EQ(m_card->record(0x09, 7), Bytes(29, 7)); // the first seven are on the card
    EXPECT_GE(Csc_CloseSession(), 0);
    EXPECT_EQ(m_card->record(0x09, 8), Bytes(29, 8));
}

TEST_F(HalvikAccess, CountersLieTwentyFourBitsApart)
{
    int start = 0, end = 0;
    N1545FileOfficialPos(CscFileCounter1 + 200, &start, &end); // counter 3
    EXPECT_EQ(start, 48);
    EXPECT_EQ(end, 72);
    // The local variable start hides the method, hence the explicit this.
    this->start();
    ASSERT_EQ(Csc_ParsContractM(1, 3), 0);
    ASSERT_EQ(Csc_ParsContractM(2, 3), 0);
    ASSERT_EQ(Csc_ParsCounter(1, 3), 0);
    ASSERT_EQ(Csc_ParsCounter(2, 3), 0);
    EXPECT_EQ(g_IsrCard.contracts[1][5], 10);   // tokens
    EXPECT_EQ(g_IsrCard.contracts[2][6], 9000); // period date
    EXPECT_EQ(g_IsrCard.contracts[2][7], 3);
    // Contract 3 is not decoded in this test, so the field that tells the kind of counter is set
    // by hand before the counter is decoded.
    g_IsrCard.contracts[3][1] = 2 << 6; // a token counter for contract 3
    ASSERT_EQ(Csc_ParsCounter(3, 3), 0);
    EXPECT_EQ(g_IsrCard.contracts[3][5], 1234567);
}

TEST_F(HalvikAccess, NoStandardWithoutACalypsoProtocol)
{
    start();
    cfgCoupleur.CrdDetect.CardType = 1;
    EXPECT_EQ(CscInitCard(), -1);
    trace.write("logfile", "");
    trace.write("morvask", "");
    int32_t area[CalEventValues];
    uint8_t buffer[29];
    // The calls run in order while the table is built, each beside the result it must give when no
    // standard is set; a failing row is reported by its index.
    const std::pair<int, int> results[] = {
        {Csc_DecomposeEnv(), -1},       {Csc_RecomposeEnv(), -2},
        {Csc_DecomposeHolder(), -1},    {Csc_RecomposeHolder(), -2},
        {Csc_ParsContractM(1, 3), -1},  {Csc_ParsCounter(1, 3), -1},
        {Csc_DecomposeEvent(1, area), -1}, {Csc_RecomposeEvent(1, area), -2},
        {Csc_DecomposeBestContract(1), -1}, {Csc_RecomposeBestContract(), -2},
        {Csc_GetBestContract(1, 4, nullptr), -1}, {Csc_GetPriorityMax(), 0},
        {Csc_GetPriorityErasable(), 0}, {Csc_CardGetSizeEnreg(), 0},
        {Csc_OpenSession(2), -1},       {Csc_CloseSession(), -2},
        {Csc_AbortSession(), 0},        {Csc_GetBuf(CscFileContract, 1, buffer), -1},
        {Csc_Invalidate(2, true), -1},
    };
    for (size_t i = 0; i < std::size(results); ++i)
        EXPECT_EQ(results[i].first, results[i].second) << i;
    EXPECT_NE(log().find("Aucune norme fixee"), std::string::npos);
    EXPECT_TRUE(m_card->apdus().empty());
}

// --- the data model ----------------------------------------------------------------------------------

TEST_F(HalvikAccess, EmptyContractSlotAndAuthenticator)
{
    start();
    // The marker value shows that decoding an empty slot succeeds without touching the fields
    // already there.
    std::fill(std::begin(g_IsrCard.contracts[3]), std::end(g_IsrCard.contracts[3]), 0x55);
    EXPECT_EQ(Csc_ParsContractM(3, 3), 0); // 29 zero bytes
    EXPECT_EQ(g_IsrCard.contracts[3][0], 0x55);

    ASSERT_EQ(Csc_ParsContractM(1, 3), 0);
    EXPECT_EQ(g_IsrCard.contracts[1][0], 40);
    EXPECT_EQ(g_IsrCard.contracts[1][3], 9000);
    EXPECT_EQ(g_IsrCard.contracts[1][4], 9365);

    // Only the start date changed: the stored authenticator still holds.
    Bytes record = m_card->record(0x09, 1);
    // Flips the six low bits of byte 1 and keeps the authenticator in the last byte. Records are
    // read once per card, so the changed copies go into slots 4 and 5, which this test has not
    // read yet.
    record[1] ^= 0x3F;
    m_card->setRecord(0x09, 4, record);
    EXPECT_EQ(Csc_ParsContractM(4, 3), 0);
    // One more zero bit elsewhere: refused.
    record[20] = 0x01;
    m_card->setRecord(0x09, 5, record);
    EXPECT_EQ(Csc_ParsContractM(5, 3), -7);

    // Encoding writes a new authenticator with the record.
    ASSERT_EQ(Csc_OpenSession(1), 0);
    g_IsrCard.contracts[1][4] = 9400;
    ASSERT_EQ(Csc_ParsContractM(1, 4), 0);
    ASSERT_GE(Csc_CloseSession(), 0);
    const Bytes written = m_card->record(0x09, 1);
    EXPECT_EQ(written[28], ISR_ContractComputeAuthenticate(written.data()));
    // Initialising again drops what is held in memory, so the next decoding shows what was really
    // written to the card.
    ASSERT_EQ(CscInitCard(), 0);
    ASSERT_EQ(Csc_ParsContractM(1, 3), 0);
    EXPECT_EQ(g_IsrCard.contracts[1][4], 9400);
}

TEST_F(HalvikAccess, EventLogRecordOneIsDecodedOncePerCard)
{
    start();
    int32_t area[CalEventValues] = {};
    ASSERT_EQ(Csc_DecomposeEvent(1, area), 0);
    EXPECT_EQ(area[0], 23);
    EXPECT_EQ(area[7], 2);
    // The marker survives the second call, which returns 0 but leaves the area alone, and the read
    // count stays at 1. Only after a new CscInitCard is the record decoded again.
    std::fill(std::begin(area), std::end(area), 0x66);
    ASSERT_EQ(Csc_DecomposeEvent(1, area), 0);
    EXPECT_EQ(area[0], 0x66);
    EXPECT_EQ(count(0xB2), 1);
    ASSERT_EQ(CscInitCard(), 0);
    ASSERT_EQ(Csc_DecomposeEvent(1, area), 0);
    EXPECT_EQ(area[0], 23);
}

TEST_F(HalvikAccess, CounterEncodingDecreasesInValidationSessions)
{
    start();
    ASSERT_EQ(Csc_ParsContractM(1, 3), 0);
    ASSERT_EQ(Csc_ParsCounter(1, 3), 0);
    ASSERT_EQ(Csc_OpenSession(2), 0);
    ASSERT_EQ(Csc_ParsCounter(1, 4), 0); // unchanged: nothing sent
    EXPECT_EQ(count(0x30), 0);
    // Contract 1 holds 10 tokens. Taking off 3 sends a single 0x30 command whose last three bytes
    // carry the difference, not the new value, and the card's counter ends at 7.
    g_IsrCard.contracts[1][5] -= 3;
    ASSERT_EQ(Csc_ParsCounter(1, 4), 0);
    ASSERT_EQ(count(0x30), 1);
    for (const Bytes& a : m_card->apdus()) {
        if (a[1] == 0x30) {
            EXPECT_EQ(Bytes(a.begin() + 2, a.begin() + 8), (Bytes{0x01, 0xC8, 0x03, 0x00, 0x00, 0x03}));
        }
    }
    ASSERT_GE(Csc_CloseSession(), 0);
    EXPECT_EQ(m_card->counter(1), 7u);
    ASSERT_EQ(Csc_OpenSession(2), 0);
    ASSERT_EQ(Csc_ParsCounter(1, 3), 0);
    // A rise cannot be sent as a decrease, so encoding it in this level 2 session is refused with
    // -2.
    g_IsrCard.contracts[1][5] += 1;
    EXPECT_EQ(Csc_ParsCounter(1, 4), -2);
}

TEST_F(HalvikAccess, BestContractOrder)
{
    start();
    ASSERT_EQ(Csc_DecomposeBestContract(4), 0);
    EXPECT_EQ(Csc_GetContractPriority(5), g_IsrCard.lastEvent[15]); // EventBestContractPriority5
    std::vector<int> order;
    for (int i = 0; i < 9 && g_IsrCard.order[i] >= 0; ++i)
        order.push_back(g_IsrCard.best[g_IsrCard.order[i]].pointer);
    EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3, 5, 6, 7, 8}));
    std::vector<int> usable;
    // Each call hands out the next usable contract; five calls show that -1 is repeated once the
    // three are used up.
    for (int i = 0; i < 5; ++i)
        usable.push_back(ISR_BestContractGet(1));
    EXPECT_EQ(usable, (std::vector<int>{2, 4, 1, -1, -1}));

    // A changed priority goes back into the last event, not to the card.
    Csc_SetContractPriority(2, 5);
    EXPECT_EQ(Csc_RecomposeBestContract(), 0);
    // Priorities lie at 10 + pointer in the last event: 12 for contract 2, and 15 for contract 5
    // above.
    EXPECT_EQ(g_IsrCard.lastEvent[12], 5);
    EXPECT_EQ(count(0xDC) + count(0xE2), 0);
}

TEST(HalvikCardScenarios, BadEntriesAreRefusedWithTheirLine)
{
    testsupport::TempDir dir;
    dir.write("bad.json", "{\n  \"cards\": {\n    \"one\": {\"records\": {\"09\": [\"00\"]}}\n  }\n}\n");
    try {
        CalypsoCard::loadScenarios(dir.file("bad.json"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("bad.json:3: card \"one\": file 09 record 1: 29 bytes expected"),
                  std::string::npos)
            << e.what();
    }
    dir.write("broken.json", "{\n  \"cards\": {\n    \"one\": {,}\n  }\n}\n");
    try {
        CalypsoCard::loadScenarios(dir.file("broken.json"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("broken.json:3:"), std::string::npos) << e.what();
    }
}

} // namespace
