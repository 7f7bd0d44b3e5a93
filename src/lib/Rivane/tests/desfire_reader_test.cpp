// The DESFire reader base against a simulated DESFire EV1 card: what reaches
// the card and what is answered from the caches.
#include <gtest/gtest.h>

#include "Cards/DESFireCardReader.h"
#include "Common/NFCReader.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"

namespace {

using Bytes = std::vector<uint8_t>;
// ShippedImagesLoad looks up files under this number too, so it has to match the application in
// the shipped image as well as the one SetUp adds.
constexpr uint32_t App = 0xA9C003;

// Gives the abstract base the overrides it needs to be instantiated. The layout operations return
// null because the tests call the base's own file, selection and authentication methods directly.
class TestReader : public RFID::DESFireCardReader {
public:
    using DESFireCardReader::DESFireCardReader;
    std::shared_ptr<RFID::Card> create() override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }
    const RFID::CardFields& fields() const override
    {
        // Static because the method returns a reference, which has to stay valid after the call.
        static const RFID::CardFields none;
        return none;
    }
    std::shared_ptr<RFID::Card> writeData(const VariantMap&) override { return nullptr; }
};

class DESFireReaderTest : public testing::Test {
protected:
    // The order matters: the card gets its application before it enters the field, and the field
    // is on before the tag search. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override
    {
        card->addApplication(App, 0x0F, {sim::DESFireCard::Key{}});
        driver->enter(card);
        ASSERT_TRUE(reader->open("sim", 115200));
        ASSERT_TRUE(reader->enableRF());
        tag = reader->searchTag(0);
        ASSERT_TRUE(tag);
        // A data file of 40 known bytes and a value file holding 10.
        TestReader setup("Setup", tag, nullptr);
        // The files are made through a separate reader that dies with SetUp. What it learned while
        // writing is gone with it, so a test's own reader begins without known bytes.
        ASSERT_TRUE(setup.selectApplication(App));
        ASSERT_TRUE(setup.authenticate(0, 0));
        ASSERT_TRUE(setup.createDataFile(1, 40));
        // Forty distinct, nonzero values: offset 0 holds 0x40, offset 22 holds 0x56, offset 39
        // holds 0x67. A read shifted by one byte or filled with zeros therefore cannot pass as the
        // right content.
        for (uint8_t i = 0; i < 40; ++i)
            pattern.push_back(static_cast<uint8_t>(0x40 + i));
        ASSERT_TRUE(setup.writeDataFile(1, 40, pattern));
        ASSERT_TRUE(setup.createValueFile(2, 10));
        // No record is written to file 3; SelectionAndAuthenticationAreSentOnce relies on finding
        // it empty.
        ASSERT_TRUE(setup.createCyclicRecordFile(3, 8, 4));
    }

    // A reader with fresh caches, the application selected and authenticated.
    std::unique_ptr<TestReader> fresh()
    {
        auto r = std::make_unique<TestReader>("T", tag, nullptr);
        // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(r->selectApplication(App));
        EXPECT_TRUE(r->authenticate(0, 0));
        return r;
    }

    // A running total that includes SetUp's traffic, so tests note it before a step and compare
    // afterwards.
    size_t exchanges() const { return driver->counters().cardExchanges; }

    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(0);
    // The factory hands out the fixture's own driver, which lets the tests read its counters while
    // the reader uses it. The driver must be declared first, because the lambda copies it during
    // member initialisation.
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });
    std::shared_ptr<NFC::Tag> tag;
    Bytes pattern;
};

TEST_F(DESFireReaderTest, ReadsReachTheCardUnlessKnownBytesCoverThem)
{
    auto r = fresh();
    Bytes data;
    size_t before = exchanges();
    ASSERT_TRUE(r->readDataFile(1, 6, data, 0));
    EXPECT_EQ(data, Bytes(pattern.begin(), pattern.begin() + 6));
    EXPECT_GT(exchanges(), before);

    before = exchanges();
    // Offsets 22 to 37 become known here. Together with 0 to 5 from the first read, that leaves 6
    // to 21 unknown.
    ASSERT_TRUE(r->readDataFile(1, 16, data, 22));
    EXPECT_EQ(data, Bytes(pattern.begin() + 22, pattern.begin() + 38));
    EXPECT_GT(exchanges(), before);

    // Both ranges are known now.
    before = exchanges();
    ASSERT_TRUE(r->readDataFile(1, 4, data, 2));
    EXPECT_EQ(data, Bytes(pattern.begin() + 2, pattern.begin() + 6));
    ASSERT_TRUE(r->readDataFile(1, 10, data, 24));
    EXPECT_EQ(data, Bytes(pattern.begin() + 24, pattern.begin() + 34));
    EXPECT_EQ(exchanges(), before);
    // A range across the unknown gap reads the card.
    ASSERT_TRUE(r->readDataFile(1, 20, data, 4));
    // The request spans offsets 4 to 23. Both ends are known, 4 to 5 and 22 to 23, but partial
    // cover is not enough to answer without the card.
    EXPECT_EQ(data, Bytes(pattern.begin() + 4, pattern.begin() + 24));
    EXPECT_GT(exchanges(), before);
}

TEST_F(DESFireReaderTest, AWriteMakesOnlyItsOwnRangeKnown)
{
    auto r = fresh();
    const Bytes bytes{1, 2, 3, 4};
    ASSERT_TRUE(r->writeDataFile(1, 4, bytes, 22));
    Bytes data;
    size_t before = exchanges();
    ASSERT_TRUE(r->readDataFile(1, 4, data, 22));  // known: no exchange
    EXPECT_EQ(data, bytes);
    EXPECT_EQ(exchanges(), before);
    // Offsets 6 to 9 lie below the written range 22 to 25. A cache that took everything up to the
    // write's end as known would answer without an exchange; the card holds 0x46 to 0x49.
    ASSERT_TRUE(r->readDataFile(1, 4, data, 6));  // unknown: the card's bytes, not zeros
    EXPECT_EQ(data, Bytes(pattern.begin() + 6, pattern.begin() + 10));
    EXPECT_GT(exchanges(), before);

    // Writing bytes already known to be there sends nothing; one byte
    // different writes all of them.
    before = exchanges();
    ASSERT_TRUE(r->writeDataFile(1, 4, bytes, 22));
    EXPECT_EQ(exchanges(), before);
    ASSERT_TRUE(r->writeDataFile(1, 4, Bytes{1, 2, 3, 5}, 22));
    EXPECT_GT(exchanges(), before);
}

TEST_F(DESFireReaderTest, SelectionAndAuthenticationAreSentOnce)
{
    TestReader r("T", tag, nullptr);
    size_t before = exchanges();
    ASSERT_TRUE(r.selectApplication(App));
    const size_t selection = exchanges() - before;
    ASSERT_TRUE(r.selectApplication(App));
    // Still measured from the first count, so equality means the second call added no exchange.
    EXPECT_EQ(exchanges() - before, selection);

    // Without a SAM card key 0 is proved, and the pair asked for is remembered.
    before = exchanges();
    ASSERT_TRUE(r.authenticate(3, 0x20));
    const size_t authentication = exchanges() - before;
    EXPECT_GT(authentication, 0u);
    ASSERT_TRUE(r.authenticate(3, 0x20));
    EXPECT_EQ(exchanges() - before, authentication);

    // A record that is not there: success, no bytes, authentication forgotten.
    Bytes record{9};
    ASSERT_TRUE(r.readRecord(3, 0, 8, record));
    // The buffer went in holding a 9, which proves that the call empties it rather than leaving it
    // untouched.
    EXPECT_TRUE(record.empty());
    before = exchanges();
    ASSERT_TRUE(r.authenticate(3, 0x20));
    EXPECT_GT(exchanges(), before);
}

// A failure forgets the selection; the selection sent again ends the card's
// authentication, so the same pair is proved again.
TEST_F(DESFireReaderTest, ASelectionSentAgainIsFollowedByANewAuthentication)
{
    auto r = fresh();
    Bytes data;
    // Offset 30 plus 16 bytes ends at 46, past the 40 bytes of the file.
    EXPECT_FALSE(r->readDataFile(1, 16, data, 30));  // beyond the file's end: 0xBE
    // Authenticating before selecting is deliberate: it gives the card a live authentication for
    // the repeated selection to end.
    ASSERT_TRUE(r->authenticate(0, 0));
    ASSERT_TRUE(r->selectApplication(App));
    // Shows that the selection really reached the card instead of being answered from memory.
    EXPECT_EQ(card->session().kind(), sim::desfire::AuthKind::None);
    const size_t before = exchanges();
    // The same pair succeeded just above, so a reader that still remembered it would send nothing
    // and leave the card unauthenticated.
    ASSERT_TRUE(r->authenticate(0, 0));
    EXPECT_GT(exchanges(), before);
    EXPECT_NE(card->session().kind(), sim::desfire::AuthKind::None);
}

// The card keeps its selection and authentication after "no changes", and so
// does the reader: nothing is sent again.
TEST_F(DESFireReaderTest, ACommitWithNothingPendingKeepsApplicationAndAuthentication)
{
    auto r = fresh();
    ASSERT_TRUE(r->commitTransaction());  // answered "no changes"
    EXPECT_FALSE(r->error());
    EXPECT_NE(card->session().kind(), sim::desfire::AuthKind::None);
    const size_t before = exchanges();
    ASSERT_TRUE(r->selectApplication(App));
    ASSERT_TRUE(r->authenticate(0, 0));
    EXPECT_EQ(exchanges(), before);
}

TEST_F(DESFireReaderTest, AnErrorStatusEndsTheAuthenticationButNotTheSelection)
{
    auto r = fresh();
    ASSERT_NE(card->session().kind(), sim::desfire::AuthKind::None);
    Bytes data;
    EXPECT_FALSE(r->readDataFile(1, 16, data, 30));  // beyond the file's end: 0xBE
    EXPECT_EQ(card->session().kind(), sim::desfire::AuthKind::None);
    // Sent to the card object itself, so the reader's memory of the selection has no part in the
    // answer.
    EXPECT_EQ(card->exchange4({0xF5, 0x01}).value().at(0), 0x00);  // file 1 is still in view
    ASSERT_TRUE(r->selectApplication(App));
    ASSERT_TRUE(r->authenticate(0, 0));
    EXPECT_NE(card->session().kind(), sim::desfire::AuthKind::None);
}

TEST(CardImage, FaultsAreReportedWithTheirLine)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"standard 1 EEEE 16\n", ":1: a file line needs"},
        {"application A9C003 0F 1\n# comment\nbackup 0 EEEE 4 0102\n", ":3: content must be hex"},
        {"application A9C003 0F 1\nvalue 5 EEEE 0 10 11 limited\n", ":2: bad value file"},
        {"application A9C003 0F 1\ncyclic 10 EEEE 2 3\nrecord 10 0102\nrecord 10 0304\nrecord 10 0506\n",
         ":5: more records"},
    };
    const std::string path = testing::TempDir() + "/card.img";
    for (const auto& c : cases) {
        // Mode "w" truncates, so one path serves every case in turn.
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.text, f);
        // Closing flushes the text to disk before loadImage opens the file.
        fclose(f);
        // A new card for each case keeps an earlier, partly loaded image from affecting the next.
        // Searching for the fragment leaves the path in front of the line number out of the
        // comparison.
        EXPECT_NE(sim::DESFireCard().loadImage(path).find(c.error), std::string::npos) << c.text;
    }
    // An empty string is loadImage's sign of success, so an absent file must give some text.
    EXPECT_NE(sim::DESFireCard().loadImage(path + ".absent"), "");
}

TEST(CardImage, ShippedImagesLoad)
{
    sim::DESFireCard card;
    ASSERT_EQ(card.loadImage(sim::imagePath("ulvodesv3-purse.img")), "");
    ASSERT_NE(card.file(App, 10), nullptr);
    EXPECT_EQ(card.file(App, 9)->value, 65535);
    EXPECT_EQ(card.file(App, 0)->data.at(8), 0x01);  // hasEPurse
}

TEST_F(DESFireReaderTest, FailuresAreReportedUnderTheOperationsName)
{
    TestReader r("T", tag, nullptr);
    const size_t before = exchanges();
    // An unknown key name is refused before anything is sent, hence the unchanged count.
    EXPECT_FALSE(r.authenticate("nokey"));
    EXPECT_EQ(exchanges(), before);
    EXPECT_EQ(r.error().what(), "authenticate: Invalid key requested for authentication");
    EXPECT_FALSE(r.selectApplication(0x123456));
    EXPECT_EQ(r.error().code(), RFID::Error::CardReadWriteError);
    EXPECT_EQ(r.error().what(), "selectApplication: Requested Application ID not present on PICC");
}

TEST_F(DESFireReaderTest, ValueWritesSendOnlyTheDifference)
{
    auto r = fresh();
    uint32_t value = 0;
    ASSERT_TRUE(r->readValueFile(2, value));
    EXPECT_EQ(value, 10u);
    size_t before = exchanges();
    ASSERT_TRUE(r->writeValueFile(2, 10));
    EXPECT_EQ(exchanges(), before);

    // Drops the frames of setup and the first read, so the list below starts with the debit.
    card->clearReceived();
    ASSERT_TRUE(r->writeValueFile(2, 7));
    // The difference is taken from the pending 7, not the committed 10: 12 - 7 gives a credit of
    // 5. A credit of 2 would show the same command byte but end at 9, which the final read would
    // catch.
    ASSERT_TRUE(r->writeValueFile(2, 12));
    ASSERT_TRUE(r->commitTransaction());
    std::vector<uint8_t> commands;
    for (const auto& frame : card->received())
        commands.push_back(frame.at(0));
    EXPECT_EQ(commands, (std::vector<uint8_t>{0xDC, 0x0C, 0xC7}));  // debit 3, credit 5, commit

    // A second reader has no remembered value, so the 12 has to come from the card after the
    // commit.
    auto check = fresh();
    ASSERT_TRUE(check->readValueFile(2, value));
    EXPECT_EQ(value, 12u);
}

} // namespace
