// Requests to the card engine: refusals by state, layout readers chosen by
// name, writes, creation, time limits and the fire-and-forget beeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "LogCapture.h"
#include "RFIDConfig.h"
#include "String.h"
#include "engine_fixture.h"

namespace {

using rivane_test::Engine;
using rivane_test::ScriptedTemplate;
using rivane_test::State;
using Code = RFID::Error::Code;

// One request; the error code it ends with (0: success).
using Request = std::function<bool(RFID::Manager&)>;

const Request Beep = [](RFID::Manager& m) { return m.beep(50, 2000, 10, 0); };
const Request EnableRF = [](RFID::Manager& m) { return m.enableRF(false, 1, 0); };
const Request DisableRF = [](RFID::Manager& m) { return m.disableRF(); };
const Request Read = [](RFID::Manager& m) { return m.readCard("auto", 1, 0) != nullptr; };
const Request Write = [](RFID::Manager& m) {
    VariantMap data;
    data["balance"] = 9;
    return m.writeCard(data, "auto") != nullptr;
};
const Request Create = [](RFID::Manager& m) { return m.createCard("auto", VariantMap()) != nullptr; };
const Request Unlock = [](RFID::Manager& m) { return m.unlockSam(0, std::make_shared<RFID::Key>(2, 0)); };
const Request SamCommand = [](RFID::Manager& m) {
    nlohmann::json result;
    return m.samCommand(0, 0, "getVersion", nlohmann::json::object(), result);
};

enum class Stage { Error, Idle, SearchingWithoutCard, CardFound, CardFoundUnknownLayout, CardFoundNoSAM };

void prepare(Engine& engine, Stage setup)
{
    switch (setup) {
    case Stage::Error:
        engine.driver->setPresent(false);
        engine.start();
        ASSERT_TRUE(engine.waitForState(State::Error));
        break;
    case Stage::Idle:
        engine.startIdle();
        break;
    case Stage::SearchingWithoutCard:
        engine.startIdle();
        ASSERT_TRUE(engine.manager->enableRF(false, 1, 0));
        break;
    case Stage::CardFound:
    case Stage::CardFoundNoSAM:
        engine.startWithCard(rivane_test::desfireCard(true));
        break;
    case Stage::CardFoundUnknownLayout:
        engine.startWithCard(rivane_test::desfireCard(false));
        break;
    }
}

TEST(RivaneRequests, EachStateRefusesWhatItCannotServe)
{
    const struct {
        Stage setup;
        const char* request;
        Request call;
        Code code;
        std::string text;
    } cases[] = {
        {Stage::Error, "beep", Beep, Code::DeviceNotInitialized, "Device not initialized"},
        {Stage::Error, "enableRF", EnableRF, Code::DeviceNotInitialized, "Device not initialized"},
        {Stage::Error, "disableRF", DisableRF, Code::DeviceNotInitialized, "Device not initialized"},
        {Stage::Error, "read", Read, Code::DeviceNotInitialized, "Device not initialized"},
        {Stage::Error, "samCommand", SamCommand, Code::DeviceNotInitialized, "Device not initialized"},
        {Stage::Error, "unlockSam", Unlock, Code::NoActiveSAM, "SAM in requested slot, is not initialized"},
        {Stage::Idle, "beep", Beep, Code::NoError, ""},
        {Stage::Idle, "write", Write, Code::DeviceRFNotEnabled, "Device RF not enabled"},
        {Stage::Idle, "samCommand", SamCommand, Code::NoActiveSAM, "SAM in requested slot, is not initialized"},
        {Stage::Idle, "unlockSam", Unlock, Code::NoActiveSAM, "SAM in requested slot, is not initialized"},
        {Stage::SearchingWithoutCard, "read", Read, Code::CardNotPresent, "Card not present"},
        {Stage::SearchingWithoutCard, "create", Create, Code::CardNotPresent, "Card not present"},
        {Stage::SearchingWithoutCard, "enableRF", EnableRF, Code::NoError, ""},
        {Stage::CardFound, "samCommand", SamCommand, Code::InvalidState,
         "Cannot execute SAM command while processing card"},
        {Stage::CardFound, "read", Read, Code::NoError, ""},
        {Stage::CardFound, "beep", Beep, Code::NoError, ""},
        {Stage::CardFoundUnknownLayout, "read", Read, Code::UnknownCardTemplate, "Unknown card template: auto"},
        {Stage::CardFoundNoSAM, "read", Read, Code::NoActiveSAM, "No active SAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        SCOPED_TRACE(static_cast<int>(c.setup));
        ScriptedTemplate layout("Scripted");
        Engine engine(rivane_test::testConfig(c.setup == Stage::CardFoundNoSAM));
        prepare(engine, c.setup);
        EXPECT_EQ(c.call(*engine.manager), c.code == Code::NoError);
        if (c.code != Code::NoError) {
            EXPECT_EQ(engine.manager->error().code(), c.code);
            EXPECT_EQ(engine.manager->error().what(), c.text);
        }
    }
}

TEST(RivaneRequests, ANamedTemplateBecomesTheCurrentLayoutReader)
{
    ScriptedTemplate detected("Scripted");
    ScriptedTemplate named("Other");
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    EXPECT_EQ(engine.manager->readCard("auto", 1, 0)->name(), "Scripted");
    EXPECT_EQ(engine.manager->readCard("Other", 1, 0)->name(), "Other");
    EXPECT_EQ(engine.manager->readCard("auto", 1, 0)->name(), "Other");
    EXPECT_EQ(engine.manager->readCard("", 3, 0)->data()["usageLog/_size"].toInt(), 3);
    EXPECT_EQ(detected.script().reads, 1);
    EXPECT_EQ(named.script().reads, 3);

    EXPECT_EQ(engine.manager->readCard("Missing", 1, 0), nullptr);
    EXPECT_EQ(engine.manager->error().what(), "Unknown card template: Missing");
    // The failed choice left no layout reader.
    EXPECT_EQ(engine.manager->readCard("auto", 1, 0), nullptr);
    EXPECT_EQ(engine.manager->error().code(), Code::UnknownCardTemplate);
}

TEST(RivaneRequests, WriteAndCreate)
{
    ScriptedTemplate layout("Scripted");
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    VariantMap data;
    data["balance"] = 12;
    const auto written = engine.manager->writeCard(data, "Scripted");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->data()["balance"].toInt(), 12);
    EXPECT_EQ(engine.driver->leds(), 7);  // until the next state change

    // Without data the created card comes back as made; with data, as written.
    const auto created = engine.manager->createCard("Scripted", VariantMap());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->data()["balance"].toInt(), 0);
    const auto createdWithData = engine.manager->createCard("Scripted", data);
    ASSERT_NE(createdWithData, nullptr);
    EXPECT_EQ(createdWithData->data()["balance"].toInt(), 12);
    EXPECT_EQ(layout.script().creates, 2);
    EXPECT_EQ(layout.script().writes, 2);

    layout.script().mode = rivane_test::LayoutScript::Fail;
    EXPECT_EQ(engine.manager->createCard("Scripted", data), nullptr);
    EXPECT_EQ(engine.manager->error().what(), "create: timeout");
    EXPECT_EQ(layout.script().writes, 2);  // no write after a failed create
}

TEST(RivaneRequests, AThrowingLayoutIsRefusedAndTheEngineGoesOn)
{
    ScriptedTemplate layout("Scripted");
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    VariantMap lacking;
    lacking["usageLog/_size"] = 1;
    EXPECT_EQ(engine.manager->writeCard(lacking, "auto"), nullptr);
    EXPECT_EQ(engine.manager->error().code(), Code::CardReadWriteError);
    EXPECT_EQ(engine.manager->error().what(), "Key not found: balance");
    EXPECT_NE(engine.manager->readCard("auto", 1, 0), nullptr);
}

TEST(RivaneRequests, ARequestBeforeTheEngineRunsTimesOut)
{
    Engine engine;
    auto maker = [d = engine.driver] { return std::shared_ptr<NFC::Driver>(d); };
    RFID::Manager manager(rivane_test::testConfig(), std::make_shared<NFC::Reader>(maker));
    const double started = Clock::monotonicMillis();
    EXPECT_EQ(manager.readCard("auto", 1, 0), nullptr);
    EXPECT_GE(Clock::monotonicMillis() - started, 9900);
    // Nothing was handled, and the answer says so.
    EXPECT_EQ(manager.error().code(), Code::RequestTimeout);
    EXPECT_EQ(manager.error().what(), "Request not queued: the card engine is not running or its queue is full");
}

// A write that outlives the caller's wait is answered with a time-out of its
// own that says the card may still change, never with an earlier request's
// error; its late outcome goes to the log; the next request starts clear; a
// retry of that write gets its answer without writing the card again, even
// after a first retry that timed out too.
TEST(RivaneRequests, ARequestThatOutlivesItsWaitAnswersWithItsOwnTimeOut)
{
    ScriptedTemplate layout("Scripted");
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> holdWrites{false};
    layout.script().duringWrite = [&] {
        if (holdWrites)
            std::lock_guard<std::mutex> wait(gate);
    };
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    VariantMap data;
    data["balance"] = 9;

    // An earlier failure leaves its error behind.
    layout.script().mode = rivane_test::LayoutScript::Fail;
    EXPECT_EQ(engine.manager->writeCard(data, "auto"), nullptr);
    EXPECT_EQ(engine.manager->error().what(), "writeData: timeout");
    layout.script().mode = rivane_test::LayoutScript::Succeed;

    testsupport::LogCapture capture;
    holdWrites = true;
    std::shared_ptr<RFID::Card> first;
    std::thread caller([&] { first = engine.manager->writeCard(data, "auto"); });
    ASSERT_TRUE(engine.waitFor([&] { return layout.script().writes == 2; }));
    // Its retry, queued while the write runs, times out as well.
    EXPECT_EQ(engine.manager->writeCard(data, "auto"), nullptr);
    caller.join();
    EXPECT_EQ(first, nullptr);
    const RFID::Error timedOut = engine.manager->error();
    EXPECT_EQ(timedOut.code(), Code::RequestTimeout);
    EXPECT_EQ(timedOut.what(), "Request not answered within 10000 ms: the operation may still complete on the card");
    EXPECT_EQ(timedOut.toJson()["what"], timedOut.what());

    // The write goes on and succeeds; the caller's error is not touched.
    closed.unlock();
    ASSERT_TRUE(engine.waitFor([&] { return layout.script().writes == 2; }));
    EXPECT_TRUE(engine.manager->status().state == State::CardFound);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(engine.manager->error().code(), Code::RequestTimeout);
    ASSERT_TRUE(engine.manager->beep(50, 2000, 10, 0));  // served after the late write
    EXPECT_FALSE(engine.manager->error());               // cleared when the beep started
    const auto lines = capture.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Late outcome of a request whose caller gave up: completed") != std::string::npos;
    }));

    // The client's next retry of the write it got no answer to is answered
    // with that write's card: the card is not written again.
    layout.script().mode = rivane_test::LayoutScript::Fail;
    holdWrites = false;
    const auto retried = engine.manager->writeCard(data, "auto");
    ASSERT_TRUE(retried) << engine.manager->error().what();
    EXPECT_EQ(retried->data()["balance"].toInt(), 9);
    EXPECT_EQ(layout.script().writes, 2);

    // A failure after a success is the new request's own, and so is the
    // next write of the same data: it is a write of its own.
    EXPECT_EQ(engine.manager->writeCard(data, "auto"), nullptr);
    EXPECT_EQ(engine.manager->error().what(), "writeData: timeout");
    EXPECT_EQ(layout.script().writes, 3);
}

// A card made anew between a write's time-out and its retry no longer holds
// that write: the retry writes it, and its answer is what the card holds.
TEST(RivaneRequests, ACreatedCardEndsTheMemoryOfAWriteItsCallerGaveUp)
{
    ScriptedTemplate layout("Scripted");
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    layout.script().duringWrite = [&] { std::lock_guard<std::mutex> wait(gate); };
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    VariantMap data;
    data["balance"] = 9;
    EXPECT_EQ(engine.manager->writeCard(data, "auto"), nullptr);
    EXPECT_EQ(engine.manager->error().code(), Code::RequestTimeout);
    closed.unlock();

    const auto created = engine.manager->createCard("auto", VariantMap());
    ASSERT_TRUE(created) << engine.manager->error().what();
    EXPECT_EQ(created->data()["balance"].toInt(), 0);
    const auto retried = engine.manager->writeCard(data, "auto");
    ASSERT_TRUE(retried) << engine.manager->error().what();
    EXPECT_EQ(layout.script().writes, 2);
    const auto read = engine.manager->readCard("auto", 0, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data()["balance"].toInt(), 9);
    EXPECT_EQ(retried->data()["balance"].toInt(), 9);
}

TEST(RivaneRequests, ALateAnswerNeverReachesTheCallerThatGaveUp)
{
    ScriptedTemplate layout("Scripted");
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    layout.script().duringRead = [&] { std::lock_guard<std::mutex> wait(gate); };
    Engine engine;
    engine.startWithCard(rivane_test::desfireCard(true));
    {
        // The read outlives the caller's wait; the caller's frame is gone
        // when the engine answers.
        std::shared_ptr<RFID::Card> card = engine.manager->readCard("auto", 1, 0);
        EXPECT_EQ(card, nullptr);
    }
    closed.unlock();
    ASSERT_TRUE(engine.manager->beep(50, 2000, 10, 0));  // served after the late answer
    EXPECT_EQ(layout.script().reads, 1);
}

TEST(RivaneRequests, FixedBeepsAreQueuedWithoutWaiting)
{
    Engine engine;
    engine.startIdle();
    const size_t before = engine.driver->beepLog().size();  // the opening test beep
    EXPECT_TRUE(engine.manager->beepOK());
    EXPECT_TRUE(engine.manager->beepError());
    ASSERT_TRUE(engine.manager->beep(1, 2, 3, 4));  // queued behind them
    const auto log = engine.driver->beepLog();
    using Beep = sim::SimDriver::Beep;
    EXPECT_EQ(std::vector<Beep>(log.begin() + static_cast<long>(before), log.end()),
              (std::vector<Beep>{{50, 2600, 70, 30}, {50, 1300, 70, 30}, {50, 1300, 70, 30}, {1, 2, 3, 4}}));
}

} // namespace

namespace {

// The engine remembers an unfinished write by the card, not by the layout
// reader: the card taken away and presented again, or read with another
// template between the try and the retry, gets a new reader, and the retry
// still appends each log entry once.
TEST(RivaneRequests, AnUnfinishedWriteOutlivesTheLayoutReader)
{
    RFID::Config config(nlohmann::json{{"samEnabled", false},
                                       {"device", "/dev/sim-rfid"},
                                       {"cardTypes", {{"desfire", {{"A9C003", "UlvoDESv3"}}}}}});
    Engine engine(config);
    auto card = std::make_shared<sim::DESFireCard>(sim::DESFireCard::Generation::EV1);
    ASSERT_EQ(card->loadImage(sim::imagePath("ulvodesv3-purse.img")), "");
    engine.startWithCard(card);
    const auto records = [&] {
        size_t n = 0;
        engine.driver->withLock([&] { n = card->file(0xA9C003, 10)->records.size(); });
        return n;
    };
    const auto write = [](uint32_t balance) {
        VariantMap data;
        data["balance"] = balance;
        for (unsigned i = 0; i < 2; ++i)
            data[String::format("usageLog/%u/transAmount", i)] = balance + i;
        data["usageLog/_size"] = 2u;
        return data;
    };
    const size_t before = records();

    // The last commit carried out, its answer lost; the card leaves and comes back.
    engine.driver->loseAnswerTo(0xC7, 2);
    EXPECT_FALSE(engine.manager->writeCard(write(300), "auto"));
    EXPECT_EQ(engine.manager->error().code(), Code::CardWriteOutcomeUnknown) << engine.manager->error().what();
    engine.driver->leave();
    ASSERT_TRUE(engine.waitFor([&] { return engine.removed.size() == 1; }));
    engine.driver->enter(card);
    ASSERT_TRUE(engine.waitFor([&] { return engine.found.size() == 2; }));
    ASSERT_TRUE(engine.manager->writeCard(write(300), "auto")) << engine.manager->error().what();
    EXPECT_EQ(records(), before + 2);

    // Another template read between the try and the retry.
    engine.driver->loseAnswerTo(0xC7, 2);
    EXPECT_FALSE(engine.manager->writeCard(write(400), "UlvoDESv3"));
    EXPECT_EQ(engine.manager->error().code(), Code::CardWriteOutcomeUnknown) << engine.manager->error().what();
    EXPECT_FALSE(engine.manager->readCard("UlvoDESv2", 0, 0));
    ASSERT_TRUE(engine.manager->writeCard(write(400), "UlvoDESv3")) << engine.manager->error().what();
    EXPECT_EQ(records(), before + 4);

    // The retry ended it: the same write again appends again.
    ASSERT_TRUE(engine.manager->writeCard(write(400), "UlvoDESv3")) << engine.manager->error().what();
    EXPECT_EQ(records(), before + 6);
}

} // namespace
