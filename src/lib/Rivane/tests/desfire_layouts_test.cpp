// The UlvoDESv2, UlvoDESv1 and Ombel layouts on a simulated DESFire EV1 card
// without a SAM: creation on a blank card, reads against hand-encoded card
// images, writes and the commands they send.
#include <gtest/gtest.h>

#include "Cards/Ombel/CardReader.h"
#include "Cards/UlvoDESv1/CardReader.h"
#include "Cards/UlvoDESv2/CardReader.h"
#include "CardReaderFactory.h"
#include "Common/NFCReader.h"
#include "String.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;
using Type = sim::desfire::FileType;
constexpr uint32_t V2App = 0xA9C002;
constexpr uint32_t V1App = 0x000003;
constexpr uint32_t OmbelApp = 0xF0EEF0;

// A blank card is already in the field when a test begins. Tests either create a layout on it or
// call load() to fill that same card, then check both what the readers return and what the
// simulated card stores and receives.
class Layouts : public testing::Test {
protected:
    void SetUp() override
    {
        // The card has to be in the field before searchTag, which would otherwise find no tag.
        driver->enter(card);
        ASSERT_TRUE(reader->open("sim", 115200));
        ASSERT_TRUE(reader->enableRF());
        tag = reader->searchTag(0);
        ASSERT_TRUE(tag);
    }

    // The image goes into the card that the tag already refers to, so no new search is needed. A
    // failed ASSERT here leaves only this helper and not the test.
    void load(const std::string& image) { ASSERT_EQ(card->loadImage(sim::imagePath(image)), ""); }

    // Each call makes a reader of its own, so reading through a new one shows what the card holds
    // and not what an earlier reader remembers. The null argument means there is no SAM.
    std::shared_ptr<UlvoDESv2::CardReader> v2() { return UlvoDESv2::CardReader::make(tag, nullptr, V2App); }
    std::shared_ptr<UlvoDESv1::CardReader> v1() { return UlvoDESv1::CardReader::make(tag, nullptr); }
    std::shared_ptr<Ombel::CardReader> ombel() { return std::make_shared<Ombel::CardReader>(tag, RFID::CardReaderFactory::SAMList{}); }

    // The data another card loaded from the image reads as, in a reader of
    // its own, through the same layout.
    template <typename Make>
    static VariantMap imageData(const std::string& image, Make make)
    {
        // The checks in this function are EXPECT because ASSERT needs a function that returns
        // void. It therefore guards against a null tag or read itself and falls back to an empty
        // map, which fails the caller's comparison without a crash.
        auto other = std::make_shared<sim::DESFireCard>();
        EXPECT_EQ(other->loadImage(sim::imagePath(image)), "");
        auto otherDriver = std::make_shared<sim::SimDriver>(0);
        // The reader takes a factory function, not a driver. The lambda hands out the one driver
        // that the card is entered into below.
        NFC::Reader otherReader([d = otherDriver] { return std::shared_ptr<NFC::Driver>(d); });
        otherDriver->enter(other);
        EXPECT_TRUE(otherReader.open("sim", 115200) && otherReader.enableRF());
        const auto otherTag = otherReader.searchTag(0);
        EXPECT_TRUE(otherTag);
        const auto read = otherTag ? make(otherTag)->read(0, 0) : nullptr;
        EXPECT_TRUE(read);
        return read ? read->data() : VariantMap();
    }

    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> codes;
        // 0xAF only continues a command or reply that spans several frames, so skipping it makes
        // each command count once however long its data is.
        for (const auto& frame : card->received())
            if (frame.at(0) != 0xAF)
                codes.push_back(frame.at(0));
        return codes;
    }

    size_t count(uint8_t code) const
    {
        // commands() builds a new vector on each call, so begin and end must come from this one
        // copy.
        const auto sent = commands();
        return static_cast<size_t>(std::count(sent.begin(), sent.end(), code));
    }

    // The reference follows later writes to the card, so take a copy to keep an earlier state. The
    // file must exist, as the pointer is not checked.
    const Bytes& fileData(uint32_t app, uint8_t file) const { return card->file(app, file)->data; }

    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(0);
    // Members are initialised in the order of declaration, so driver has to stay above reader,
    // whose initialiser captures it.
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });
    std::shared_ptr<NFC::Tag> tag;
};

// --- UlvoDESv2 ---------------------------------------------------------------

TEST_F(Layouts, V2CreateLaysOutTenFilesAndReadsLikeTheImage)
{
    auto r = v2();
    const auto created = r->create();
    ASSERT_TRUE(created) << r->error().what();
    // The index is the file number. For value files only the value is compared, and for cyclic
    // files the record size and count are checked against 48 and 10 in the loop.
    const struct {
        Type type;
        size_t size;
        int32_t value;
    } files[] = {
        {Type::Backup, 10, 0}, {Type::Standard, 16, 0}, {Type::Backup, 13, 0}, {Type::Backup, 13, 0},
        {Type::Backup, 13, 0}, {Type::Value, 0, 65535}, {Type::Value, 0, 0},   {Type::Value, 0, 0},
        {Type::Cyclic, 48, 0}, {Type::Cyclic, 48, 0},
    };
    for (uint8_t n = 0; n < 10; ++n) {
        const auto* file = card->file(V2App, n);
        ASSERT_NE(file, nullptr) << int(n);
        EXPECT_EQ(file->type, files[n].type) << int(n);
        if (files[n].type == Type::Value)
            EXPECT_EQ(file->value, files[n].value) << int(n);
        else if (files[n].type == Type::Cyclic)
            EXPECT_EQ(std::make_pair(file->recordSize, file->maxRecords), std::make_pair(48u, 10u));
        else
            EXPECT_EQ(file->data.size(), files[n].size) << int(n);
    }
    // There is no file after number 9, so the layout has exactly the ten files of the table.
    EXPECT_EQ(card->file(V2App, 10), nullptr);
    EXPECT_EQ(created->data()["state/status"].toUInt(), 1u);
    EXPECT_EQ(created->data()["transactionCounter"].toUInt(), 65535u);
    // File 6 exists with value 0, but the balance is left out of the data until the card type says
    // that the card has an e-purse.
    EXPECT_FALSE(created->data().exists("balance"));
    // The image was encoded apart from this code, so equal data means that create and the image
    // agree on the layout and the starting values.
    EXPECT_EQ(created->data(), imageData("ulvodesv2-new.img", [](auto t) { return UlvoDESv2::CardReader::make(t, nullptr, V2App); }));

    // A write, then the card read again.
    VariantMap data = created->data();
    // These flags decide which groups of values a later read returns, so they are set together
    // with the values they announce.
    data["state/cardType/hasEPurse"] = true;
    data["state/cardType/hasStoredJourneys"] = true;
    data["state/passengerType"] = 4u;
    for (const char* key : {"productId", "status", "journeys"})
        data[std::string("storedJourneys/") + key] = 3u;
    data["storedJourneys/issueTimestamp"] = "2026-12-01T08:00:00Z";
    data["storedJourneys/activationTimestamp"] = "2026-12-02T08:00:00Z";
    data["balance"] = 120u;
    ASSERT_TRUE(r->write(data)) << r->error().what();
    // A new reader has to fetch everything from the card, so an error in how the write encoded a
    // field cannot hide behind values still in memory.
    const auto again = v2()->read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data()["balance"].toUInt(), 120u);
    // The two journey values are kept apart: storing 3 in storedJourneys/journeys leaves
    // remainingJourneys at 0.
    EXPECT_EQ(again->data()["remainingJourneys"].toUInt(), 0u);
    EXPECT_EQ(again->data()["storedJourneys/journeys"].toUInt(), 3u);
    EXPECT_EQ(again->data()["storedJourneys/activationTimestamp"].toString(), "2026-12-02T08:00:00Z");
    EXPECT_EQ(again->data()["state/passengerType"].toUInt(), 4u);
    EXPECT_EQ(fileData(V2App, 0).at(8), 0x09);  // hasEPurse | hasStoredJourneys
}

TEST_F(Layouts, V2PeriodPassFlagsDecideWhatIsRead)
{
    // The size is the highest announced pass index plus one, not the number of passes. With flags
    // 0x04 only pass 1 is there, so the size is 2 and index 0 has no entry.
    const struct {
        uint8_t flags;
        int size;  // "periodPass/_size", 0: absent
        bool pass0, pass1;
    } cases[] = {{0x00, 0, false, false}, {0x02, 1, true, false}, {0x04, 2, false, true}, {0x06, 2, true, true}};
    // The image is loaded once and each case writes over the state left by the previous one, so
    // the flags are tested being cleared as well as set.
    load("ulvodesv2-new.img");
    for (const auto& c : cases) {
        auto r = v2();
        auto read = r->read(0, 0);
        ASSERT_TRUE(read);
        VariantMap data = read->data();
        data["state/cardType/hasPeriodPass0"] = (c.flags & 2) != 0;
        data["state/cardType/hasPeriodPass1"] = (c.flags & 4) != 0;
        // Announcing a pass does not require its fields: in the second case the data has no
        // periodPass/0 values and the write is still accepted.
        ASSERT_TRUE(r->write(data)) << r->error().what();
        // Only the commands of the new reader's read should be counted below, not those of the
        // read and write that prepared the card.
        card->clearReceived();
        const auto back = v2()->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->data().exists("periodPass/_size") ? back->data()["periodPass/_size"].toInt() : 0, c.size)
            << int(c.flags);
        EXPECT_EQ(back->data().exists("periodPass/0/days"), c.pass0) << int(c.flags);
        EXPECT_EQ(back->data().exists("periodPass/1/days"), c.pass1) << int(c.flags);
        // The state and information files are read every time, and each flag that is set adds one
        // more, so flags 0x06 give four reads.
        EXPECT_EQ(count(0xBD), 2u + c.pass0 + c.pass1) << int(c.flags);  // only the files the state announces
        EXPECT_FALSE(back->data().exists("balance"));
    }
}

TEST_F(Layouts, V2InfoChangeThenCounterDebitReauthenticatesAndLogsAreAppended)
{
    load("ulvodesv2-new.img");
    auto r = v2();
    auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    VariantMap data = read->data();
    data["info/passengerId"] = 77u;
    // A new card starts at 65535, so this is a debit of 1 on the counter's value file, the single
    // 0xDC counted below.
    data["transactionCounter"] = 65534u;
    VariantMap entry;
    entry["transactionCounter"] = 65534u;
    entry["routeId"] = 12u;
    // A log is a list under numbered keys. Together with a _size of 1 this asks the write to
    // append one record.
    data.set("usageLog/0", Variant(entry));
    data["usageLog/_size"] = 1u;
    card->clearReceived();
    ASSERT_TRUE(r->write(data)) << r->error().what();
    // Write under key 1 is already held; the information file asks again, and
    // so does the counter's debit after it. Before that, the read of the
    // log's newest record (the mark a retry finds this write's records by)
    // finds the log empty, which ends the authentication it had.
    EXPECT_EQ(count(0x1A), 3u);
    EXPECT_EQ(count(0xDC), 1u);
    EXPECT_EQ(count(0x3B), 1u);
    // The same data again: the entry is appended once more, nothing else sent.
    card->clearReceived();
    // The information and the counter now match the card and are skipped. Log entries are not
    // compared in that way, so data that still carries one appends it again on each write.
    ASSERT_TRUE(r->write(data)) << r->error().what();
    EXPECT_EQ(count(0x3B), 1u);
    EXPECT_EQ(count(0x3D) + count(0xDC) + count(0x0C), 0u);
    // The two arguments limit how many log records are read. Five are allowed and two exist, so
    // the size is 2.
    const auto back = v2()->read(5, 5);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["transactionCounter"].toUInt(), 65534u);
    EXPECT_EQ(back->data()["info/passengerId"].toUInt(), 77u);
    EXPECT_EQ(back->data()["usageLog/_size"].toUInt(), 2u);
    EXPECT_EQ(back->data()["usageLog/1/routeId"].toUInt(), 12u);
    EXPECT_EQ(back->data()["topupLog/_size"].toUInt(), 0u);
    // A record always fills its 48 bytes, even when the entry sets only two fields.
    EXPECT_EQ(card->file(V2App, 8)->records.back().size(), 48u);
}

TEST_F(Layouts, V2ReadAsksOnlyForWhatTheCardHolds)
{
    load("ulvodesv2-new.img");
    {
        // This reader ends with the block, so the one measured below starts without any
        // authentication or file settings already in hand.
        auto r = v2();
        auto read = r->read(0, 0);
        ASSERT_TRUE(read);
        VariantMap data = read->data();
        data["state/cardType/hasEPurse"] = true;
        ASSERT_TRUE(r->write(data)) << r->error().what();
        // A map holding nothing but a log is accepted. The counter here is a field of the record
        // and leaves the card's own counter alone.
        for (unsigned i = 0; i < 3; ++i) {
            VariantMap entry;
            entry["transactionCounter"] = i;
            VariantMap log;
            log.set("usageLog/0", Variant(entry));
            log["usageLog/_size"] = 1u;
            ASSERT_TRUE(r->write(log)) << r->error().what();
        }
    }
    auto r = v2();
    card->clearReceived();
    const auto read = r->read(5, 5);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data()["usageLog/_size"].toUInt(), 3u);
    // The newest record comes first, so index 0 is the entry written last, with i = 2.
    EXPECT_EQ(read->data()["usageLog/0/transactionCounter"].toUInt(), 2u);
    // The top-up log is empty, and a log without records leaves no size key at all.
    EXPECT_FALSE(read->data().exists("topupLog/_size"));
    // Selection, both logs' settings, one authentication, state and
    // information, counter and balance, three records.
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x5A, 0xF5, 0xF5, 0x1A, 0xBD, 0xBD, 0x6C, 0x6C, 0xBB, 0xBB, 0xBB}));
}

// --- UlvoDESv1 ---------------------------------------------------------------

TEST_F(Layouts, V1CreateLaysOutFourFilesAndReadsLikeTheImage)
{
    auto r = v1();
    const auto created = r->create();
    ASSERT_TRUE(created) << r->error().what();
    EXPECT_EQ(card->file(V1App, 0)->type, Type::Value);
    EXPECT_EQ(fileData(V1App, 1).size(), 55u);
    // A header of 6 bytes and 115 entries of 16 bytes: 6 + 115 * 16 = 1846.
    EXPECT_EQ(fileData(V1App, 2).size(), 1846u);
    // The header is three 16-bit numbers, high byte first: the capacity 115, the number of entries
    // and the next slot to fill.
    EXPECT_EQ(Bytes(fileData(V1App, 2).begin(), fileData(V1App, 2).begin() + 6), (Bytes{0, 115, 0, 0, 0, 0}));
    EXPECT_EQ(fileData(V1App, 3).size(), 35u);
    EXPECT_EQ(card->file(V1App, 4), nullptr);
    const VariantMap& data = created->data();
    EXPECT_EQ(data["balance"].toUInt(), 0u);
    EXPECT_EQ(data["cardInfo/passengerName"].toString(), "");
    EXPECT_FALSE(data["blockInfo/blocked"].toBool());
    EXPECT_EQ(data["logInfo/capacity"].toInt(), 115);
    // With no entry in the log there is no newest one, so the lastLog keys are left out and not
    // given as zeros.
    EXPECT_FALSE(data.exists("lastLog/amount"));
    EXPECT_EQ(data, imageData("ulvodesv1-new.img", [](auto t) { return UlvoDESv1::CardReader::make(t, nullptr); }));
    // The result is the layout's own Card type behind the general pointer, so callers can cast it
    // to reach the typed accessors.
    EXPECT_TRUE(std::dynamic_pointer_cast<UlvoDESv1::Card>(created));
}

TEST_F(Layouts, V1WritesNameDatesAndLogEntriesAndReadsThemBack)
{
    load("ulvodesv1-new.img");
    auto r = v1();
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    UlvoDESv1::Card changed(*read);
    // The name field holds 30 characters, so the last five of these 35 are dropped without an
    // error.
    changed.setPassengerName(std::string(35, 'N'));
    changed.setExpiryDate(Date(2027, 6, 30));
    changed.setBlockDate(Date(2026, 12, 14));
    changed.setBalance(500);
    UlvoDESv1::LogEntry entry;
    entry.setAmount(-450);
    // The terminal field holds five characters, so this is stored as TERM0.
    entry.setTerminalID("TERM01");
    entry.setTimestamp(DateTime(Date(2026, 12, 14), Time(9, 8, 7)));
    changed.setLastLogEntry(entry);
    ASSERT_TRUE(r->write(changed.data())) << r->error().what();

    const Bytes passenger = fileData(V1App, 1);
    EXPECT_EQ(std::string(passenger.begin() + 1, passenger.begin() + 31), std::string(30, 'N'));
    // Dates in this layout are day, month and a year with its high byte first: 2027 is 0x07EB.
    EXPECT_EQ(Bytes(passenger.begin() + 51, passenger.end()), (Bytes{30, 6, 0x07, 0xEB}));
    // The fifth byte is the blocked flag. It stays 0, so setting a block date does not block the
    // card.
    EXPECT_EQ(Bytes(fileData(V1App, 3).begin(), fileData(V1App, 3).begin() + 5), (Bytes{14, 12, 0x07, 0xEA, 0}));
    const Bytes ring = fileData(V1App, 2);
    // The header now gives one entry and next slot 1. The entry in slot 0 follows: five bytes of
    // terminal, four of date, three of time and a signed amount with its high byte first, where
    // -450 is 0xFFFFFE3E.
    EXPECT_EQ(Bytes(ring.begin(), ring.begin() + 22),
              (Bytes{0, 115, 0, 1, 0, 1, 'T', 'E', 'R', 'M', '0', 14, 12, 0x07, 0xEA, 9, 8, 7, 0xFF, 0xFF, 0xFE, 0x3E}));
    EXPECT_EQ(card->file(V1App, 0)->value, 500);

    const auto back = v1()->read(3, 3);  // the counts change nothing
    ASSERT_TRUE(back);
    const UlvoDESv1::Card view(*back);
    EXPECT_EQ(view.passengerName(), std::string(30, 'N'));
    EXPECT_EQ(back->data()["cardInfo/expiryDate"].toString(), "2027-06-30");
    EXPECT_EQ(view.blockDate().toString("%Y-%m-%d"), "2026-12-14");
    EXPECT_EQ(view.logSize(), 1);
    EXPECT_EQ(back->data()["logInfo/next"].toInt(), 1);
    EXPECT_EQ(back->data()["lastLog/amount"].toInt(), -450);
    EXPECT_EQ(back->data()["lastLog/terminalID"].toString(), "TERM0");
    // The log gives its timestamp as plain digits, unlike the dashed form of the expiry date
    // above.
    EXPECT_EQ(back->data()["lastLog/timestamp"].toString(), "20261214090807");
    EXPECT_EQ(view.balance(), 500u);
}

TEST_F(Layouts, V1UnchangedDataSendsOnlyTheCommit)
{
    load("ulvodesv1-fullring.img");
    auto r = v1();
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    card->clearReceived();
    // The data read back includes the newest log entry. Because it equals the one on the card it
    // is not appended again, unlike the log entries of UlvoDESv2.
    ASSERT_TRUE(r->write(read->data())) << r->error().what();
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0xC7}));
}

TEST_F(Layouts, V1FullRingWrapsAndTheNewestIsTheSlotBeforeNext)
{
    load("ulvodesv1-fullring.img");
    auto r = v1();
    card->clearReceived();
    auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    // Header and entry: both ranges of the log file reach the card.
    EXPECT_EQ(count(0xBD), 4u);
    // The ring is full and the next slot is 0, so the newest entry is the one before it counting
    // round, slot 114.
    EXPECT_EQ(read->data()["logInfo/next"].toInt(), 0);
    EXPECT_EQ(read->data()["lastLog/terminalID"].toString(), "T114");
    EXPECT_EQ(read->data()["lastLog/amount"].toInt(), 1140);
    EXPECT_EQ(read->data()["lastLog/timestamp"].toString(), "20261214100154");
    for (int n = 0; n < 2; ++n) {
        // This card is a typed view of the data and hides the fixture's simulated card inside the
        // loop.
        UlvoDESv1::Card card(*read);
        UlvoDESv1::LogEntry entry;
        entry.setAmount(n + 1);
        card.setLastLogEntry(entry);
        // The result replaces read so that the next round starts from the advanced log header.
        // Amounts 1 and 2 go into slots 0 and 1 over the oldest entries.
        read = r->write(card.data());
        ASSERT_TRUE(read) << r->error().what();
    }
    // The size stays at the capacity once the ring is full; only the next slot moves, here from 0
    // to 2.
    EXPECT_EQ(read->data()["logInfo/size"].toInt(), 115);
    EXPECT_EQ(read->data()["logInfo/next"].toInt(), 2);
    const auto back = v1()->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["lastLog/amount"].toInt(), 2);  // slot 1
    // The last byte of an entry is the low byte of its amount, at 6 + 16 * slot + 15, which is 37
    // for slot 1.
    EXPECT_EQ(fileData(V1App, 2).at(6 + 16 + 15), 2);
    EXPECT_EQ(fileData(V1App, 2).at(6 + 16 * 2 + 15), 20);  // slot 2 untouched
}

TEST_F(Layouts, V1ZeroCapacityAndMissingKeysAreRefusedBeforeAnyWrite)
{
    load("ulvodesv1-nolog.img");
    auto r = v1();
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->data().exists("lastLog/amount"));
    {
        UlvoDESv1::Card changed(*read);
        // Even an entry with default values counts as a request to log, and a ring of capacity 0
        // has no slot for it.
        changed.setLastLogEntry(UlvoDESv1::LogEntry());
        // On its own this would be a valid debit from 100 to 50. It shows that the log is checked
        // before the balance is touched.
        changed.setBalance(50);
        card->clearReceived();
        EXPECT_EQ(r->write(changed.data()), nullptr);
        EXPECT_EQ(r->error().code(), 202);
        // rfind from position 0 can match only at the start, so this checks that the text begins
        // with the step's name.
        EXPECT_EQ(r->error().what().rfind("writeLogEntry: ", 0), 0u) << r->error().what();
        EXPECT_NE(r->error().what().find("capacity is 0"), std::string::npos);
        EXPECT_EQ(count(0x3D) + count(0xDC), 0u);
    }
    {
        VariantMap data = read->data();
        // This change alone would be accepted. It must not reach the card either when the block
        // information in the same data cannot be encoded.
        data["cardInfo/passengerName"] = "Someone Else";
        VariantMap lacking;
        for (const auto& key : data.keys())
            if (key != "blockInfo/date")
                lacking[key] = data[key];
        // Changing the flag makes the block file due for writing, and encoding it needs the date
        // that was left out above.
        lacking["blockInfo/blocked"] = true;
        card->clearReceived();
        EXPECT_EQ(r->write(lacking), nullptr);
        EXPECT_EQ(r->error().what(), "writeBlockInfo: Key not found: blockInfo/date");
        EXPECT_EQ(count(0x3D) + count(0xDC) + count(0x0C), 0u);
    }
    // The card itself still holds the loaded name and the balance of 100, so neither refused write
    // left a part behind.
    EXPECT_EQ(fileData(V1App, 1), Bytes(55, 0));
    EXPECT_EQ(card->file(V1App, 0)->value, 100);
}

TEST(UlvoDESv1Records, LogEntryAndCardAccessors)
{
    UlvoDESv1::LogEntry entry;
    EXPECT_EQ(entry.amount(), 0);
    EXPECT_EQ(entry.terminalID(), "");
    // An entry without a timestamp stands at the start of 1970.
    EXPECT_EQ(entry.toMap()["timestamp"].toString(), "19700101000000");
    entry.setAmount(-1);
    entry.setTerminalID("AB");
    entry.setTimestamp(DateTime(Date(2026, 2, 3), Time(4, 5, 6)));
    const Bytes bytes = entry.toVector();
    // A short terminal ID is filled with zeros to five bytes, and -1 is four FF bytes.
    EXPECT_EQ(bytes, (Bytes{'A', 'B', 0, 0, 0, 3, 2, 0x07, 0xEA, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFF}));
    UlvoDESv1::LogEntry copy;
    copy.fromVector(bytes);
    EXPECT_EQ(copy.amount(), -1);
    // Reading the entry back keeps the filler, so the ID has length 5 and would not equal plain
    // "AB".
    EXPECT_EQ(copy.terminalID(), std::string("AB\0\0\0", 5));
    EXPECT_EQ(copy.toMap()["timestamp"].toString(), "20260203040506");

    UlvoDESv1::Card card(0, "04", "UlvoDESv1");
    // A card built without data has no balance key, and the accessor throws instead of returning
    // 0.
    EXPECT_THROW(card.balance(), std::out_of_range);
    card.setBlocked(true);
    card.setStudentSN("S1");
    // data() gives access to the card's own map, so a value set by key is what the typed accessor
    // then returns.
    card.data()["logInfo/capacity"] = 115;
    EXPECT_TRUE(card.blocked());
    EXPECT_EQ(card.studentSN(), "S1");
    EXPECT_EQ(card.logCapacity(), 115);
    EXPECT_EQ(card.clone()->data(), card.data());
}

// --- Ombel -------------------------------------------------------------------

TEST_F(Layouts, OmbelCreateLeavesThreeZeroProfiles)
{
    auto r = ombel();
    const auto created = r->create();
    ASSERT_TRUE(created) << r->error().what();
    EXPECT_EQ(fileData(OmbelApp, 0), Bytes(16, 0));
    EXPECT_EQ(fileData(OmbelApp, 1), Bytes(16, 0));
    EXPECT_EQ(fileData(OmbelApp, 2), Bytes(283, 0));
    // Creating the three profiles sends no commit, while the write tests for this layout end in
    // one.
    EXPECT_EQ(count(0xC7), 0u);
    const VariantMap& data = created->data();
    EXPECT_EQ(data.keys().size(), 20u);
    // Two hex digits for each byte: 32 for the 16 bytes of profile 1 and 566 for the 283 of
    // profile 3.
    EXPECT_EQ(data["profile1/rawdata"].toString(), std::string(32, '0'));
    EXPECT_EQ(data["profile3/rawdata"].toString(), std::string(566, '0'));
    EXPECT_EQ(data["profile3/firstName"].toString(), "");
    EXPECT_FALSE(data["profile3/erasmus"].toBool());
    EXPECT_EQ(data, imageData("ombel-new.img", [](auto t) { return std::make_shared<Ombel::CardReader>(t, RFID::CardReaderFactory::SAMList{}); }));

    VariantMap changed = data;
    // 513 is 0x0201 and the low byte is stored first, so 01 and 02 appear at offsets 2 and 3
    // below.
    changed["profile2/department"] = 513u;
    changed["profile1/rawdata"] = "FF";  // never written
    card->clearReceived();
    ASSERT_TRUE(r->write(changed)) << r->error().what();
    // Only the profile with the changed field is written, so a single 0x3D goes out and profile 1
    // keeps its zeros.
    EXPECT_EQ(count(0x3D), 1u);
    EXPECT_EQ(fileData(OmbelApp, 1).at(2), 0x01);
    EXPECT_EQ(fileData(OmbelApp, 1).at(3), 0x02);
    EXPECT_EQ(fileData(OmbelApp, 0), Bytes(16, 0));
}

TEST_F(Layouts, OmbelWriteWithoutAFieldNamesIt)
{
    load("ombel-new.img");
    auto r = ombel();
    const auto read = r->read(5, 5);
    ASSERT_TRUE(read);
    VariantMap lacking;
    for (const auto& key : read->data().keys())
        if (key != "profile3/erasmus")
            lacking[key] = read->data()[key];
    // A profile is encoded as a whole, so changing one of its fields makes all its others
    // necessary. The erasmus flag was left out of the copy above, and the error names that key.
    lacking["profile3/lastName"] = "Other";
    EXPECT_EQ(r->write(lacking), nullptr);
    EXPECT_EQ(r->error().what(), "writeStudentProfile3: Key not found: profile3/erasmus");
}

TEST_F(Layouts, FactoryMakesEachLayoutByName)
{
    // The empty list means no SAM. Each reader must report the same name it was requested by.
    for (const char* name : {"UlvoDESv1", "UlvoDESv2", "Ombel"}) {
        const auto made = RFID::CardReaderFactory::createFromTemplateName(name, tag, {}, 0);
        ASSERT_TRUE(made) << name;
        EXPECT_EQ(made->name(), name);
    }
}

} // namespace
