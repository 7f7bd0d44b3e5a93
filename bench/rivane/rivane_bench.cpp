// Cost of a synchronous request through the card engine (facade readCard
// with an instant layout reader over the simulated reader), beside the bare
// synchronous round trip through a message service's queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CardReaderFactory.h"
#include "Log.h"
#include "MsgService.h"
#include "RFIDConfig.h"
#include "RFIDManager.h"
#include "Signal.h"
#include "cards/SimDriver.h"
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"

#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int CallTimeoutMs = 10000;

// --- bare message service ----------------------------------------------------

struct Request {
    int value;
    std::shared_ptr<Signal<int, int>> done;
};

class Echo : public MsgService<Echo> {
public:
    Echo() : MsgService("Echo") {}
    ~Echo() override
    {
        stop();
        waitStop();
    }
    void onMessage(Request request) { request.done->emit(0, request.value + 1); }
};

void BM_BareServiceRoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    Echo echo;
    echo.run(false);
    int value = 0;
    for (auto _ : state) {
        auto done = std::make_shared<Signal<int, int>>();
        auto result = std::make_shared<int>(-1);
        done->connect([result](int, int answer) { *result = answer; });
        echo.sendMsg(Request{value, done});
        if (!done->wait(CallTimeoutMs))
            state.SkipWithError("no answer");
        value = *result;
    }
}
BENCHMARK(BM_BareServiceRoundTrip)->UseRealTime();

// --- card engine -----------------------------------------------------------------

class InstantReader : public RFID::CardReader {
public:
    explicit InstantReader(std::shared_ptr<NFC::Tag> tag) : CardReader("Instant", std::move(tag), nullptr) {}
    std::shared_ptr<RFID::Card> create() override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned, unsigned) override
    {
        m_card = RFID::Card::make(m_tag, m_name);
        m_card->data()["balance"] = 5;
        return m_card->clone();
    }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
};

void BM_EngineReadCardRoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    RFID::CardReaderFactory::registerTemplate(
        "Instant", [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::SAMList&, unsigned) {
            return std::make_shared<InstantReader>(tag);
        });
    auto driver = std::make_shared<sim::SimDriver>(2);
    driver->setSearchWaits(true);
    auto card = std::make_shared<sim::DESFireCard>();
    card->addApplication(0xA9C003, 0x0F, {sim::DESFireCard::Key{}});
    driver->enter(card);
    const RFID::Config config(nlohmann::json{{"samEnabled", false},
                                             {"cardTypes", {{"desfire", {{"A9C003", "Instant"}}}}}});
    RFID::Manager manager(config, std::make_shared<NFC::Reader>([driver] { return std::shared_ptr<NFC::Driver>(driver); }));
    std::atomic<bool> ready{false};
    std::atomic<bool> found{false};
    manager.infoChanged.connect([&](RFID::Info) { ready = true; });
    std::atomic<bool> finished{false};
    manager.cardFound.connect([&](std::shared_ptr<NFC::Tag>) { found = true; });
    std::thread loop([&] {
        manager.runSync();
        finished = true;
    });
    // Requests sent before the loop runs are not queued.
    while (!ready)
        std::this_thread::yield();
    if (!manager.enableRF(false, 1, 0))
        state.SkipWithError("RF not enabled");
    while (!found && state.error_occurred() == false)
        std::this_thread::yield();
    for (auto _ : state) {
        if (!manager.readCard("auto", 1, 0))
            state.SkipWithError("read failed");
    }
    while (!finished) {
        manager.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    loop.join();
    RFID::CardReaderFactory::registerTemplate("Instant", nullptr);
}
BENCHMARK(BM_EngineReadCardRoundTrip)->UseRealTime();

// --- card read latency per layout ------------------------------------------------

// Runs an engine over the simulated reader with the card in the field until
// the card is found.
class EngineOnCard {
public:
    // A contact card in `sam` goes into slot 0, one in `second` into slot 1
    // (SAMs enabled by `settings`).
    explicit EngineOnCard(std::shared_ptr<sim::ContactlessCard> card,
                          const nlohmann::json& settings = {{"samEnabled", false}},
                          std::shared_ptr<sim::ContactCard> sam = nullptr,
                          std::shared_ptr<sim::ContactCard> second = nullptr)
        : driver(std::make_shared<sim::SimDriver>(second ? 2 : sam ? 1 : 0)),
          m_manager(RFID::Config(settings),
                    std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); }))
    {
        if (sam)
            driver->insert(0, std::move(sam));
        if (second)
            driver->insert(1, std::move(second));
        driver->setSearchWaits(true);
        driver->enter(std::move(card));
        m_manager.infoChanged.connect([this](RFID::Info) { m_ready = true; });
        m_manager.cardFound.connect([this](std::shared_ptr<NFC::Tag>) { m_found = true; });
        m_loop = std::thread([this] {
            m_manager.runSync();
            m_finished = true;
        });
        while (!m_ready)
            std::this_thread::yield();
    }
    ~EngineOnCard()
    {
        while (!m_finished) {
            m_manager.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_loop.join();
    }
    bool waitForCard()
    {
        if (!m_manager.enableRF(false, 0, 0))
            return false;
        while (!m_found)
            std::this_thread::yield();
        return true;
    }
    RFID::Manager& manager() { return m_manager; }

    std::shared_ptr<sim::SimDriver> driver;

private:
    RFID::Manager m_manager;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_found{false};
    std::atomic<bool> m_finished{false};
    std::thread m_loop;
};

// Times reads of the card in the field by a layout. Between reads another
// layout takes the card, so that every read makes a new reader with empty
// caches, as for a card tapped anew. The driver's counters start anew.
void timeFreshReads(benchmark::State& state, EngineOnCard& engine, unsigned usageLogs,
                    const std::string& layout = "UlvoDESv3")
{
    RFID::CardReaderFactory::registerTemplate(
        "Other", [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::SAMList&, unsigned) {
            return std::make_shared<InstantReader>(tag);
        });
    engine.driver->resetCounters();
    for (auto _ : state) {
        state.PauseTiming();
        engine.manager().readCard("Other", 0, 0);
        state.ResumeTiming();
        if (!engine.manager().readCard(layout, usageLogs, 0))
            state.SkipWithError("read failed");
    }
    RFID::CardReaderFactory::registerTemplate("Other", nullptr);
}

// A UlvoDESv3 card with a purse and the given number of usage entries.
void BM_ReadUlvoDESv3(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const unsigned entries = static_cast<unsigned>(state.range(0));
    auto card = std::make_shared<sim::DESFireCard>();
    if (const std::string error = card->loadImage(sim::imagePath("ulvodesv3-purse.img")); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    EngineOnCard engine(card);
    if (!engine.waitForCard()) {
        state.SkipWithError("card not found");
        return;
    }
    for (unsigned i = 0; i < entries; ++i) {
        VariantMap log;
        VariantMap entry;
        entry["transCounter"] = i;
        log.set("usageLog/0", Variant(entry));
        log["usageLog/_size"] = 1u;
        engine.manager().writeCard(log, "auto");
    }
    timeFreshReads(state, engine, entries);
    const auto counters = engine.driver->counters();
    state.counters["exchanges"] = benchmark::Counter(double(counters.cardExchanges), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = benchmark::Counter(double(counters.cardBytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadUlvoDESv3)->Arg(0)->Arg(9)->UseRealTime();

// A personalised UlvoDESv3 card read through the local SAM, which derives
// the card key for each read; SAM APDUs counted beside the card exchanges.
void BM_ReadUlvoDESv3Production(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    // The SAM manager keeps its key store in the working folder.
    char folder[] = "/tmp/rivane-bench-XXXXXX";
    if (!::mkdtemp(folder) || ::chdir(folder) != 0) {
        state.SkipWithError("no working folder");
        return;
    }
    auto card = std::make_shared<sim::DESFireCard>();
    auto sam = std::make_shared<sim::MifareSamAV2>();
    for (const std::string& error : {card->loadImage(sim::imagePath("ulvodesv3-production.img")),
                                      sam->loadImage(sim::imagePath("sam-production.sam"))})
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    const nlohmann::json settings{
        {"samUnlockKeys",
         {{"KEY1", {{"position", 2}, {"version", 0}, {"data", "7F3A9C51E20B64D8A15C37F09E2B4D6A"}}}}}};
    {
        EngineOnCard engine(card, settings, sam);
        if (!engine.waitForCard()) {
            state.SkipWithError("card not found");
            return;
        }
        timeFreshReads(state, engine, 1);
        const auto counters = engine.driver->counters();
        const auto perRead = benchmark::Counter::kAvgIterations;
        state.counters["exchanges"] = benchmark::Counter(double(counters.cardExchanges), perRead);
        state.counters["samApdus"] = benchmark::Counter(double(counters.samApdus), perRead);
        state.counters["samBytes"] = benchmark::Counter(double(counters.samBytes), perRead);
    }
    std::remove((std::string(folder) + "/ks.dat").c_str());
    ::rmdir(folder);
}
BENCHMARK(BM_ReadUlvoDESv3Production)->UseRealTime();

// The Ultralight layouts through the local SAM(s) of sim/images/
// sam-ultralight.sam, on a card the layout has just created. Argument 0: the
// layout (0 UlvoLUC, 1 UlvoLUCv2, 2 KavrelLUC); argument 1: 0 for a new
// reader every read, 1 for the reader that read before (its password, keys,
// authentication and page cache known).
void BM_ReadUltralight(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const char* const layouts[] = {"UlvoLUC", "UlvoLUCv2", "KavrelLUC"};
    const std::string layout = layouts[state.range(0)];
    const bool ultralightC = state.range(0) == 2;
    char folder[] = "/tmp/rivane-bench-XXXXXX";
    if (!::mkdtemp(folder) || ::chdir(folder) != 0) {
        state.SkipWithError("no working folder");
        return;
    }
    const sim::Bytes uid{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0x86};
    std::shared_ptr<sim::ContactlessCard> card;
    if (ultralightC)
        card = std::make_shared<sim::UltralightCCard>(uid);
    else
        card = std::make_shared<sim::UltralightEV1Card>(uid);
    std::shared_ptr<sim::MifareSamAV2> sams[2];
    for (auto& sam : sams) {
        sam = std::make_shared<sim::MifareSamAV2>();
        if (const std::string error = sam->loadImage(sim::imagePath("sam-ultralight.sam")); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    const nlohmann::json settings{
        {"samUnlockKeys",
         {{"KEY1", {{"position", 2}, {"version", 0}, {"data", "2B7E151628AED2A6ABF7158809CF4F3C"}}}}},
        {"cardTypes", {{"ultralight", {"UlvoLUC", "UlvoLUCv2", "KavrelLUC"}}}}};
    {
        EngineOnCard engine(card, settings, sams[0], ultralightC ? sams[1] : nullptr);
        if (!engine.waitForCard() || !engine.manager().createCard(layout, VariantMap())) {
            state.SkipWithError("card not created");
            return;
        }
        if (state.range(1) == 0) {
            timeFreshReads(state, engine, 0, layout);
        } else {
            engine.driver->resetCounters();
            for (auto _ : state)
                if (!engine.manager().readCard(layout, 0, 0))
                    state.SkipWithError("read failed");
        }
        const auto counters = engine.driver->counters();
        const auto perRead = benchmark::Counter::kAvgIterations;
        state.counters["exchanges"] = benchmark::Counter(double(counters.cardExchanges), perRead);
        state.counters["samApdus"] = benchmark::Counter(double(counters.samApdus), perRead);
    }
    std::remove((std::string(folder) + "/ks.dat").c_str());
    ::rmdir(folder);
}
BENCHMARK(BM_ReadUltralight)->ArgsProduct({{0, 1, 2}, {0, 1}})->UseRealTime();

} // namespace
