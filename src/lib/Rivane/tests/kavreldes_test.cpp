// The KavrelDES layout and its DESFire EV2 base on a simulated EV2 card:
// personalisation of a blank card without a SAM, reads and writes of a
// personalised card through the simulated MIFARE SAM AV2 (EV2First with
// diversified keys, top-up MACs), and the commands the base sends.
#include <gtest/gtest.h>

#include "Cards/KavrelDES/CardReader.h"
#include "CardReaderFactory.h"
#include "RFIDSAM.h"
#include "String.h"
#include "sam_fixture.h"
#include "LogCapture.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t App = 0x000005;

class KavrelDESTest : public testing::Test {
protected:
    // The card from `image` in the field; with `withSam`, the KavrelDES SAM unlocked.
    void start(const std::string& image, bool withSam)
    {
        ASSERT_EQ(card->loadImage(sim::imagePath(image)), "");
        bench.driver->enter(card);
        if (withSam) {
            bench.sam = std::make_shared<sim::MifareSamAV2>();
            ASSERT_EQ(bench.sam->loadImage(sim::imagePath("sam-kavreldes.sam")), "");
            bench.driver->insert(0, bench.sam);
            sam = std::make_shared<RFID::SAM>(bench.reader->turnOnSam(0));
            ASSERT_FALSE(sam->unlock(0, std::make_shared<RFID::Key>(2, 0, samtest::UnlockKeyHex)));
        }
        ASSERT_TRUE(bench.reader->enableRF());
        tag = bench.reader->searchTag(0);
        ASSERT_TRUE(tag);
        reader = KavrelDES::CardReader::make(tag, sam ? sam->nfcSam() : nullptr);
    }

    // The frames the card received as native commands (ISO 7816 wrapping
    // taken off), continuation frames left out.
    std::vector<Bytes> frames() const
    {
        std::vector<Bytes> native;
        for (const auto& frame : card->received()) {
            Bytes f = frame;
            if (f.size() >= 5 && f[0] == 0x90) {
                f = Bytes{frame[1]};
                if (frame.size() > 6)
                    f.insert(f.end(), frame.begin() + 5, frame.end() - 1);
            }
            if (f.at(0) != 0xAF)
                native.push_back(f);
        }
        return native;
    }

    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> codes;
        for (const auto& frame : frames())
            codes.push_back(frame.at(0));
        return codes;
    }

    size_t count(uint8_t code) const
    {
        const auto sent = commands();
        return static_cast<size_t>(std::count(sent.begin(), sent.end(), code));
    }

    // Write commands (0x3D) as (file, offset, length).
    std::vector<std::tuple<int, int, int>> dataWrites() const
    {
        std::vector<std::tuple<int, int, int>> writes;
        for (const auto& f : frames())
            if (f.size() >= 8 && f[0] == 0x3D)
                writes.emplace_back(f[1], f[2] | f[3] << 8 | f[4] << 16, f[5] | f[6] << 8 | f[7] << 16);
        return writes;
    }

    const Bytes& fileData(uint8_t file) const { return card->file(App, file)->data; }

    // Two usage and two top-up entries added to data read from the card.
    static void addTwoOfEachLog(VariantMap& data)
    {
        data["usageLog/_size"] = 2u;
        data["usageLog/0/amountDebited"] = 300u;
        data["usageLog/1/amountDebited"] = 400u;
        data["topupLog/_size"] = 2u;
        data["topupLog/0/amountCredited"] = 1000u;
        data["topupLog/1/amountCredited"] = 3000u;
    }

    samtest::Bench bench;
    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>(sim::DESFireCard::Generation::EV2);
    std::shared_ptr<RFID::SAM> sam;
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<KavrelDES::CardReader> reader;
};

TEST_F(KavrelDESTest, CreateWithoutSamPersonalisesABlankCard)
{
    start("kavreldes-blank.img", false);
    const auto created = reader->create();
    ASSERT_TRUE(created) << reader->error().what();
    ASSERT_TRUE(card->hasApplication(App));
    // Two selections, each ending the card's session and followed by an
    // EV2First, then the read's own key.
    EXPECT_EQ(count(0x71), 3u);
    const std::pair<int, unsigned> sizes[] = {{1, 64}, {2, 32}, {3, 64}, {6, 448}};
    for (const auto& [file, size] : sizes) {
        const auto* f = card->file(App, static_cast<uint8_t>(file));
        ASSERT_TRUE(f) << file;
        EXPECT_EQ(f->data, Bytes(size, 0));
        EXPECT_EQ(f->comm, 1) << file;  // MACed
        EXPECT_EQ(f->access, 0x0000) << file;
    }
    for (uint8_t file : {7, 8}) {
        const auto* f = card->file(App, file);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->recordSize, 64u);
        EXPECT_EQ(f->maxRecords, 5u);
        EXPECT_EQ(f->comm, 1);
    }
    const VariantMap& data = created->data();
    for (const char* key : {"info/cardType", "state/blockStatus", "counters/storedValue", "contract0/contractId",
                            "contract4/expirationDateTime"})
        EXPECT_TRUE(data.exists(key)) << key;
    EXPECT_FALSE(data.exists("usageLog"));
    EXPECT_FALSE(data.exists("topupLog"));
    EXPECT_EQ(data["info/cardElectronicId"].toString(), "00000000000000");

    // A card written without a SAM: top-up MACs are zeros and go unchecked.
    VariantMap write = data;
    write["usageLog/_size"] = 1u;
    write["usageLog/0/amountDebited"] = 75u;
    write["topupLog/_size"] = 1u;
    write["topupLog/0/amountCredited"] = 500u;
    ASSERT_TRUE(reader->write(write)) << reader->error().what();
    const auto back = reader->read(5, 5);
    ASSERT_TRUE(back) << reader->error().what();
    EXPECT_EQ(back->data()["usageLog/0/amountDebited"].toUInt(), 75u);
    EXPECT_EQ(back->data()["topupLog/0/amountCredited"].toUInt(), 500u);
    EXPECT_EQ(back->data()["topupLog/_size"].toUInt(), 1u);
    EXPECT_EQ(Bytes(card->file(App, 8)->records.at(0).begin() + 27, card->file(App, 8)->records.at(0).begin() + 31),
              Bytes(4, 0));
}

TEST_F(KavrelDESTest, CreateWithSamChangesNothing)
{
    start("kavreldes-personalised.img", true);
    const Bytes info = fileData(1);
    const auto created = reader->create();
    ASSERT_TRUE(created) << reader->error().what();
    EXPECT_EQ(fileData(1), info);
    EXPECT_EQ(count(0xFC), 0u);
    EXPECT_EQ(count(0x3D), 0u);
    EXPECT_EQ(created->data()["info/cardType"].toUInt(), 2u);
}

TEST_F(KavrelDESTest, ReadsThePersonalisedCardThroughTheSam)
{
    start("kavreldes-personalised.img", true);
    const auto read = reader->read(0, 0);
    ASSERT_TRUE(read) << reader->error().what();
    const VariantMap& d = read->data();
    EXPECT_EQ(d["info/cardElectronicId"].toString(), "0452637A8B2C80");
    EXPECT_EQ(d["info/cardIteration"].toUInt(), 1u);
    EXPECT_EQ(d["info/riderTypeExpirationTimestamp"].toUInt(), 1700000000u);
    EXPECT_EQ(d["info/preferredLanguage"].toUInt(), 0x0409u);
    EXPECT_EQ(d["info/refundableDeposit"].toUInt(), 500u);
    EXPECT_EQ(d["state/blockStatus"].toUInt(), 1u);
    EXPECT_EQ(d["state/blockTimestamp"].toUInt(), 1695000000u);
    EXPECT_EQ(d["counters/storedValue"].toUInt(), 1250u);
    EXPECT_EQ(d["counters/contractValue5"].toUInt(), 5u);
    EXPECT_EQ(d["counters/riderTypeExpirationTimestamp"].toUInt(), 1700000000u);
    EXPECT_EQ(d["contract3/contractId"].toUInt(), 1003u);
    EXPECT_EQ(d["contract3/instanceId"].toString(), "5040302013");  // stored byte-reversed
    EXPECT_EQ(d["contract3/contractCategory"].toUInt(), 3u);
    EXPECT_EQ(d["contract4/expirationDateTime"].toUInt(), 1790000000u);
    EXPECT_FALSE(d.exists("usageLog"));
    // Key 10 through SAM entry 60, proved once for the whole read.
    EXPECT_EQ(count(0x71), 1u);
    for (const auto& frame : frames())
        if (frame.at(0) == 0x71) {
            EXPECT_EQ(frame.at(1), 10);
        }
}

TEST_F(KavrelDESTest, LogsWrittenThroughTheSamReadBackNewestFirstWithCheckedMacs)
{
    start("kavreldes-personalised.img", true);
    auto read = reader->read(0, 0);
    ASSERT_TRUE(read) << reader->error().what();
    VariantMap data = read->data();
    addTwoOfEachLog(data);
    data["topupLog/0/merchantShorthNumber"] = 77u;
    card->clearReceived();
    ASSERT_TRUE(reader->write(data)) << reader->error().what();
    // A commit between the entries of each log and the final one.
    EXPECT_EQ(count(0xC7), 3u);
    EXPECT_EQ(count(0x3B), 4u);  // WriteRecord

    const auto back = reader->read(5, 5);
    ASSERT_TRUE(back) << reader->error().what();
    const VariantMap& d = back->data();
    // A cyclic file of at most 5 records keeps 4.
    EXPECT_EQ(d["usageLog/_size"].toUInt(), 4u);
    EXPECT_EQ(d["usageLog/0/amountDebited"].toUInt(), 400u);
    EXPECT_EQ(d["usageLog/1/amountDebited"].toUInt(), 300u);
    EXPECT_EQ(d["usageLog/2/amountDebited"].toUInt(), 250u);
    EXPECT_EQ(d["usageLog/3/amountDebited"].toUInt(), 150u);
    EXPECT_EQ(d["topupLog/_size"].toUInt(), 2u);
    EXPECT_EQ(d["topupLog/0/amountCredited"].toUInt(), 3000u);
    EXPECT_EQ(d["topupLog/1/amountCredited"].toUInt(), 1000u);
    EXPECT_EQ(d["topupLog/1/merchantShorthNumber"].toUInt(), 77u);

    // The MAC on the card is the CMAC of the 27 data bytes under entry 71's
    // key, cut to its first 4 bytes.
    const Bytes& record = card->file(App, 8)->records.back();
    const std::string input = String::toHex(Bytes(record.begin(), record.begin() + 27));
    const std::string cmac = samtest::run("printf '%s' " + input +
                                          " | xxd -r -p | openssl mac -cipher AES-128-CBC -macopt "
                                          "hexkey:00112233445566778899AABBCCDDEEFF CMAC");
    EXPECT_EQ(String::toHex(Bytes(record.begin() + 27, record.begin() + 31)), cmac.substr(0, 8));
}

// What a fresh read costs with no logs and with every log entry: card
// exchanges and bytes, and SAM APDUs by instruction (one EV2First, one MAC
// check per top-up record).
TEST_F(KavrelDESTest, ExchangeCountsPerRead)
{
    start("kavreldes-personalised.img", true);
    auto read = reader->read(0, 0);
    ASSERT_TRUE(read) << reader->error().what();
    VariantMap data = read->data();
    addTwoOfEachLog(data);
    ASSERT_TRUE(reader->write(data)) << reader->error().what();

    struct Cost {
        size_t exchanges, bytes;
        std::map<uint8_t, size_t> samApdus;
    };
    const auto freshRead = [&](unsigned usage, unsigned topup) {
        const auto fresh = KavrelDES::CardReader::make(tag, sam->nfcSam());
        bench.driver->resetCounters();
        const size_t samBefore = bench.sam->log().size();
        EXPECT_TRUE(fresh->read(usage, topup)) << fresh->error().what();
        Cost cost{bench.driver->counters().cardExchanges, bench.driver->counters().cardBytes, {}};
        for (size_t i = samBefore; i < bench.sam->log().size(); ++i)
            ++cost.samApdus[bench.sam->log()[i].at(1)];
        return cost;
    };
    // EV2First through the SAM: the offline key, one encipherment, two
    // decipherments and the two session-key CMACs.
    const std::map<uint8_t, size_t> ev2First{{0x01, 1}, {0x0E, 1}, {0x0D, 2}, {0x7C, 2}};
    const Cost none = freshRead(0, 0);
    EXPECT_EQ(none.exchanges, 16u);
    EXPECT_EQ(none.bytes, 817u);
    EXPECT_EQ(none.samApdus, ev2First);
    // Every entry: the usage log's missing fifth record ends the
    // authentication, so the top-up log proves the key again; each top-up
    // record's MAC is checked under its own offline key.
    const Cost all = freshRead(5, 5);
    EXPECT_EQ(all.exchanges, 32u);
    EXPECT_EQ(all.bytes, 1483u);
    EXPECT_EQ(all.samApdus, (std::map<uint8_t, size_t>{{0x01, 2 + 2}, {0x0E, 2}, {0x0D, 4}, {0x7C, 4}, {0x5C, 2}}));
}

TEST_F(KavrelDESTest, ATopUpWithABadMacEndsTheTopUpLogButNotTheRead)
{
    start("kavreldes-badmac.img", true);
    auto read = reader->read(0, 0);
    ASSERT_TRUE(read) << reader->error().what();
    VariantMap data = read->data();
    data["topupLog/_size"] = 1u;
    data["topupLog/0/amountCredited"] = 1000u;
    ASSERT_TRUE(reader->write(data)) << reader->error().what();
    const auto back = reader->read(0, 5);
    ASSERT_TRUE(back) << reader->error().what();
    EXPECT_EQ(back->data()["topupLog/0/amountCredited"].toUInt(), 1000u);
    EXPECT_FALSE(back->data().exists("topupLog/1"));
    EXPECT_FALSE(back->data().exists("topupLog/_size"));
    EXPECT_NE(reader->error().what().find("verifySignature"), std::string::npos);
}

TEST_F(KavrelDESTest, WritesOnlyWhatChanged)
{
    start("kavreldes-personalised.img", true);
    auto read = reader->read(0, 0);
    ASSERT_TRUE(read) << reader->error().what();
    VariantMap data = read->data();
    data["contract2/contractState"] = 9u;
    data["counters/storedValue"] = 1300u;
    data["state/blockStatus"] = 0u;
    card->clearReceived();
    testsupport::LogCapture capture;
    ASSERT_TRUE(reader->write(data)) << reader->error().what();
    const auto lines = capture.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Skipping file         : id=01, size=  64") != std::string::npos;
    }));
    // Info unchanged: no write; counters before state; one contract region.
    EXPECT_EQ(dataWrites(), (std::vector<std::tuple<int, int, int>>{{3, 0, 64}, {2, 0, 32}, {6, 46, 23}}));
    EXPECT_EQ(fileData(6).at(46 + 10), 9);
    EXPECT_EQ(fileData(3).at(16), 0x14);  // 1300 = 0x0514
    EXPECT_EQ(fileData(2).at(0), 0);

    // A text that is not a number is refused and changes nothing.
    data["counters/storedValue"] = "plenty";
    card->clearReceived();
    EXPECT_FALSE(reader->write(data));
    EXPECT_EQ(reader->error().what(),
              "writeCardCounters: Invalid value of counters/storedValue: not a whole number from 0 to 4294967295");
    EXPECT_EQ(fileData(3).at(16), 0x14);
    EXPECT_TRUE(dataWrites().empty());
}

TEST_F(KavrelDESTest, AnInfoSectionWithoutItsCardTypeFails)
{
    start("kavreldes-personalised.img", true);
    const auto read = reader->read(0, 0);
    ASSERT_TRUE(read);
    VariantMap data;
    for (const char* field : {"cardElectronicId", "cardIteration", "cardVersion", "riderTypeExpirationTimestamp"})
        data[std::string("info/") + field] = read->data()[std::string("info/") + field];
    data["info/cardVersion"] = 7u;
    EXPECT_EQ(reader->write(data), nullptr);
    EXPECT_EQ(reader->error().what(), "writeCardInfo: Key not found: info/cardType");
}

// --- the EV2 base -------------------------------------------------------------

TEST_F(KavrelDESTest, BaseSendsNothingTwice)
{
    start("kavreldes-personalised.img", true);
    EXPECT_TRUE(reader->selectApplication(App));
    EXPECT_TRUE(reader->selectApplication(App));
    EXPECT_TRUE(reader->authenticateEV2First("AppRwLimited"));
    EXPECT_TRUE(reader->authenticateEV2First("AppRwLimited"));
    EXPECT_EQ(count(0x5A), 1u);
    EXPECT_EQ(count(0x71), 1u);
    EXPECT_FALSE(reader->authenticateEV2First("NoSuchKey"));
    EXPECT_EQ(reader->error().what(), "authenticateEV2First: Invalid key requested for authentication");

    // A missing record: empty, and the next authentication is sent again.
    ASSERT_TRUE(reader->authenticateEV2First("AppRwLimited"));
    card->clearReceived();
    Bytes record{1, 2, 3};
    EXPECT_TRUE(reader->readRecord(7, 4, 64, record));
    EXPECT_TRUE(record.empty());
    EXPECT_TRUE(reader->authenticateEV2First("AppRwLimited"));
    EXPECT_EQ(count(0x71), 1u);

    // The unknown key above forgot the selection: selecting again ends the
    // card's session, so the same key is proved again.
    card->clearReceived();
    EXPECT_TRUE(reader->selectApplication(App));
    EXPECT_TRUE(reader->authenticateEV2First("AppRwLimited"));
    EXPECT_EQ(count(0x5A), 1u);
    EXPECT_EQ(count(0x71), 1u);
    EXPECT_TRUE(reader->readRecord(7, 0, 64, record)) << reader->error().what();

    // Nothing to commit: the application and the key hold, and the session
    // goes on (the next MACed answer checks).
    EXPECT_TRUE(reader->commitTransaction());
    card->clearReceived();
    EXPECT_TRUE(reader->selectApplication(App));
    EXPECT_TRUE(reader->authenticateEV2First("AppRwLimited"));
    EXPECT_EQ(count(0x5A), 0u);
    EXPECT_EQ(count(0x71), 0u);
    record.clear();
    EXPECT_TRUE(reader->readRecord(7, 0, 64, record)) << reader->error().what();
    EXPECT_EQ(record.size(), 64u);
}

TEST_F(KavrelDESTest, BaseCachesOnlyBytesKnownToBeOnTheCard)
{
    start("kavreldes-personalised.img", true);
    ASSERT_TRUE(reader->selectApplication(App) && reader->authenticateEV2First("AppRwLimited"));
    // A contract region written to a file never read is not the whole file.
    const Bytes contract(23, 0x5A);
    ASSERT_TRUE(reader->writeDataFile(6, 23, contract, 46));
    card->clearReceived();
    Bytes whole;
    ASSERT_TRUE(reader->readDataFile(6, 448, whole));
    EXPECT_EQ(count(0xBD), 1u);
    ASSERT_EQ(whole.size(), 448u);
    // Nothing committed yet: the card still answers with the committed bytes.
    EXPECT_EQ(whole.at(0), 0xE8);  // contract 0's id 1000 = 0x03E8

    // Read twice: once from the card; the same bytes again are skipped.
    card->clearReceived();
    Bytes again;
    ASSERT_TRUE(reader->readDataFile(6, 448, again));
    EXPECT_EQ(again, whole);
    EXPECT_TRUE(reader->writeDataFile(6, 23, Bytes(whole.begin(), whole.begin() + 23), 0));
    EXPECT_TRUE(reader->writeDataFile(6, 0, {}, 0));
    EXPECT_TRUE(card->received().empty());
}

TEST_F(KavrelDESTest, AFailedCommitForgetsWhatWasWritten)
{
    start("kavreldes-personalised.img", true);
    ASSERT_TRUE(reader->selectApplication(App) && reader->authenticateEV2First("AppRwLimited"));
    Bytes before;
    ASSERT_TRUE(reader->readDataFile(6, 23, before, 46));
    ASSERT_TRUE(reader->writeDataFile(6, 23, Bytes(23, 0x5A), 46));
    card->failNext(0xC7, 0xEE);
    EXPECT_FALSE(reader->commitTransaction());

    // The contract never reached the card: its bytes come from the card again.
    ASSERT_TRUE(reader->selectApplication(App) && reader->authenticateEV2First("AppRwLimited"));
    card->clearReceived();
    Bytes after;
    ASSERT_TRUE(reader->readDataFile(6, 23, after, 46));
    EXPECT_EQ(count(0xBD), 1u);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), fileData(6).begin() + 46));
}

// The card carries out each command of a write in turn and its answer is
// lost (every exchange, the SAM's included, is tried). A lost commit is
// answered 203 "may have reached the card", any other loss 202. The same
// reader then writes the same data again, and the card ends exactly as one
// write leaves it: each log record once, sections as written.
TEST_F(KavrelDESTest, ALostAnswerNeverAppendsALogRecordTwice)
{
    start("kavreldes-personalised.img", true);
    // The card in its first state in the field, and a reader for it.
    const auto fresh = [this] {
        card = std::make_shared<sim::DESFireCard>(sim::DESFireCard::Generation::EV2);
        EXPECT_EQ(card->loadImage(sim::imagePath("kavreldes-personalised.img")), "");
        bench.driver->enter(card);
        tag = bench.reader->searchTag(0);
        EXPECT_TRUE(tag);
        reader = KavrelDES::CardReader::make(tag, sam->nfcSam());
        const auto read = reader->read(0, 0);
        EXPECT_TRUE(read) << reader->error().what();
        VariantMap data = read ? read->data() : VariantMap{};
        addTwoOfEachLog(data);
        data["counters/storedValue"] = 1300u;
        card->clearReceived();
        return data;
    };
    const auto snapshot = [this] {
        std::vector<std::tuple<int, Bytes, int32_t, std::deque<Bytes>>> files;
        for (unsigned no = 0; no < 32; ++no)
            if (const auto* f = card->file(App, static_cast<uint8_t>(no)))
                files.emplace_back(no, f->data, f->value, f->records);
        return files;
    };
    const VariantMap target = fresh();
    const auto before = snapshot();
    ASSERT_TRUE(reader->write(target)) << reader->error().what();
    const auto once = snapshot();
    ASSERT_NE(once, before);

    size_t lostCommits = 0;
    bool through = false;
    for (size_t k = 1; !through && k < 400; ++k) {
        SCOPED_TRACE("answer lost at exchange " + std::to_string(k));
        ASSERT_TRUE(fresh() == target);
        bench.driver->loseAnswer(k);
        if (reader->write(target)) {
            through = true;  // the write took fewer exchanges
            break;
        }
        // The last command of the write, before the abort that follows a failure.
        std::vector<uint8_t> sent = commands();
        while (!sent.empty() && sent.back() == 0xA7)
            sent.pop_back();
        const bool commit = !sent.empty() && sent.back() == 0xC7;
        lostCommits += commit;
        const std::string what = reader->error().what();
        EXPECT_EQ(reader->error().code(),
                  commit ? RFID::Error::CardWriteOutcomeUnknown : RFID::Error::CardReadWriteError)
            << what;
        EXPECT_EQ(what.find("may have reached the card") != std::string::npos, commit) << what;

        ASSERT_TRUE(reader->write(target)) << reader->error().what();
        EXPECT_TRUE(snapshot() == once);
    }
    EXPECT_TRUE(through);
    EXPECT_EQ(lostCommits, 3u);
}

TEST_F(KavrelDESTest, ASamThatIsNotAMifareSamFailsTheAuthentication)
{
    start("kavreldes-personalised.img", false);
    const auto other = std::make_shared<NFC::SAM>(nullptr, Bytes{}, NFC::SAM::Unknown);
    reader = KavrelDES::CardReader::make(tag, other);
    card->clearReceived();
    EXPECT_FALSE(reader->read(0, 0));
    EXPECT_EQ(reader->error().what(), "authenticateEV2First: No active MIFARE SAM");
    EXPECT_EQ(count(0x71), 0u);
}

TEST_F(KavrelDESTest, IsTheFactoryTemplate)
{
    start("kavreldes-personalised.img", true);
    const auto made = RFID::CardReaderFactory::createFromTemplateName("KavrelDES", tag, {sam->nfcSam()}, 0);
    ASSERT_TRUE(made);
    const auto read = made->read(0, 0);
    ASSERT_TRUE(read) << made->error().what();
    EXPECT_EQ(read->data()["counters/transactionCounter"].toUInt(), 42u);
}

} // namespace
