// A retry of a card write equals one write, on every layout and every path a
// client meets: a command lost before the card, a command carried out with
// its answer lost, the card presented again between the try and the retry,
// another template used in between, a caller and its retry both giving up
// while the write runs; a write asked twice on purpose is two writes, and so
// is a retry after the card was made anew. Layout readers come from the
// factory and share one memory of unfinished writes, and the engine's write
// and create requests serve them. And list entries of the wrong shape are
// refused before anything is sent.
#include <gtest/gtest.h>

#include "CardReaderFactory.h"
#include "CardWrites.h"
#include "Common/NFCReader.h"
#include "String.h"
#include "WriteMemory.h"
#include "cards/SimDriver.h"
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <variant>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t Commit = 0xC7, WriteRecord = 0x3B, WriteData = 0x3D, PageWrite = 0xA2;

// The usage-log entries a layout's write appends, as a client sends them.
void addEntries(VariantMap& data, const char* amountKey, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        VariantMap entry;
        entry[amountKey] = 100u + i;
        data.set(String::format("usageLog/%u", i), Variant(entry));
    }
    data["usageLog/_size"] = count;
}

// The card's data with each of the numeric fields one more.
VariantMap bumped(const VariantMap& read, std::initializer_list<const char*> keys)
{
    VariantMap data = read;
    for (const char* key : keys)
        data[key] = read[key].toUInt() + 1;
    return data;
}

struct Layout {
    const char* name;
    const char* image;
    enum Kind { DESFireEV1, DESFireEV2, UltralightEV1, UltralightC } kind;
    uint32_t app;        // DESFire application
    int usageFile;       // -1: no record file
    unsigned entries;    // usage-log entries each write appends
    // The write under test, made from the card's data.
    std::function<VariantMap(const VariantMap&)> intent;
    // The command whose loss the paths script, and which one of the write's.
    uint8_t lostCommand;
    size_t lostAt;
    const char* other;  // another template, used between try and retry
};

VariantMap topUp(const VariantMap& read, const char* balance, const char* amountKey, unsigned entries)
{
    VariantMap data;
    data[balance] = (read.exists(balance) ? read[balance].toUInt() : 0u) + 300;
    addEntries(data, amountKey, entries);
    return data;
}

const Layout Layouts[] = {
    {"UlvoDESv3", "ulvodesv3-purse.img", Layout::DESFireEV1, 0xA9C003, 10, 2,
     [](const VariantMap& r) { return topUp(r, "balance", "transAmount", 2); }, Commit, 2, "UlvoDESv2"},
    {"UlvoDESv2", "ulvodesv2-new.img", Layout::DESFireEV1, 0xA9C002, 8, 2,
     [](const VariantMap& r) {
         VariantMap data;
         data["transactionCounter"] = r["transactionCounter"].toUInt() + 1;
         addEntries(data, "balanceAfter", 2);
         return data;
     },
     Commit, 2, "UlvoDESv3"},
    {"UlvoDESv1", "ulvodesv1-new.img", Layout::DESFireEV1, 0x000003, -1, 0,
     [](const VariantMap& r) {
         VariantMap data = r;
         data["cardInfo/passengerName"] = "Ana";
         data["lastLog/terminalID"] = "T0001";
         data["lastLog/timestamp"] = "20261214102030";
         data["lastLog/amount"] = 100;
         return data;
     },
     WriteData, 3, "UlvoDESv3"},
    {"Ombel", "ombel-new.img", Layout::DESFireEV1, 0xF0EEF0, -1, 0,
     [](const VariantMap& r) {
         VariantMap data = r;
         data["profile1/uniqueCode"] = "NEW";
         data["profile2/department"] = 7u;
         return data;
     },
     WriteData, 2, "UlvoDESv3"},
    {"KavrelDES", "kavreldes-blank.img", Layout::DESFireEV2, 0x000005, 7, 2,
     [](const VariantMap& r) {
         VariantMap data;
         for (const std::string& key : r.keys())
             if (key.rfind("counters/", 0) == 0)
                 data[key] = r[key];
         data["counters/storedValue"] = r["counters/storedValue"].toUInt() + 1300;
         data["counters/transactionCounter"] = r["counters/transactionCounter"].toUInt() + 1;
         addEntries(data, "amountDebited", 2);
         return data;
     },
     Commit, 2, "UlvoDESv3"},
    {"UlvoLUC", "ulvoluc-personalised.pages", Layout::UltralightEV1, 0, -1, 0,
     [](const VariantMap& r) { return bumped(r, {"state/statusDeviceId", "info/issuerId"}); },
     PageWrite, 2, "UlvoLUCv2"},
    {"UlvoLUCv2", "ulvolucv2-copy-a.pages", Layout::UltralightEV1, 0, -1, 0,
     [](const VariantMap& r) { return bumped(r, {"product0/remainingValue", "state/statusDeviceId"}); },
     PageWrite, 2, "UlvoLUC"},
    {"KavrelLUC", "kavrelluc-copy-a.pages", Layout::UltralightC, 0, -1, 0,
     [](const VariantMap& r) { return bumped(r, {"info/terminalId", "blockStatusShortNumber"}); },
     PageWrite, 2, "UlvoLUC"},
};

enum class Path {
    LostBeforeTheCard,
    AnswerLost,
    PresentedAgain,
    TemplateSwitched,
    AskedTwice,
    RetryGaveUpToo,
    CreatedBetween
};
const std::pair<Path, const char*> Paths[] = {
    {Path::LostBeforeTheCard, "lost before the card"},
    {Path::AnswerLost, "carried out, answer lost"},
    {Path::PresentedAgain, "card presented again before the retry"},
    {Path::TemplateSwitched, "template switched before the retry"},
    {Path::AskedTwice, "asked twice on purpose"},
    {Path::RetryGaveUpToo, "the caller and its first retry gave up while the write ran"},
    {Path::CreatedBetween, "card created between the time-out and the retry"},
};

// The answer of one request the engine serves, as its caller sees it.
struct Answer {
    bool given = false;
    RFID::Error error;
    std::shared_ptr<RFID::Card> card;

    // A caller that waits for the answer.
    RFID::CardWrites::Deliver waiting()
    {
        return [this](const RFID::Error& e, std::shared_ptr<RFID::Card> c) {
            *this = {true, e, std::move(c)};
            return true;
        };
    }
};

// A caller that timed out (104) before the engine answered.
const RFID::CardWrites::Deliver GaveUp = [](const RFID::Error&, std::shared_ptr<RFID::Card>) { return false; };

std::shared_ptr<sim::MifareSamAV2> samFrom(const char* image)
{
    auto sam = std::make_shared<sim::MifareSamAV2>();
    EXPECT_EQ(sam->loadImage(sim::imagePath(image)), "");
    return sam;
}

// One layout's card in the field of a simulated reader, with its SAM for the
// Ultralight layouts, and layout readers made as the engine makes them.
class Bench {
public:
    explicit Bench(const Layout& layout) : m_layout(layout)
    {
        const bool ultralight = layout.kind == Layout::UltralightEV1 || layout.kind == Layout::UltralightC;
        if (ultralight)
            driver->insert(0, m_sam = samFrom("sam-ultralight.sam"));
        EXPECT_TRUE(reader->open("sim", 115200));
        EXPECT_TRUE(reader->enableRF());
        if (ultralight) {
            sams.push_back(reader->turnOnSam(0));
            driver->withLock([&] { m_sam->unlock(); });
        }
        const Bytes uid{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0x86};
        switch (layout.kind) {
        case Layout::DESFireEV1:
        case Layout::DESFireEV2: {
            auto card = std::make_shared<sim::DESFireCard>(layout.kind == Layout::DESFireEV2
                                                               ? sim::DESFireCard::Generation::EV2
                                                               : sim::DESFireCard::Generation::EV1);
            EXPECT_EQ(card->loadImage(sim::imagePath(layout.image)), "");
            m_desfire = card;
            m_card = card;
            break;
        }
        case Layout::UltralightEV1:
        case Layout::UltralightC: {
            std::shared_ptr<sim::UltralightCard> card;
            if (layout.kind == Layout::UltralightC)
                card = std::make_shared<sim::UltralightCCard>(uid);
            else
                card = std::make_shared<sim::UltralightEV1Card>(uid);
            EXPECT_EQ(card->loadPages(sim::imagePath(layout.image)), "");
            m_ultralight = card;
            m_card = card;
            break;
        }
        }
        present();
    }

    // The card enters the field again and a new reader of `name` is made for it.
    std::shared_ptr<RFID::CardReader> present(const std::string& name = "")
    {
        driver->leave();
        driver->enter(m_card);
        tag = reader->searchTag(0);
        EXPECT_TRUE(tag);
        return make(name);
    }

    // A new reader after an operation that may have failed: an Ultralight
    // card halts on a command it refuses, and the search finds it again.
    std::shared_ptr<RFID::CardReader> again()
    {
        const bool ultralight = m_layout.kind == Layout::UltralightEV1 || m_layout.kind == Layout::UltralightC;
        return ultralight ? present() : make();
    }

    std::shared_ptr<RFID::CardReader> make(const std::string& name = "")
    {
        auto made = RFID::CardReaderFactory::createFromTemplateName(name.empty() ? m_layout.name : name, tag, sams, 0);
        EXPECT_TRUE(made);
        if (made)
            made->useWriteMemory(memory);
        return made;
    }

    // What the card holds: every file of the application, or every page.
    using Snapshot = std::vector<std::tuple<int, Bytes, int32_t, std::deque<Bytes>>>;
    Snapshot snapshot() const
    {
        Snapshot out;
        if (m_desfire) {
            for (unsigned no = 0; no < 32; ++no)
                if (const auto* f = m_desfire->file(m_layout.app, static_cast<uint8_t>(no)))
                    out.emplace_back(no, f->data, f->value, f->records);
        } else {
            for (int p = 0; p < 36; ++p) {
                const sim::Page page = m_ultralight->page(static_cast<uint8_t>(p));
                out.emplace_back(p, Bytes(page.begin(), page.end()), 0, std::deque<Bytes>{});
            }
        }
        return out;
    }

    // Commands that change a card, sent so far.
    size_t changes() const
    {
        const Bytes changing{0x3D, 0x3B, 0x0C, 0xDC, 0x1C, 0xC7, PageWrite};
        size_t n = 0;
        for (const Bytes& f : driver->sentFrames()) {
            const uint8_t code = f.size() >= 5 && f[0] == 0x90 ? f[1] : f.empty() ? 0 : f[0];
            n += std::find(changing.begin(), changing.end(), code) != changing.end();
        }
        return n;
    }

    size_t records() const
    {
        return m_layout.usageFile < 0 ? 0 : m_desfire->file(m_layout.app, static_cast<uint8_t>(m_layout.usageFile))->records.size();
    }

    // The card's first state: a blank EV2 card is personalised first.
    VariantMap prepare()
    {
        auto r = make();
        if (m_layout.kind == Layout::DESFireEV2) {
            EXPECT_TRUE(r->create()) << r->error().what();
        }
        const auto read = r->read(0, 0);
        EXPECT_TRUE(read) << r->error().what();
        return read ? read->data() : VariantMap{};
    }

    sim::UltralightCard& ultralight() { return *m_ultralight; }

    // The pages of the WRITE commands sent so far.
    std::vector<int> writtenPages() const
    {
        std::vector<int> pages;
        for (const Bytes& f : driver->sentFrames())
            if (f.size() >= 2 && f[0] == PageWrite)
                pages.push_back(f[1]);
        return pages;
    }

    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(1);
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });
    RFID::CardReaderFactory::SAMList sams;
    std::shared_ptr<NFC::Tag> tag;
    // The engine's requests and their memory of unfinished writes.
    RFID::CardWrites writes;
    std::shared_ptr<RFID::WriteMemory> memory = writes.memory();

private:
    const Layout& m_layout;
    std::shared_ptr<sim::MifareSamAV2> m_sam;
    std::shared_ptr<sim::ContactlessCard> m_card;
    std::shared_ptr<sim::DESFireCard> m_desfire;
    std::shared_ptr<sim::UltralightCard> m_ultralight;
};

// Each layout x each path: the card after the try and its retry is the card
// after one write (balance, records, every byte), the failed try's answer
// claims nothing the card lacks, and a write asked twice appends twice.
TEST(WriteRetry, ARetryEqualsOneWriteOnEveryLayoutAndPath)
{
    for (const Layout& layout : Layouts) {
        // The card after one clean write, from the same start.
        Bench::Snapshot once;
        VariantMap onceAnswer;
        size_t recordsBefore = 0;
        {
            Bench bench(layout);
            const VariantMap start = bench.prepare();
            recordsBefore = bench.records();
            auto r = bench.make();
            const auto written = r->write(layout.intent(start));
            ASSERT_TRUE(written) << layout.name << ": " << r->error().what();
            onceAnswer = written->data();
            once = bench.snapshot();
            ASSERT_EQ(bench.records(), recordsBefore + layout.entries);
        }
        // The card written, made anew, then written again, and that last answer.
        Bench::Snapshot createdAndWritten;
        VariantMap createdAnswer;
        {
            Bench bench(layout);
            const VariantMap target = layout.intent(bench.prepare());
            ASSERT_TRUE(bench.make()->write(target));
            (void)bench.make()->create();
            auto r = bench.again();
            const auto written = r->write(target);
            ASSERT_TRUE(written) << layout.name << ": " << r->error().what();
            createdAnswer = written->data();
            createdAndWritten = bench.snapshot();
        }
        for (const auto& [path, pathName] : Paths) {
            SCOPED_TRACE(std::string(layout.name) + ", " + pathName);
            Bench bench(layout);
            const VariantMap start = bench.prepare();
            const VariantMap target = layout.intent(start);
            const auto before = bench.snapshot();
            auto r = bench.make();

            if (path == Path::AskedTwice) {
                ASSERT_TRUE(r->write(target)) << r->error().what();
                EXPECT_TRUE(bench.snapshot() == once);
                const auto first = bench.make()->read(0, 0);
                ASSERT_TRUE(bench.make()->write(target)) << r->error().what();
                EXPECT_EQ(bench.records(), recordsBefore + 2 * layout.entries);
                // Absolute values (balance, sections) are as one write left them.
                const auto second = bench.make()->read(0, 0);
                ASSERT_TRUE(first && second);
                EXPECT_EQ(first->data(), second->data());
                continue;
            }

            if (path == Path::RetryGaveUpToo || path == Path::CreatedBetween) {
                // The write completes after its caller timed out (104).
                bench.writes.write(*r, bench.tag->uid(), target, GaveUp);
                EXPECT_TRUE(bench.snapshot() == once);
                const size_t sent = bench.changes();
                Answer answer;
                if (path == Path::RetryGaveUpToo) {
                    // Its retry, queued behind it, timed out as well; the next one is answered.
                    bench.writes.write(*bench.make(), bench.tag->uid(), target, GaveUp);
                    bench.writes.write(*bench.make(), bench.tag->uid(), target, answer.waiting());
                    ASSERT_TRUE(answer.card) << answer.error.what();
                    EXPECT_TRUE(bench.snapshot() == once);
                    EXPECT_EQ(bench.changes(), sent);
                    EXPECT_EQ(answer.card->data(), onceAnswer);
                } else {
                    // The card made anew no longer holds the write: the retry
                    // writes it again, and its answer is what the card holds.
                    Answer created;
                    bench.writes.create(*bench.make(), bench.tag->uid(), {}, created.waiting());
                    bench.writes.write(*bench.again(), bench.tag->uid(), target, answer.waiting());
                    ASSERT_TRUE(answer.card) << answer.error.what();
                    EXPECT_TRUE(bench.snapshot() == createdAndWritten);
                    EXPECT_EQ(answer.card->data(), createdAnswer);
                    continue;
                }
                // The answered retry ended it: the same data again is a new write.
                Answer again;
                bench.writes.write(*bench.make(), bench.tag->uid(), target, again.waiting());
                ASSERT_TRUE(again.card) << again.error.what();
                EXPECT_EQ(bench.records(), recordsBefore + 2 * layout.entries);
                continue;
            }

            if (path == Path::LostBeforeTheCard)
                bench.driver->dropCommand(layout.lostCommand, layout.lostAt);
            else
                bench.driver->loseAnswerTo(layout.lostCommand, layout.lostAt);
            EXPECT_FALSE(r->write(target));
            const RFID::Error failure = r->error();
            const std::string what = failure.what();
            const bool changed = bench.snapshot() != before;
            // An answer never claims what the card does not hold.
            if (failure.code() == RFID::Error::CardReadWriteError) {
                EXPECT_EQ(what.find("already on the card") != std::string::npos, changed) << what;
            } else {
                EXPECT_EQ(failure.code(), RFID::Error::CardWriteOutcomeUnknown) << what;
                EXPECT_NE(what.find("may have reached the card"), std::string::npos) << what;
            }
            if (bench.snapshot() == once) {
                EXPECT_EQ(failure.code(), RFID::Error::CardWriteOutcomeUnknown) << "the card holds the whole write: " << what;
            }

            if (path == Path::PresentedAgain)
                r = bench.present();
            if (path == Path::TemplateSwitched) {
                // Whatever the other layout makes of the card.
                if (auto other = RFID::CardReaderFactory::createFromTemplateName(layout.other, bench.tag, bench.sams, 0))
                    (void)other->read(1, 0);
                r = bench.again();
            }
            ASSERT_TRUE(r->write(target)) << r->error().what();
            EXPECT_TRUE(bench.snapshot() == once);
            EXPECT_EQ(bench.records(), recordsBefore + layout.entries);
            // The retry ended the unfinished write: the same data again is a new write.
            ASSERT_TRUE(bench.make()->write(target)) << r->error().what();
            EXPECT_EQ(bench.records(), recordsBefore + 2 * layout.entries);
        }
    }
}

// A write whose commit went out unanswered after the same data was written
// once: the retry finds the card without the second write's records (the
// card holds the first write's, byte for byte the same) and appends them.
TEST(WriteRetry, RecordsOfAnEarlierWriteOfTheSameDataAreNotTakenForTheRetrys)
{
    for (const Layout& layout : Layouts) {
        if (!layout.entries)
            continue;
        for (const bool answerLost : {false, true}) {
            SCOPED_TRACE(std::string(layout.name) + (answerLost ? ", answer lost" : ", commit lost"));
            Bench bench(layout);
            const VariantMap start = bench.prepare();
            const VariantMap target = layout.intent(start);
            auto r = bench.make();
            ASSERT_TRUE(r->write(target)) << r->error().what();
            const size_t first = bench.records();
            // The last commit of the second write.
            if (answerLost)
                bench.driver->loseAnswerTo(Commit, layout.entries);
            else
                bench.driver->dropCommand(Commit, layout.entries);
            EXPECT_FALSE(r->write(target));
            EXPECT_EQ(r->error().code(), RFID::Error::CardWriteOutcomeUnknown) << r->error().what();
            ASSERT_TRUE(bench.present()->write(target)) << r->error().what();
            EXPECT_EQ(bench.records(), first + layout.entries);
        }
    }
}

// A command of a definite failure lost before the card: the next write of the
// same data is a new write, not a retry of records that were never sent.
TEST(WriteRetry, ADefiniteFailureDoesNotArmTheRetryCheck)
{
    for (const Layout& layout : Layouts) {
        if (!layout.entries)
            continue;
        SCOPED_TRACE(layout.name);
        Bench bench(layout);
        const VariantMap start = bench.prepare();
        const VariantMap target = layout.intent(start);
        auto r = bench.make();
        ASSERT_TRUE(r->write(target)) << r->error().what();
        const size_t first = bench.records();
        const auto before = bench.snapshot();
        bench.driver->dropCommand(WriteRecord, 1);
        EXPECT_FALSE(r->write(target));
        EXPECT_EQ(r->error().code(), RFID::Error::CardReadWriteError) << r->error().what();
        EXPECT_EQ(r->error().what().find("already on the card"), std::string::npos) << r->error().what();
        EXPECT_TRUE(bench.snapshot() == before);
        ASSERT_TRUE(r->write(target)) << r->error().what();
        EXPECT_EQ(bench.records(), first + layout.entries);
    }
}

// An Ultralight write the card refuses at a locked page, after pages before
// it reached the card: the answer (202) names those pages, not only the
// refused one.
TEST(WriteRetry, AnUltralightWriteRefusedHalfWayNamesThePagesOnTheCard)
{
    const Layout& layout = Layouts[5];
    ASSERT_EQ(std::string(layout.name), "UlvoLUC");
    Bench bench(layout);
    VariantMap data = bench.prepare();
    data["state/status"] = data["state/status"].toUInt() + 1;                         // page 4
    data["info/issuerId"] = data["info/issuerId"].toUInt() + 1;                       // page 6
    data["storedJourneys/journeys"] = data["storedJourneys/journeys"].toUInt() + 1;   // past page 8
    sim::Page locks = bench.ultralight().page(2);
    locks[3] = 0xFF;  // pages 8 to 15 locked
    bench.ultralight().setPage(2, locks);
    auto r = bench.make();
    const size_t before = bench.writtenPages().size();
    EXPECT_FALSE(r->write(data));
    const std::vector<int> all = bench.writtenPages();
    std::vector<int> written(all.begin() + static_cast<long>(before), all.end());
    ASSERT_GE(written.size(), 2u);
    const int refused = written.back();
    written.pop_back();
    EXPECT_GE(refused, 8);
    EXPECT_EQ(written, (std::vector<int>{4, 6}));
    EXPECT_EQ(r->error().code(), RFID::Error::CardReadWriteError);
    EXPECT_EQ(r->error().what(), String::format("writePages: Error writing page (%d): 1; already on the card: pages 4, 6", refused));
}

// List entries of the wrong shape, as a JSON document brings them: refused
// with 202 naming the key, and nothing is sent. A name no entry holds is no
// field of the layout at all.
TEST(WriteRetry, ListEntriesOfTheWrongShapeAreRefusedBeforeAnythingIsSent)
{
    const struct {
        const char* json;
        const char* key;
        bool field = true;  // a field of the layout, of the wrong shape
    } cases[] = {
        {R"([[1,2]])", "usageLog/0/0", false},
        {R"([[]])", "usageLog/0/_size", false},
        {R"([null])", "usageLog/0"},
        {R"([5])", "usageLog/0"},
        {R"([{"AMOUNT":{}}])", "usageLog/0/AMOUNT"},
        {R"([{"AMOUNT":[]}])", "usageLog/0/AMOUNT"},
        {R"([{"AMOUNT":{"a":1}}])", "usageLog/0/AMOUNT"},
        {R"([{"AMOUNT":[1]}])", "usageLog/0/AMOUNT"},
        {R"([{"AMOUNT":"ten"}])", "usageLog/0/AMOUNT"},
        {R"([{"AMOUNT":-1}])", "usageLog/0/AMOUNT"},
        {R"([{"AMOUNT":1,"noSuchField":1}])", "usageLog/0/noSuchField", false},
        {R"([{"AMOUNT":1},[1]])", "usageLog/1/0", false},
        {R"({"_size":1})", "usageLog/0"},
        {R"({"_size":1,"0":{"AMOUNT":1},"1":{"AMOUNT":1}})", "usageLog/1"},
        {R"({"x":{"AMOUNT":1}})", "usageLog/x", false},
        {R"({})", "usageLog"},
    };
    for (const Layout& layout : Layouts) {
        if (!layout.entries)
            continue;
        const std::string amount = layout.name == std::string("UlvoDESv3")   ? "transAmount"
                                   : layout.name == std::string("UlvoDESv2") ? "balanceAfter"
                                                                             : "amountDebited";
        for (const auto& c : cases) {
            std::string json = c.json, key = c.key;
            for (std::string* text : {&json, &key})
                for (size_t at; (at = text->find("AMOUNT")) != std::string::npos;)
                    text->replace(at, 6, amount);
            SCOPED_TRACE(std::string(layout.name) + " usageLog = " + json);
            Bench bench(layout);
            bench.prepare();
            auto r = bench.make();
            const auto before = bench.snapshot();
            VariantMap data;
            data.fromJson(nlohmann::json::parse(R"({"usageLog":)" + json + "}"));
            const size_t sent = bench.changes();
            EXPECT_FALSE(r->write(data));
            EXPECT_EQ(r->error().code(), RFID::Error::CardReadWriteError);
            const std::string what = r->error().what();
            const std::string named = c.field ? "writeUsageLog: Invalid value of " + key + ":"
                                              : "write: " + key + " is not a field of the " + layout.name + " card";
            EXPECT_EQ(what.rfind(named, 0), 0u) << what;
            EXPECT_EQ(bench.changes(), sent) << "sent to the card";
            EXPECT_TRUE(bench.snapshot() == before);
        }
        // An empty list and an empty entry append nothing; a good entry is appended.
        for (const char* json : {"[]", "[{}]"}) {
            Bench bench(layout);
            bench.prepare();
            const size_t records = bench.records();
            VariantMap data;
            data.fromJson(nlohmann::json::parse(std::string(R"({"usageLog":)") + json + "}"));
            auto r = bench.make();
            EXPECT_TRUE(r->write(data)) << json << ": " << r->error().what();
            EXPECT_EQ(bench.records(), records);
        }
    }
}

} // namespace
