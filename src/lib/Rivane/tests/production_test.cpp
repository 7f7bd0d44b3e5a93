// Production cards (keys only in the SAM) through a local SAM: the UlvoDESv3
// layout on its own and the card engine with the SAM manager, over the
// simulated reader, SAM and DESFire card.
#include <gtest/gtest.h>

#include <thread>

#include "Cards/UlvoDESv3/CardReader.h"
#include "Protocols/DESFire.h"
#include "Protocols/MifareSAM.h"
#include "RFIDManager.h"
#include "RFIDSAM.h"
#include "WaitFor.h"
#include "String.h"
#include "engine_fixture.h"
#include "sam/PlainContactCard.h"
#include "sam_fixture.h"

namespace {

using samtest::Bytes;
using State = RFID::Manager::State;
// DESFire application identifiers are three bytes long, so the top byte of this number stays zero.
constexpr uint32_t App = 0xA9C003;

// The layout with the production SAM unlocked in slot 0.
class ProductionLayout : public testing::Test {
protected:
    // The order matters: the card is in the field before the search, and the SAM is on and
    // unlocked before a layout uses it. A failed ASSERT here keeps the test body from running on a
    // half-built bench.
    void SetUp() override
    {
        bench.driver->enter(card);
        sam = std::make_shared<RFID::SAM>(bench.reader->turnOnSam(0));
        // unlock() reports an error, so false means that it succeeded.
        ASSERT_FALSE(sam->unlock(0, std::make_shared<RFID::Key>(2, 0, samtest::UnlockKeyHex)));
        ASSERT_TRUE(bench.reader->enableRF());
        tag = bench.reader->searchTag(0);
        ASSERT_TRUE(tag);
    }

    // Each call builds a new layout over the same tag and SAM. It gets the SAM's NFC object, since
    // the card keys are not at hand here.
    std::unique_ptr<UlvoDESv3::CardReader> layout()
    {
        return std::make_unique<UlvoDESv3::CardReader>(tag, sam->nfcSam(), App);
    }

    // The card keys the card was asked to authenticate, in order.
    std::vector<int> authentications() const
    {
        // An authentication is a frame of exactly two bytes, 0x0A and the key number: 0x0A 0x02
        // adds 2 to the list. The length check passes over longer frames that happen to start with
        // the same byte.
        std::vector<int> keys;
        for (const auto& frame : card->received())
            if (frame.size() == 2 && frame[0] == 0x0A)
                keys.push_back(frame[1]);
        return keys;
    }

    // Declared first and so destroyed last, after the tag and the SAM that were obtained through
    // its reader.
    samtest::Bench bench;
    // The test keeps its own pointer to the simulated card, to look at the files and the received
    // frames behind the layout's back.
    std::shared_ptr<sim::DESFireCard> card = samtest::productionCard();
    std::shared_ptr<RFID::SAM> sam;
    std::shared_ptr<NFC::Tag> tag;
};

TEST_F(ProductionLayout, ReadsWithTheReadKey)
{
    auto r = layout();
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read) << r->error().what();
    EXPECT_EQ(read->data()["balance"].toUInt(), 250u);
    EXPECT_EQ(read->data()["transactionCounter"].toUInt(), 65530u);
    EXPECT_EQ(read->data()["state/statusDeviceId"].toUInt(), 513u);
    // The frames are counted from the moment the card entered the field, so this also shows that
    // neither the search nor the setup authenticated with a card key.
    EXPECT_EQ(authentications(), (std::vector<int>{1}));
}

TEST_F(ProductionLayout, AHigherBalanceIsCreditedUnderTheIssuingKey)
{
    auto r = layout();
    auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    // Forgets the authentication with key 1 made by the read, so that the list below shows the
    // write alone.
    card->clearReceived();
    VariantMap data;
    data["balance"] = 260u;
    ASSERT_TRUE(r->write(data)) << r->error().what();
    // Going from 250 to 260 is a credit of 10, which takes key 2. No other card key is used on the
    // way.
    EXPECT_EQ(authentications(), (std::vector<int>{2}));
    EXPECT_EQ(card->file(App, 8)->value, 260);

    // Under the read key the card refuses the credit.
    auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(tag);
    ASSERT_TRUE(desfire);
    desfire->assignSAM(std::dynamic_pointer_cast<NFC::MifareSAM>(sam->nfcSam()));
    // Selecting the application drops the authentication the write left on the card, so the credit
    // below is tried with key 1 alone.
    ASSERT_EQ(desfire->selectApplication(App), NFC::DESFire::None);
    ASSERT_EQ(desfire->authenticate(1, 0x12), NFC::DESFire::None);
    EXPECT_NE(desfire->credit(8, 10), NFC::DESFire::None);
    // The refused credit left the value alone; had it gone through, it would be 270.
    EXPECT_EQ(card->file(App, 8)->value, 260);
}

TEST_F(ProductionLayout, CreateResetsWithoutFormatting)
{
    auto r = layout();
    const auto created = r->create();
    ASSERT_TRUE(created) << r->error().what();
    for (const auto& frame : card->received())
        EXPECT_NE(frame.at(0), 0xFC);  // no format
    EXPECT_TRUE(card->hasApplication(App));
    // The balance goes back from 250 to 0, while the transaction counter in file 9 keeps its
    // 65530: creating a card anew does not restart the count.
    EXPECT_EQ(card->file(App, 8)->value, 0);
    EXPECT_EQ(card->file(App, 9)->value, 65530);
    EXPECT_EQ(created->data()["transactionCounter"].toUInt(), 65530u);
    EXPECT_EQ(created->data()["state/status"].toUInt(), 1u);
    EXPECT_EQ(authentications().at(0), 2);
}

// --- through the card engine ------------------------------------------------------------

// An engine with SAMs enabled, recording the SAM signals and their threads.
class SamEngine {
public:
    // The extra settings go into the production settings before the engine is built, so a test can
    // change the timing or the unlock keys. The SAM is in slot 0 before the engine starts.
    explicit SamEngine(nlohmann::json extra = nlohmann::json::object())
        : engine(RFID::Config(samtest::productionSettings(extra)))
    {
        engine.driver->insert(0, sam);
        // The signals are connected before the manager runs, otherwise the first samFound could
        // pass unrecorded.
        engine.beforeRun = [this](RFID::Manager& manager) { connect(manager); };
    }

    void connect(RFID::Manager& manager)
    {
        // Both handlers hold a copy of this lambda, because the local one is gone once connect()
        // returns. The list is passed by reference to a member and stays valid.
        auto record = [this](std::vector<RFID::SAM::Info>& list, const RFID::SAM::Info& info) {
            // The handlers may run on another thread than the test, so both lists and the thread
            // ids are changed under one lock.
            std::lock_guard lock(m_mutex);
            list.push_back(info);
            threads.push_back(std::this_thread::get_id());
        };
        manager.samFound.connect([this, record](const RFID::SAM::Info& i) { record(found, i); });
        manager.samRemoved.connect([this, record](const RFID::SAM::Info& i) { record(removed, i); });
    }

    // Takes the same lock as the handlers, so a test can poll found or removed while signals still
    // arrive.
    size_t count(const std::vector<RFID::SAM::Info>& list)
    {
        std::lock_guard lock(m_mutex);
        return list.size();
    }

    // Declared before the engine, so the folder is there when the engine is built and goes only
    // after the engine is destroyed.
    samtest::InFolder folder;
    std::shared_ptr<sim::MifareSamAV2> sam = samtest::productionSam();
    rivane_test::Engine engine;
    std::vector<RFID::SAM::Info> found, removed;
    std::vector<std::thread::id> threads;

private:
    std::mutex m_mutex;
};

TEST(RivaneProduction, TheEngineReadsAProductionCardThroughTheSam)
{
    SamEngine s;
    s.engine.startWithCard(samtest::productionCard());
    const auto status = s.engine.manager->status();
    ASSERT_EQ(status.sams.size(), 1u);
    EXPECT_TRUE(status.sams[0]->info().unlocked);
    // One flag for each slot: the SAM sits in slot 0 and slot 1 is empty.
    EXPECT_EQ(status.slots, (std::vector<bool>{true, false}));
    const auto card = s.engine.manager->readCard("", 1, 0);
    ASSERT_TRUE(card) << s.engine.manager->error().what();
    EXPECT_EQ(card->name(), "UlvoDESv3");
    EXPECT_EQ(card->data()["balance"].toUInt(), 250u);
}

TEST(RivaneProduction, OnlyANonMifareSamIsNoSamForCards)
{
    SamEngine s;
    // The constructor has already put the production SAM into slot 0, so it has to come out before
    // the other card goes in.
    s.engine.driver->eject(0);
    s.engine.driver->insert(0, std::make_shared<sim::PlainContactCard>());
    s.engine.startWithCard(samtest::productionCard(), true);
    ASSERT_TRUE(s.engine.waitFor([&] { return !s.engine.autoReads.empty(); }));
    const auto automatic = s.engine.locked<rivane_test::AutoRead>([&] { return s.engine.autoReads[0]; });
    // An automatic read that fails still delivers a card, named "unknown", together with the
    // error. The read asked for below returns null instead and leaves its error in the manager.
    EXPECT_EQ(automatic.card->name(), "unknown");
    EXPECT_EQ(automatic.error->code(), RFID::Error::NoActiveSAM);
    const auto status = s.engine.manager->status();
    ASSERT_EQ(status.sams.size(), 1u);
    // The contact card is still listed, with type 0, and its slot counts as occupied. Only card
    // reads treat it as no SAM.
    EXPECT_EQ(status.sams[0]->info().type, 0);
    EXPECT_EQ(status.slots, (std::vector<bool>{true, false}));
    EXPECT_FALSE(s.engine.manager->readCard("", 1, 0));
    EXPECT_EQ(s.engine.manager->error().code(), RFID::Error::NoActiveSAM);
}

TEST(RivaneProduction, ASamTakenOutLeavesAtTheNextCheckAndComesBack)
{
    // A check every 50 ms lets the removal show up quickly; the waits of ten seconds are only
    // upper limits.
    SamEngine s(nlohmann::json{{"samCheckMsec", 50}});
    s.engine.startIdle();
    // The SAM must have been found before it is taken out, or there would be no removal to report.
    ASSERT_TRUE(testsupport::waitFor([&] { return s.count(s.found) == 1; }, std::chrono::seconds(10)));
    s.engine.driver->eject(0);
    ASSERT_TRUE(testsupport::waitFor([&] { return s.count(s.removed) == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(s.engine.manager->status().slots, (std::vector<bool>{false, false}));
    s.engine.driver->insert(0, s.sam);
    // The list keeps growing, so the returning SAM makes it two entries, not one.
    ASSERT_TRUE(testsupport::waitFor([&] { return s.count(s.found) == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(s.engine.manager->status().slots, (std::vector<bool>{true, false}));
}

TEST(RivaneProduction, UnlockBySamCommandRewritesTheKeyStore)
{
    // With null for the unlock keys the engine finds the SAM but leaves it locked, as the checks
    // below confirm, so the command has something to do.
    SamEngine s(nlohmann::json{{"samUnlockKeys", nullptr}});
    s.engine.startIdle();
    ASSERT_TRUE(testsupport::waitFor([&] { return s.count(s.found) == 1; }, std::chrono::seconds(10)));
    const auto status = s.engine.manager->status();
    ASSERT_EQ(status.sams.size(), 1u);
    ASSERT_FALSE(status.sams[0]->info().unlocked);
    // A dump of the key store before the command, compared at the end with one made the same way.
    const std::string before = samtest::run("cat " + s.folder.file("ks.dat") + " | od -An -tx1");
    // The number of states so far. The wait after the unlock looks for a higher one, so earlier
    // states can't satisfy it.
    const size_t states = s.engine.locked<size_t>([&] { return s.engine.states.size(); });

    nlohmann::json result;
    // A missing key and a key whose position is a boolean are both refused as invalid parameters.
    EXPECT_FALSE(s.engine.manager->samCommand(0, 0, "unlock", nlohmann::json::object(), result));
    EXPECT_EQ(s.engine.manager->error().code(), RFID::Error::InvalidParameter);
    EXPECT_FALSE(s.engine.manager->samCommand(0, 0, "unlock", {{"key", {{"position", true}}}}, result));
    EXPECT_EQ(s.engine.manager->error().code(), RFID::Error::InvalidParameter);

    ASSERT_TRUE(s.engine.manager->samCommand(
        0, 0, "unlock", {{"key", {{"position", 2}, {"version", 0}, {"data", samtest::UnlockKeyHex}}}}, result));
    EXPECT_TRUE(s.engine.manager->status().sams.at(0)->info().unlocked);
    EXPECT_TRUE(s.engine.waitFor([&] { return s.engine.states.size() > states; }));
    // This shows only that the file's bytes changed, not which keys it now holds.
    EXPECT_NE(samtest::run("cat " + s.folder.file("ks.dat") + " | od -An -tx1"), before);
}

} // namespace
