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
#include "desfire/DESFireCard.h"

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

} // namespace
