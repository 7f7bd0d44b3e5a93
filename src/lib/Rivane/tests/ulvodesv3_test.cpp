// The UlvoDESv3 layout on a simulated DESFire EV1 card without a SAM.
#include <gtest/gtest.h>

#include "Cards/UlvoDESv3/CardReader.h"
#include "CardReaderFactory.h"
#include "Common/NFCReader.h"
#include "RFIDConfig.h"
#include "String.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"
#include "engine_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
// A DESFire application ID is three bytes long. Each layout made here gets this one, and the card
// is asked for the same one after creation.
constexpr uint32_t App = 0xA9C003;

// Each test gets its own blank card, a driver built with 0 SAM slots and a selected tag. Tests
// that need content load an image into the same card object after SetUp, then build readers on the
// tag found there.
class UlvoDESv3Test : public testing::Test {
protected:
    void SetUp() override
    {
        // The card has to be in the field before searchTag looks for it. A failed ASSERT in SetUp
        // also keeps the test body from running with a null tag.
        driver->enter(card);
        ASSERT_TRUE(reader->open("sim", 115200));
        ASSERT_TRUE(reader->enableRF());
        tag = reader->searchTag(0);
        ASSERT_TRUE(tag);
    }

    // Each call gives a reader with no memory of what an earlier one read or wrote, so a value
    // seen through a second reader must have come from the card.
    std::unique_ptr<UlvoDESv3::CardReader> layout() { return std::make_unique<UlvoDESv3::CardReader>(tag, nullptr, App); }

    // A card in use whose state says it has an (empty) purse.
    void loadPurseCard() { ASSERT_EQ(card->loadImage(sim::imagePath("ulvodesv3-purse.img")), ""); }

    // A complete state group with every flag off. A write whose state lacks a key is refused, so
    // tests start from this map and change only the entries they need.
    static VariantMap state(unsigned status)
    {
        VariantMap data;
        data["state/status"] = status;
        data["state/statusTimestamp"] = "2026-12-14T10:20:30Z";
        data["state/statusDeviceType"] = 3u;
        data["state/statusDeviceId"] = 513u;
        for (const char* flag : {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2", "personalized", "employee"})
            data[std::string("state/flags/") + flag] = false;
        data["state/passengerType"] = 2u;
        return data;
    }

    // Data appending one usage entry with this transaction counter.
    static VariantMap oneUsageEntry(unsigned counter)
    {
        // Only the counter is filled in. Unlike the state group, a log entry is accepted with its
        // other members missing.
        VariantMap entry;
        entry["transCounter"] = counter;
        VariantMap data;
        data.set("usageLog/0", Variant(entry));
        data["usageLog/_size"] = 1u;
        return data;
    }

    // Command codes the card received since the last clear.
    std::vector<uint8_t> commands() const
    {
        // One code per frame, not per command: a continuation frame is listed as 0xAF. The call
        // at(0) throws on an empty frame instead of reading past its end.
        std::vector<uint8_t> codes;
        for (const auto& frame : card->received())
            codes.push_back(frame.at(0));
        return codes;
    }

    static size_t count(const std::vector<uint8_t>& codes, uint8_t code)
    {
        // std::count returns a signed difference; the cast lets the result be compared with
        // unsigned literals without sign warnings.
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }

    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(0);
    // The lambda copies the driver pointer while the members are being initialised, so driver must
    // stay declared above reader.
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });
    std::shared_ptr<NFC::Tag> tag;
};

TEST_F(UlvoDESv3Test, CreateLaysOutTheApplicationOnABlankCard)
{
    auto r = layout();
    const auto created = r->create();
    ASSERT_TRUE(created) << r->error().what();
    EXPECT_TRUE(card->hasApplication(App));
    using Type = sim::desfire::FileType;
    // The index in this table is the file number: 0 to 4 hold data, 5 to 9 are value files, 10 and
    // 11 are cyclic logs. For a value file, size is unused and value is its starting content, so
    // only file 9 starts above 0.
    const struct {
        Type type;
        size_t size;  // data bytes or record size
        int32_t value;
    } files[] = {
        {Type::Backup, 16, 0}, {Type::Standard, 16, 0}, {Type::Backup, 16, 0}, {Type::Backup, 16, 0},
        {Type::Backup, 16, 0}, {Type::Value, 0, 0},     {Type::Value, 0, 0},   {Type::Value, 0, 0},
        {Type::Value, 0, 0},   {Type::Value, 0, 65535}, {Type::Cyclic, 32, 0}, {Type::Cyclic, 32, 0},
    };
    for (uint8_t n = 0; n < 12; ++n) {
        const sim::desfire::File* file = card->file(App, n);
        ASSERT_NE(file, nullptr) << int(n);
        EXPECT_EQ(file->type, files[n].type) << int(n);
        EXPECT_EQ(file->access, 0xEEEE) << int(n);
        if (files[n].type == Type::Value) {
            EXPECT_EQ(file->value, files[n].value) << int(n);
            // 16777215 is 0xFFFFFF, the largest number that fits in three bytes.
            EXPECT_EQ(file->upper, 16777215) << int(n);
        } else if (files[n].type == Type::Cyclic) {
            EXPECT_EQ(file->recordSize, files[n].size);
            // A DESFire cyclic file needs one spare record for a pending write, so ten records
            // keep nine entries.
            EXPECT_EQ(file->maxRecords, 10u);
        } else {
            EXPECT_EQ(file->data.size(), files[n].size) << int(n);
        }
    }
    EXPECT_EQ(card->file(App, 0)->data.at(0), 1);
    EXPECT_EQ(created->name(), "UlvoDESv3");
    EXPECT_EQ(created->data()["state/status"].toUInt(), 1u);
    // This is the 65535 that value file 9 was created with.
    EXPECT_EQ(created->data()["transactionCounter"].toUInt(), 65535u);
    EXPECT_FALSE(created->data()["state/flags/hasEPurse"].toBool());
    // With the purse flag off the key is left out altogether, so a caller can tell "no purse" from
    // a balance of 0.
    EXPECT_FALSE(created->data().exists("balance"));
    EXPECT_FALSE(created->data().exists("usageLog/_size"));
    EXPECT_EQ(created->data()["info/passengerTypeExpiryDate"].toString(), "1990-01-01");
}

TEST_F(UlvoDESv3Test, BalanceChangesAreOneCreditOrOneDebit)
{
    // A newly created card has its purse flag off, so this test needs the image whose state has it
    // on.
    loadPurseCard();
    {
        auto r = layout();
        auto read = r->read(0, 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->data()["balance"].toUInt(), 0u);
        card->clearReceived();
        VariantMap data;  // only the balance
        // The balance is the wanted end value, not an amount to add. The write works out the
        // difference from what was read: 0 to 1 is a credit of 1, and below 1 to 0 is a debit of
        // 1.
        data["balance"] = 1u;
        ASSERT_TRUE(r->write(data)) << r->error().what();
        const auto sent = commands();
        EXPECT_EQ(count(sent, 0x1A), 1u);  // the issuing key
        EXPECT_EQ(count(sent, 0x0C), 1u);  // credit
        EXPECT_EQ(count(sent, 0xDC), 0u);
        // 0xC7 is CommitTransaction. DESFire value changes take effect only at the commit, so one
        // must follow the credit.
        EXPECT_EQ(count(sent, 0xC7), 1u);
        EXPECT_EQ(count(sent, 0x3D), 0u);  // no data file changed
    }
    {
        // A new reader has to fetch the balance of 1 from the card, which shows that the credit
        // was committed.
        auto r = layout();
        auto read = r->read(0, 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->data()["balance"].toUInt(), 1u);
        card->clearReceived();
        VariantMap data;
        data["balance"] = 0u;
        ASSERT_TRUE(r->write(data));
        const auto sent = commands();
        EXPECT_EQ(count(sent, 0x1A), 0u);  // the read's authentication serves
        EXPECT_EQ(count(sent, 0xDC), 1u);
        EXPECT_EQ(count(sent, 0xC7), 1u);
    }
}

TEST_F(UlvoDESv3Test, WritingBackUnchangedDataSendsOnlyTheCommit)
{
    loadPurseCard();
    auto r = layout();
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    card->clearReceived();
    ASSERT_TRUE(r->write(read->data())) << r->error().what();  // the commit is answered "no changes"
    const auto sent = commands();
    // 0x3D is WriteData. The complete data was passed in, so a count of 0 shows that unchanged
    // groups are recognised by comparison and not sent.
    EXPECT_EQ(count(sent, 0x3D), 0u);
    EXPECT_EQ(count(sent, 0x0C) + count(sent, 0xDC), 0u);
    EXPECT_EQ(count(sent, 0xC7), 1u);
}

TEST_F(UlvoDESv3Test, UsageEntriesComeBackNewestFirst)
{
    loadPurseCard();
    auto r = layout();
    ASSERT_TRUE(r->read(0, 0));
    VariantMap data;
    // The list goes in oldest first: counter 100, then 101. The last record appended is the
    // newest, so reading returns 101 at index 0 and 100 at index 1.
    for (unsigned i = 0; i < 2; ++i) {
        VariantMap entry;
        entry["transType"] = 1u;
        entry["transTimestamp"] = i == 0 ? "2026-12-01T08:00:00Z" : "2026-12-02T09:30:10Z";
        entry["transCounter"] = 100 + i;
        entry["routeId"] = 7u;
        data.set(String::format("usageLog/%u", i), Variant(entry));
    }
    data["usageLog/_size"] = 2u;
    ASSERT_TRUE(r->write(data)) << r->error().what();

    auto fresh = layout();
    // The first argument limits the usage entries and the second the top-up entries. Five are
    // asked for and two exist, so two come back with no padding.
    const auto read = fresh->read(5, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data()["usageLog/_size"].toUInt(), 2u);
    EXPECT_EQ(read->data()["usageLog/0/transCounter"].toUInt(), 101u);
    EXPECT_EQ(read->data()["usageLog/0/transTimestamp"].toString(), "2026-12-02T09:30:10Z");
    EXPECT_EQ(read->data()["usageLog/1/transCounter"].toUInt(), 100u);
    EXPECT_EQ(read->data()["usageLog/1/routeId"].toUInt(), 7u);
    EXPECT_FALSE(read->data().exists("usageLog/2/transCounter"));
}

TEST_F(UlvoDESv3Test, AFullCyclicLogKeepsNineEntries)
{
    loadPurseCard();
    auto r = layout();
    // Twelve separate writes with counters 0 to 11 overflow the file. The nine newest survive, so
    // index 0 holds 11 and index 8 holds 11 - 8 = 3.
    for (unsigned i = 0; i < 12; ++i)
        ASSERT_TRUE(r->write(oneUsageEntry(i))) << r->error().what();
    const auto read = layout()->read(12, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data()["usageLog/_size"].toUInt(), 9u);
    EXPECT_EQ(read->data()["usageLog/0/transCounter"].toUInt(), 11u);
    EXPECT_EQ(read->data()["usageLog/8/transCounter"].toUInt(), 3u);
}

TEST_F(UlvoDESv3Test, AReadStaysWithinItsExchangeBudget)
{
    loadPurseCard();
    {
        auto r = layout();
        ASSERT_TRUE(r->read(0, 0));
        // All optional parts are switched on and the usage log is filled to its nine entries, so
        // that the measured read has the purse, three products and a full log to fetch.
        VariantMap data = state(1);
        for (const char* flag : {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2"})
            data[std::string("state/flags/") + flag] = true;
        ASSERT_TRUE(r->write(data)) << r->error().what();
        for (unsigned i = 0; i < 9; ++i)
            ASSERT_TRUE(r->write(oneUsageEntry(i))) << r->error().what();
    }
    auto r = layout();  // making the reader asks for the card's version
    card->clearReceived();
    const auto read = r->read(9, 9);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data()["usageLog/_size"].toUInt(), 9u);
    EXPECT_EQ(read->data()["topupLog/_size"].toUInt(), 0u);
    const auto sent = commands();
    EXPECT_EQ(count(sent, 0x5A), 1u);  // selection
    EXPECT_EQ(count(sent, 0xF5), 2u);  // settings of both log files
    EXPECT_EQ(count(sent, 0x1A), 1u);  // authentication
    EXPECT_EQ(count(sent, 0xBD), 5u);  // state, information, three products
    EXPECT_EQ(count(sent, 0x6C), 2u);  // balance, transaction counter
    EXPECT_EQ(count(sent, 0xBB), 9u);  // one record read per entry
    // The counts above add up to 1 + 2 + 1 + 5 + 2 + 9 = 20, so this total also rules out any
    // command not named there. A new exchange in the read path fails here first.
    EXPECT_EQ(sent.size() - count(sent, 0xAF), 20u) << testing::PrintToString(sent);  // frames of one command not counted
}

TEST_F(UlvoDESv3Test, StateWithoutAFieldIsRefusedBeforeAnythingIsSent)
{
    loadPurseCard();
    auto r = layout();
    ASSERT_TRUE(r->read(0, 0));
    card->clearReceived();
    VariantMap data = state(4);
    data.set("state/statusDeviceId", Variant());
    VariantMap lacking;
    // The map is rebuilt because the key itself must be absent: the expected error is "Key not
    // found", not a complaint about an empty value.
    for (const auto& key : data.keys())
        if (key != "state/statusDeviceId")
            lacking[key] = data[key];
    EXPECT_EQ(r->write(lacking), nullptr);
    EXPECT_EQ(r->error().what(), "writeCardState: Key not found: state/statusDeviceId");
    EXPECT_EQ(count(commands(), 0x3D), 0u);
}

TEST_F(UlvoDESv3Test, ACardWithoutTheApplicationIsRefused)
{
    // No image is loaded, so the selected card is still blank and the first step of the read,
    // selecting the application, already fails.
    auto r = layout();
    EXPECT_EQ(r->read(0, 0), nullptr);
    EXPECT_EQ(r->error().what(), "selectApplication: Requested Application ID not present on PICC");
    EXPECT_EQ(r->write(state(1)), nullptr);  // reads first, and that fails
}

TEST(UlvoDESv3Engine, AutomaticReadCarriesTheCardsData)
{
    const RFID::Config config(nlohmann::json{{"samEnabled", false}});
    rivane_test::Engine engine(config);
    auto card = std::make_shared<sim::DESFireCard>();
    ASSERT_EQ(card->loadImage(sim::imagePath("ulvodesv3-new.img")), "");
    // The engine is started before the card arrives and the RF field comes on last, so the read is
    // begun by the engine and not by a call in this test.
    engine.startIdle();
    engine.driver->enter(card);
    ASSERT_TRUE(engine.manager->enableRF(true, 1, 0));
    // The result arrives while the test runs, so it waits for the first entry and then takes a
    // copy through locked() before looking at it.
    ASSERT_TRUE(engine.waitFor([&] { return !engine.autoReads.empty(); }));
    const auto read = engine.locked<rivane_test::AutoRead>([&] { return engine.autoReads.back(); });
    EXPECT_FALSE(*read.error) << read.error->what();
    EXPECT_EQ(read.card->name(), "UlvoDESv3");
    EXPECT_EQ(read.card->data()["state/status"].toUInt(), 1u);
    EXPECT_EQ(read.card->data()["transactionCounter"].toUInt(), 65535u);
}

} // namespace
