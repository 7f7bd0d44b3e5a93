// Production UlvoDESv2, UlvoDESv1 and Ombel cards (keys only in the SAM)
// through the simulated MIFARE SAM AV2: which card keys each operation
// proves, and creation on a card that lacks the layout's application.
#include <gtest/gtest.h>

#include "Cards/Ombel/CardReader.h"
#include "Cards/UlvoDESv1/CardReader.h"
#include "Cards/UlvoDESv2/CardReader.h"
#include "CardReaderFactory.h"
#include "RFIDSAM.h"
#include "sam_fixture.h"

#include <deque>
#include <tuple>
#include <vector>

namespace {

// V2App is also passed to the UlvoDESv2 reader; the other two IDs serve here only to look up files
// on the simulated card.
constexpr uint32_t V2App = 0xA9C002;
constexpr uint32_t V1App = 0x000003;
constexpr uint32_t OmbelApp = 0xF0EEF0;

// Each test calls start() first, because sam and tag are null until then. The bench supplies the
// driver, the reader and the SAM, and the fixture adds the card and a log of the keys it was asked
// for.
class ProductionCards : public testing::Test {
protected:
    // The card from `image` in the field, the SAM from `samImage` unlocked.
    void start(const std::string& image, const std::string& samImage = "sam-production.sam")
    {
        // The bench is used as it comes for sam-production.sam. Any other image goes into a new
        // SAM, which must take slot 0 before turnOnSam(0) below opens it.
        if (samImage != "sam-production.sam") {
            bench.sam = std::make_shared<sim::MifareSamAV2>();
            ASSERT_EQ(bench.sam->loadImage(sim::imagePath(samImage)), "");
            bench.driver->insert(0, bench.sam);
        }
        if (!image.empty()) {
            // loadImage returns an error text, empty on success. A failed ASSERT in this helper
            // leaves only the helper, so the test body still runs on.
            ASSERT_EQ(card->loadImage(sim::imagePath(image)), "");
        }
        bench.driver->enter(card);
        sam = std::make_shared<RFID::SAM>(bench.reader->turnOnSam(0));
        // unlock yields something that tests true on failure, hence ASSERT_FALSE. It needs the SAM
        // turned on, and it comes before the readers are handed the SAM.
        ASSERT_FALSE(sam->unlock(0, std::make_shared<RFID::Key>(2, 0, samtest::UnlockKeyHex)));
        ASSERT_TRUE(bench.reader->enableRF());
        tag = bench.reader->searchTag(0);
        ASSERT_TRUE(tag);
    }

    // The card keys the card was asked to authenticate, in order.
    std::vector<int> authentications() const
    {
        std::vector<int> keys;
        // An authentication request is two bytes, the command 0x0A and the card key number. The
        // length check keeps out longer frames that happen to begin with the same byte.
        for (const auto& frame : card->received())
            if (frame.size() == 2 && frame[0] == 0x0A)
                keys.push_back(frame[1]);
        return keys;
    }

    // Declared first and so destroyed last, after the tag and the SAM handle that were obtained
    // through its reader.
    samtest::Bench bench;
    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<RFID::SAM> sam;
    std::shared_ptr<NFC::Tag> tag;
};

TEST_F(ProductionCards, V2CreditsUnderKeyTwoAndDebitsUnderTheReadKey)
{
    start("ulvodesv2-production.img");
    auto r = UlvoDESv2::CardReader::make(tag, sam->nfcSam(), V2App);
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read) << r->error().what();
    EXPECT_EQ(read->data()["balance"].toUInt(), 500u);
    EXPECT_EQ(read->data()["periodPass/_size"].toInt(), 2);
    EXPECT_EQ(read->data()["periodPass/1/days"].toUInt(), 30u);
    // One proof of key 1 covers everything this read fetches, the balance and the period passes
    // included.
    EXPECT_EQ(authentications(), (std::vector<int>{1}));
    VariantMap data = read->data();
    data["balance"] = 600u;
    // The card's log grows with each command, so it is emptied before each write to leave only
    // that write's authentications in the next check.
    card->clearReceived();
    // Going from 500 to 600 is a credit of 100, which key 1 does not allow, so a proof of key 2 is
    // added. That replaces key 1 as the held authentication, and the debit below therefore has to
    // prove key 1 again.
    ASSERT_TRUE(r->write(data)) << r->error().what();
    EXPECT_EQ(authentications(), (std::vector<int>{2}));  // the write's key 1 is held from the read
    EXPECT_EQ(card->file(V2App, 6)->value, 600);
    data["balance"] = 550u;
    card->clearReceived();
    ASSERT_TRUE(r->write(data)) << r->error().what();
    EXPECT_EQ(authentications(), (std::vector<int>{1}));  // the write starts under key 1, the debit follows it
    EXPECT_EQ(card->file(V2App, 6)->value, 550);
}

TEST_F(ProductionCards, V2CreateResetsTheFilesButKeepsTheCounter)
{
    start("ulvodesv2-production.img");
    auto r = UlvoDESv2::CardReader::make(tag, sam->nfcSam(), V2App);
    // The application already exists on this card, so create works on its files and does not lay
    // them out anew.
    const auto created = r->create();
    ASSERT_TRUE(created) << r->error().what();
    EXPECT_EQ(card->file(V2App, 6)->value, 0);
    // A blank card starts this counter at 65535. Here the card's own 65530 has to survive, while
    // the balance goes from 500 to 0.
    EXPECT_EQ(card->file(V2App, 5)->value, 65530);
    // The first byte is the status 1 that the returned data also shows, and the other nine bytes
    // are cleared.
    EXPECT_EQ(card->file(V2App, 0)->data, (sim::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(created->data()["state/status"].toUInt(), 1u);
}

TEST_F(ProductionCards, CreateWithASamNeedsTheApplication)
{
    // This card carries only the UlvoDESv1 application, so both other layouts fail at their first
    // step, the selection. With a SAM, create does not go on to make the application.
    start("ulvodesv1-production.img");
    auto v2 = UlvoDESv2::CardReader::make(tag, sam->nfcSam(), V2App);
    EXPECT_EQ(v2->create(), nullptr);
    // The text before the colon names the step that failed, and the rest is the card's answer in
    // words.
    EXPECT_EQ(v2->error().what(), "selectApplication: Requested Application ID not present on PICC");
    Ombel::CardReader ombel(tag, {sam->nfcSam()});
    EXPECT_EQ(ombel.create(), nullptr);
    EXPECT_EQ(ombel.error().what(), "selectApplication: Requested Application ID not present on PICC");
}

TEST_F(ProductionCards, V1CreditsUnderKeyTwoAndDebitsUnderTheReadKey)
{
    start("ulvodesv1-production.img");
    auto r = UlvoDESv1::CardReader::make(tag, sam->nfcSam());
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read) << r->error().what();
    // Card gives typed access to the same values that the generic map holds under string keys.
    UlvoDESv1::Card view(*read);
    EXPECT_EQ(view.balance(), 1000u);
    EXPECT_EQ(view.passengerName(), "Anna Example");
    EXPECT_EQ(view.expiryDate().toString("%Y-%m-%d"), "2027-12-31");
    EXPECT_EQ(read->data()["lastLog/terminalID"].toString(), "T0001");
    EXPECT_EQ(read->data()["lastLog/amount"].toInt(), 200);
    EXPECT_EQ(authentications(), (std::vector<int>{1}));

    // From 1000 to 700 is a debit of 300, and the log entry records it as -300.
    view.setBalance(700);
    UlvoDESv1::LogEntry entry;
    entry.setAmount(-300);
    view.setLastLogEntry(entry);
    card->clearReceived();
    const auto written = r->write(view.data());
    ASSERT_TRUE(written) << r->error().what();
    // Key 1 is still held from the read and covers both the log entry and the debit, so no key is
    // proved again.
    EXPECT_TRUE(authentications().empty());
    EXPECT_EQ(card->file(V1App, 0)->value, 700);

    view = UlvoDESv1::Card(*written);  // with the log header the entry moved on
    // From 700 to 900 is a credit of 200, which needs key 2 where the debit did not.
    view.setBalance(900);
    view.setPassengerName("Anna B. Example");
    card->clearReceived();
    ASSERT_TRUE(r->write(view.data())) << r->error().what();
    EXPECT_EQ(authentications(), (std::vector<int>{2}));  // passenger file and credit under one proof
    EXPECT_EQ(card->file(V1App, 0)->value, 900);
    // A new reader holds nothing from the earlier calls, so these values come from the card. The
    // newest entry is still -300, because the second write was given no new one.
    const auto back = UlvoDESv1::CardReader::make(tag, sam->nfcSam())->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["lastLog/amount"].toInt(), -300);
    EXPECT_EQ(back->data()["logInfo/size"].toInt(), 2);
    EXPECT_EQ(back->data()["cardInfo/passengerName"].toString(), "Anna B. Example");
}

TEST_F(ProductionCards, OmbelReadsWithThreeKeysAndWritesWithOne)
{
    start("ombel-production.img", "sam-ombel.sam");
    Ombel::CardReader r(tag, {sam->nfcSam()});
    const auto read = r.read(0, 0);
    ASSERT_TRUE(read) << r.error().what();
    const VariantMap& data = read->data();
    // A read proves three keys in turn. The write further down changes two files and still proves
    // key 4 alone.
    EXPECT_EQ(authentications(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(data.keys().size(), 20u);
    EXPECT_EQ(data["profile1/uniqueCode"].toString(), "OMB000123456");
    EXPECT_EQ(data["profile1/validPeriodFrom"].toString(), "2026-09-01");
    EXPECT_EQ(data["profile1/validPeriodTo"].toString(), "2027-08-31");
    // 258 is 0x0102, stored as 02 01. Reading the bytes in the wrong order would give 513, and 300
    // does not fit in one byte.
    EXPECT_EQ(data["profile2/department"].toUInt(), 258u);
    EXPECT_EQ(data["profile2/departmentAddressCity"].toUInt(), 300u);
    EXPECT_EQ(data["profile3/academicNumber"].toString(), "AC2026/0042");
    EXPECT_EQ(data["profile3/firstName"].toString(), "Μαρία");
    EXPECT_EQ(data["profile3/entryDate"].toString(), "2026-09-01");
    EXPECT_TRUE(data["profile3/erasmus"].toBool());
    // The raw data is the profile's bytes in hex, and 4F4D4230 is the "OMB0" that begins the
    // unique code.
    EXPECT_EQ(data["profile1/rawdata"].toString().substr(0, 8), "4F4D4230");
    // 283 bytes make 566 digits, so position 564 is the last byte. It holds 02, and any value but
    // zero reads as a true erasmus flag.
    EXPECT_EQ(data["profile3/rawdata"].toString().size(), 566u);
    EXPECT_EQ(data["profile3/rawdata"].toString().substr(564), "02");

    VariantMap changed = data;
    // One change in profile 2 and one in profile 3, so two files are written under the same
    // authentication.
    changed["profile2/studentAddressLine2"] = 9u;
    changed["profile3/lastNameLatin"] = "EXAMPLE-SMITH";
    card->clearReceived();
    ASSERT_TRUE(r.write(changed)) << r.error().what();
    EXPECT_EQ(authentications(), (std::vector<int>{4}));
    EXPECT_EQ(card->file(OmbelApp, 2)->data.at(282), 0x01);  // the flag is written as 1
    EXPECT_EQ(card->file(OmbelApp, 1)->data.at(10), 9);
    card->clearReceived();
    // Unchanged: only the commit.
    ASSERT_TRUE(r.write(changed)) << r.error().what();
    std::vector<uint8_t> codes;
    for (const auto& frame : card->received())
        codes.push_back(frame.at(0));
    // 0xC7 is the DESFire commit command. It is sent even when there is nothing to store.
    EXPECT_EQ(codes, (std::vector<uint8_t>{0xC7}));
}

// Writing back the data just read changes nothing, and the card answers the
// commit with "no changes". The same write again, and once more, through the
// reader the engine keeps for the card, is answered with the card each time,
// on every DESFire layout with the keys in the SAM.
TEST(ProductionCardWrites, AWriteThatChangesNothingCanBeRepeatedAtOnce)
{
    // The app column is used only to look up the files on the simulated card; the reader is chosen
    // by the layout name.
    const struct {
        const char* layout;
        const char* image;
        const char* samImage;
        sim::DESFireCard::Generation generation;
        uint32_t app;
    } cases[] = {
        {"UlvoDESv3", "ulvodesv3-production.img", "sam-production.sam", sim::DESFireCard::Generation::EV1, 0xA9C003},
        {"UlvoDESv2", "ulvodesv2-production.img", "sam-production.sam", sim::DESFireCard::Generation::EV1, V2App},
        {"UlvoDESv1", "ulvodesv1-production.img", "sam-production.sam", sim::DESFireCard::Generation::EV1, V1App},
        {"Ombel", "ombel-production.img", "sam-ombel.sam", sim::DESFireCard::Generation::EV1, OmbelApp},
        {"KavrelDES", "kavreldes-personalised.img", "sam-kavreldes.sam", sim::DESFireCard::Generation::EV2, 0x000005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // Each layout gets its own bench, card and SAM, so no authentication or cached data
        // carries over from the one before.
        samtest::Bench bench;
        if (std::string(c.samImage) != "sam-production.sam") {
            bench.sam = std::make_shared<sim::MifareSamAV2>();
            ASSERT_EQ(bench.sam->loadImage(sim::imagePath(c.samImage)), "");
            bench.driver->insert(0, bench.sam);
        }
        auto card = std::make_shared<sim::DESFireCard>(c.generation);
        ASSERT_EQ(card->loadImage(sim::imagePath(c.image)), "");
        bench.driver->enter(card);
        RFID::SAM sam(bench.reader->turnOnSam(0));
        ASSERT_FALSE(sam.unlock(0, std::make_shared<RFID::Key>(2, 0, samtest::UnlockKeyHex)));
        ASSERT_TRUE(bench.reader->enableRF());
        const auto tag = bench.reader->searchTag(0);
        ASSERT_TRUE(tag);
        auto r = RFID::CardReaderFactory::createFromTemplateName(c.layout, tag, {sam.nfcSam()}, 0);
        ASSERT_TRUE(r);
        const auto read = r->read(0, 0);
        ASSERT_TRUE(read) << r->error().what();
        // Every file of the application, as the card holds it.
        const auto files = [&card, app = c.app] {
            std::vector<std::tuple<int, sim::Bytes, int32_t, std::deque<sim::Bytes>>> out;
            for (unsigned no = 0; no < 32; ++no)
                if (const auto* f = card->file(app, static_cast<uint8_t>(no)))
                    out.emplace_back(no, f->data, f->value, f->records);
            return out;
        };
        const auto before = files();
        // All three attempts go through the same reader, so whatever state a "no changes" answer
        // leaves behind must not disturb the next write.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE("write " + std::to_string(attempt));
            const auto written = r->write(read->data());
            EXPECT_TRUE(written) << r->error().what();
            // Leaving the loop avoids using a null result below and still lets the remaining
            // layouts run, which an ASSERT would not.
            if (!written)
                break;
            EXPECT_EQ(written->data(), read->data());
            // This compares what the files hold, not which commands were sent, so a write that put
            // identical bytes back would also pass.
            EXPECT_TRUE(files() == before);
        }
    }
}

} // namespace
