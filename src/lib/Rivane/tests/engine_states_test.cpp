// The card engine's states and idle cycle against the simulated reader.
#include <gtest/gtest.h>

#include "cards/UltralightCard.h"
#include "engine_fixture.h"
#include "LogCapture.h"
#include "runtime_clock_shift.h"

namespace {

using rivane_test::AutoRead;
using rivane_test::Engine;
using testsupport::LogCapture;
using rivane_test::ScriptedTemplate;
using rivane_test::State;

const sim::Bytes OtherUid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

TEST(RivaneEngine, NoReaderAtStartThenTheReaderAppears)
{
    Engine engine;
    engine.driver->setPresent(false);
    LogCapture capture;
    engine.start();
    // Retried every 2000 ms, each attempt reported.
    ASSERT_TRUE(engine.waitFor([&] { return engine.errors.size() >= 2; }, 20000));
    EXPECT_EQ(engine.locked<State>([&] { return engine.states.front(); }), State::Error);
    const RFID::Error first = engine.locked<RFID::Error>([&] { return engine.errors.front(); });
    EXPECT_EQ(first.code(), RFID::Error::DeviceIOError);
    EXPECT_EQ(first.what(), "simulated reader is not connected");
    const RFID::Manager::Status failed = engine.manager->status();
    EXPECT_EQ(failed.state, State::Error);
    EXPECT_EQ(failed.error.code(), RFID::Error::DeviceIOError);
    EXPECT_EQ(engine.manager->error().code(), RFID::Error::DeviceIOError);

    engine.driver->setPresent(true);
    ASSERT_TRUE(engine.waitForState(State::Idle, 20000));
    ASSERT_TRUE(engine.waitFor([&] { return !engine.infos.empty(); }));
    const RFID::Info info = engine.manager->info();
    EXPECT_EQ(info.path(), "/dev/sim-rfid");
    EXPECT_EQ(info.manufacturer(), "Simulator");
    EXPECT_EQ(info.model(), "SimDriver");
    EXPECT_EQ(info.firmware(), "1.0");
    EXPECT_EQ(info.type(), "local");
    EXPECT_EQ(info.deviceUID(), "n/a");
    EXPECT_EQ(engine.locked<RFID::Info>([&] { return engine.infos.back(); }).values().size(), 6u);

    ASSERT_TRUE(engine.manager->disableRF());  // served once initialisation is over
    const RFID::Manager::Status ready = engine.manager->status();
    EXPECT_EQ(ready.state, State::Idle);
    EXPECT_FALSE(ready.error);  // reported only in the Error state
    EXPECT_TRUE(ready.sams.empty());
    EXPECT_EQ(ready.slots, (std::vector<bool>{false, false}));
    // Error: LEDs 8; Idle: RF off, LEDs off.
    EXPECT_EQ(engine.driver->ledLog(), (std::vector<uint8_t>{0}));
    EXPECT_EQ(engine.driver->rfLog(), (std::vector<bool>{false}));
    engine.stop();
    const auto lines = capture.messages();
    EXPECT_TRUE(LogCapture::contains(lines, "[Rivane] ERROR (100): simulated reader is not connected"));
    EXPECT_TRUE(LogCapture::contains(lines, "[Rivane] State changed: 5 (Error)"));
    EXPECT_TRUE(LogCapture::contains(lines, "[Rivane] Manufacturer      : Simulator"));
}

TEST(RivaneEngine, EachStateSetsItsLedsAndRF)
{
    ScriptedTemplate layout("Scripted");
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    ASSERT_TRUE(engine.manager->disableRF());
    ASSERT_TRUE(engine.waitForState(State::Idle));
    // Idle, Searching, CardFound, Idle.
    EXPECT_EQ(engine.driver->ledLog(), (std::vector<uint8_t>{0, 1, 3, 0}));
    EXPECT_EQ(engine.driver->rfLog(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(engine.locked<std::vector<State>>([&] { return engine.states; }),
              (std::vector<State>{State::Idle, State::Searching, State::CardFound, State::Idle}));
    // Asking for the state it is in changes nothing.
    ASSERT_TRUE(engine.manager->disableRF());
    EXPECT_EQ(engine.driver->ledLog().size(), 4u);
}

TEST(RivaneEngine, AutomaticReadOfEachKindOfCard)
{
    const struct {
        const char* what;
        bool samEnabled;
        bool application;
        rivane_test::LayoutScript::Mode mode;
        std::string name;
        RFID::Error::Code code;
        std::string text;
    } cases[] = {
        {"no SAM", true, true, rivane_test::LayoutScript::Succeed, "unknown", RFID::Error::NoActiveSAM, "No active SAM"},
        {"no layout", false, false, rivane_test::LayoutScript::Succeed, "unknown", RFID::Error::UnknownCardTemplate,
         "Unknown card template"},
        {"read", false, true, rivane_test::LayoutScript::Succeed, "Scripted", RFID::Error::NoError, "No error"},
        {"failed read", false, true, rivane_test::LayoutScript::Fail, "Scripted", RFID::Error::CardReadWriteError,
         "readData: timeout"},
        {"throwing read", false, true, rivane_test::LayoutScript::Throw, "Scripted", RFID::Error::CardReadWriteError,
         "Key not found: missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTemplate layout("Scripted");
        layout.script().mode = c.mode;
        Engine engine(rivane_test::testConfig(c.samEnabled));
        engine.startWithCard(rivane_test::desfireCard(c.application), true);
        ASSERT_TRUE(engine.waitFor([&] { return !engine.autoReads.empty(); }));
        const AutoRead read = engine.locked<AutoRead>([&] { return engine.autoReads.front(); });
        EXPECT_EQ(read.card->name(), c.name);
        EXPECT_EQ(read.card->uidstr(), "0452637A8B2C80");
        EXPECT_EQ(read.card->type(), 0x100u);
        EXPECT_EQ(read.error->code(), c.code);
        EXPECT_EQ(read.error->what(), c.text);
        EXPECT_EQ(read.card->data().empty(), c.code != RFID::Error::NoError);
        if (c.code != RFID::Error::NoError) {
            EXPECT_EQ(engine.manager->error().what(), c.text);
        }
        // The engine goes on: the card is still served.
        EXPECT_EQ(engine.manager->status().state, State::CardFound);
        EXPECT_EQ(engine.found.size(), 1u);
    }
}

TEST(RivaneEngine, DESFireCardRemovalIsSeenByThePresenceCheck)
{
    ScriptedTemplate layout("Scripted");
    Engine engine;
    LogCapture capture;
    engine.startWithCard(rivane_test::desfireCard(true));
    engine.driver->leave();
    ASSERT_TRUE(engine.waitFor([&] { return !engine.removed.empty(); }));
    ASSERT_TRUE(engine.waitForState(State::Searching));
    EXPECT_EQ(engine.locked<sim::Bytes>([&] { return engine.removed.front()->uid(); }), engine.found.front()->uid());
    EXPECT_EQ(layout.script().resets, 0);  // no searches while the card answers
    engine.stop();
    EXPECT_TRUE(LogCapture::contains(capture.messages(), "[Rivane] Card removed (tag not present)"));
}

TEST(RivaneEngine, UltralightIsSearchedAgainAndASwapIsAnnounced)
{
    // The factory picks "UlvoLUC" for this card.
    ScriptedTemplate layout("UlvoLUC");
    Engine engine;
    LogCapture capture;
    engine.startWithCard(std::make_shared<sim::UltralightEV1Card>(sim::Bytes{0x04, 1, 2, 3, 4, 5, 6}));
    // Searched again every 100 ms, the layout's state reset each time, nothing announced.
    ASSERT_TRUE(engine.waitFor([&] { return layout.script().resets >= 3; }));
    EXPECT_TRUE(engine.removed.empty());
    EXPECT_EQ(engine.found.size(), 1u);

    engine.driver->enter(std::make_shared<sim::UltralightEV1Card>(OtherUid));
    ASSERT_TRUE(engine.waitFor([&] { return engine.found.size() == 2; }));
    EXPECT_EQ(engine.locked<sim::Bytes>([&] { return engine.removed.at(0)->uid(); }),
              (sim::Bytes{0x04, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(engine.locked<sim::Bytes>([&] { return engine.found.at(1)->uid(); }), OtherUid);
    engine.stop();
    EXPECT_TRUE(LogCapture::contains(capture.messages(), "[Rivane] Card removed (tag changed)"));
}

TEST(RivaneEngine, ReaderLostWhileSearching)
{
    Engine engine;
    engine.startIdle();
    ASSERT_TRUE(engine.manager->enableRF(false, 1, 0));
    ASSERT_TRUE(engine.waitForState(State::Searching));
    engine.driver->setPresent(false);
    ASSERT_TRUE(engine.waitForState(State::Error, 20000));
    ASSERT_TRUE(engine.waitFor([&] { return !engine.errors.empty(); }));
    EXPECT_EQ(engine.locked<std::string>([&] { return engine.errors.back().what(); }), "Device I/O error");
}

// A reader that answers "no tag" at once (the simulated reader's default)
// and counts the searches asked of it.
class CountingDriver : public sim::SimDriver {
public:
    bool searchTag(int& tagType, sim::Bytes& uid, sim::Bytes& ats, int timeoutMs) override
    {
        ++searches;
        return SimDriver::searchTag(tagType, uid, ats, timeoutMs);
    }
    std::atomic<int> searches{0};
};

TEST(RivaneEngine, SearchesNoMoreOftenThanTheSearchTimeWhenTheReaderAnswersAtOnce)
{
    using Clock = std::chrono::steady_clock;
    auto driver = std::make_shared<CountingDriver>();
    Engine engine;
    engine.driver = driver;
    engine.startIdle();
    ASSERT_TRUE(engine.manager->enableRF(false, 1, 0));
    ASSERT_TRUE(engine.waitForState(State::Searching));

    const auto start = Clock::now();
    const int before = driver->searches;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Requests are still served between the searches.
    EXPECT_TRUE(engine.manager->enableRF(false, 1, 0));
    const int searches = driver->searches - before;
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(searches, 1);
    constexpr int SearchTimeMs = 1000;  // what the engine asks of the reader
    EXPECT_LE(searches, window / SearchTimeMs + 1) << "in " << window << " ms";

    // A card put in is found by a later search.
    driver->enter(rivane_test::desfireCard(false));
    EXPECT_TRUE(engine.waitForState(State::CardFound));
}

TEST(RivaneEngine, ReaderCheckRunsWithTheClockSetBack)
{
    Engine engine;
    engine.startIdle();
    const runtime_test::RealtimeShift back(-3600);
    engine.driver->setPresent(false);
    ASSERT_TRUE(engine.waitForState(State::Error, 20000));
}

TEST(RivaneEngine, ReinitialisationForgetsTheTag)
{
    ScriptedTemplate layout("Scripted");
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    ASSERT_TRUE(engine.manager->disableRF());  // the tag stays across Idle
    engine.driver->leave();

    struct Callers {
        std::vector<std::thread> threads;
        ~Callers()
        {
            for (auto& t : threads)
                t.join();
        }
    } callers;
    auto afterReopen = std::make_shared<RFID::Card>(0, "", "not answered");
    std::atomic<bool> once{false};
    // While the engine reports the reopened reader (on its own thread, so it
    // handles nothing else meanwhile), RF is switched on and a read queued
    // behind it: the read comes before any search.
    engine.manager->infoChanged.connect([&](RFID::Info) {
        if (once.exchange(true))
            return;
        callers.threads.emplace_back([&] { engine.manager->enableRF(false, 1, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        callers.threads.emplace_back([&] { afterReopen = engine.manager->readCard("auto", 1, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    engine.driver->setPresent(false);
    ASSERT_TRUE(engine.waitForState(State::Error, 20000));
    engine.driver->setPresent(true);
    // Searching is entered after the handler above has returned.
    ASSERT_TRUE(engine.waitForState(State::Searching, 20000));
    for (auto& t : callers.threads)
        t.join();
    callers.threads.clear();
    EXPECT_EQ(afterReopen, nullptr);
    EXPECT_EQ(engine.manager->error().code(), RFID::Error::CardNotPresent);
    EXPECT_EQ(layout.script().reads, 0);
}

} // namespace
