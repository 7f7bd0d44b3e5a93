// Cost of a synchronous request through the card engine (facade readCard
// with an instant layout reader over the simulated reader), beside the bare
// synchronous round trip through a message service's queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <memory>
#include <thread>

#include "CardReaderFactory.h"
#include "Cards/RecordCodec.h"
#include "MQTTService.h"
#include "Mosquitto.h"
#include "PahoPeers.h"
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
    const RFID::CardFields& fields() const override
    {
        static const RFID::CardFields none;
        return none;
    }
    std::shared_ptr<RFID::Card> writeData(const VariantMap&) override { return nullptr; }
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

// Times reads of the card in the field with the named layout. Between reads
// another layout takes the card, so that every read makes a new reader with
// empty caches, as for a card tapped anew. The driver's counters start anew.
void timeFreshReads(benchmark::State& state, EngineOnCard& engine, unsigned usageLogs,
                    const std::string& layout = "UlvoDESv3", unsigned topupLogs = 0)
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
        if (!engine.manager().readCard(layout, usageLogs, topupLogs))
            state.SkipWithError("read failed");
    }
    RFID::CardReaderFactory::registerTemplate("Other", nullptr);
}


// Reads of a DESFire layout after `entries` usage entries were appended,
// each holding its number under `counterKey`.
void readLayout(benchmark::State& state, const std::string& layout, const std::string& image, unsigned entries,
                const std::string& counterKey)
{
    Log::setLevel(Log::Error);
    auto card = std::make_shared<sim::DESFireCard>();
    if (const std::string error = card->loadImage(sim::imagePath(image)); !error.empty()) {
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
        entry[counterKey] = i;
        log.set("usageLog/0", Variant(entry));
        log["usageLog/_size"] = 1u;
        engine.manager().writeCard(log, layout);
    }
    timeFreshReads(state, engine, entries, layout);
    const auto counters = engine.driver->counters();
    state.counters["exchanges"] = benchmark::Counter(double(counters.cardExchanges), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = benchmark::Counter(double(counters.cardBytes), benchmark::Counter::kAvgIterations);
}

// A UlvoDESv3 card with a purse and the given number of usage entries.
void BM_ReadUlvoDESv3(benchmark::State& state)
{
    readLayout(state, "UlvoDESv3", "ulvodesv3-purse.img", static_cast<unsigned>(state.range(0)), "transCounter");
}
BENCHMARK(BM_ReadUlvoDESv3)->Arg(0)->Arg(9)->UseRealTime();

// The other DESFire layouts on cards as they are created: UlvoDESv2 with 0
// or 9 usage entries (a read asks only for the records the log holds),
// UlvoDESv1 (its log header and newest entry are two reads of one file) and
// Ombel (three profiles, three authentications).
void BM_ReadDESFireLayout(benchmark::State& state, const std::string& layout, const std::string& image,
                          unsigned entries)
{
    readLayout(state, layout, image, entries, "transactionCounter");
}
BENCHMARK_CAPTURE(BM_ReadDESFireLayout, UlvoDESv2_0, std::string("UlvoDESv2"), std::string("ulvodesv2-new.img"), 0u)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadDESFireLayout, UlvoDESv2_9, std::string("UlvoDESv2"), std::string("ulvodesv2-new.img"), 9u)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadDESFireLayout, UlvoDESv1, std::string("UlvoDESv1"), std::string("ulvodesv1-fullring.img"),
                  0u)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadDESFireLayout, Ombel, std::string("Ombel"), std::string("ombel-new.img"), 0u)->UseRealTime();

// A personalised UlvoDESv3 card and the production SAM with its unlock key,
// in a working folder of their own for the SAM manager's key store (removed
// at the end).
struct Production {
    explicit Production(benchmark::State& state)
    {
        Log::setLevel(Log::Error);
        if (!::mkdtemp(folder) || ::chdir(folder) != 0) {
            state.SkipWithError("no working folder");
            return;
        }
        for (const std::string& error : {card->loadImage(sim::imagePath("ulvodesv3-production.img")),
                                          sam->loadImage(sim::imagePath("sam-production.sam"))})
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
        ready = true;
    }
    ~Production()
    {
        std::remove((std::string(folder) + "/ks.dat").c_str());
        ::rmdir(folder);
    }

    char folder[32] = "/tmp/rivane-bench-XXXXXX";
    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<sim::MifareSamAV2> sam = std::make_shared<sim::MifareSamAV2>();
    const nlohmann::json settings{
        {"samUnlockKeys", {{"KEY1", {{"position", 2}, {"version", 0}, {"data", "7F3A9C51E20B64D8A15C37F09E2B4D6A"}}}}}};
    bool ready = false;
};

// A personalised UlvoDESv3 card read through the local SAM, which derives
// the card key for each read; SAM APDUs counted beside the card exchanges.
void BM_ReadUlvoDESv3Production(benchmark::State& state)
{
    Production production(state);
    if (!production.ready)
        return;
    {
        EngineOnCard engine(production.card, production.settings, production.sam);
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
}
BENCHMARK(BM_ReadUlvoDESv3Production)->UseRealTime();

// A personalised KavrelDES card (DESFire EV2) read through its SAM: no logs,
// or every log entry after two usage and two top-up entries were written
// (one EV2First per read, a second after the usage log's end, and one SAM
// MAC check per top-up record).
void BM_ReadKavrelDES(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    char folder[] = "/tmp/rivane-bench-XXXXXX";
    if (!::mkdtemp(folder) || ::chdir(folder) != 0) {
        state.SkipWithError("no working folder");
        return;
    }
    auto card = std::make_shared<sim::DESFireCard>(sim::DESFireCard::Generation::EV2);
    auto sam = std::make_shared<sim::MifareSamAV2>();
    for (const std::string& error : {card->loadImage(sim::imagePath("kavreldes-personalised.img")),
                                      sam->loadImage(sim::imagePath("sam-kavreldes.sam"))})
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    const nlohmann::json settings{
        {"samUnlockKeys", {{"KEY1", {{"position", 2}, {"version", 0}, {"data", "7F3A9C51E20B64D8A15C37F09E2B4D6A"}}}}}};
    const unsigned logs = static_cast<unsigned>(state.range(0));
    {
        EngineOnCard engine(card, settings, sam);
        if (!engine.waitForCard()) {
            state.SkipWithError("card not found");
            return;
        }
        if (logs) {
            VariantMap entries;
            entries["usageLog/_size"] = 2u;
            entries["usageLog/0/amountDebited"] = 300u;
            entries["usageLog/1/amountDebited"] = 400u;
            entries["topupLog/_size"] = 2u;
            entries["topupLog/0/amountCredited"] = 1000u;
            entries["topupLog/1/amountCredited"] = 3000u;
            if (!engine.manager().writeCard(entries, "KavrelDES")) {
                state.SkipWithError("logs not written");
                return;
            }
        }
        timeFreshReads(state, engine, logs, "KavrelDES", logs);
        const auto counters = engine.driver->counters();
        const auto perRead = benchmark::Counter::kAvgIterations;
        state.counters["exchanges"] = benchmark::Counter(double(counters.cardExchanges), perRead);
        state.counters["bytes"] = benchmark::Counter(double(counters.cardBytes), perRead);
        state.counters["samApdus"] = benchmark::Counter(double(counters.samApdus), perRead);
    }
    std::remove((std::string(folder) + "/ks.dat").c_str());
    ::rmdir(folder);
}
BENCHMARK(BM_ReadKavrelDES)->Arg(0)->Arg(5)->UseRealTime();

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(p * double(samples.size() - 1) + 0.5))];
}

// Round trips through the broker of Rivane's MQTT interface on the engine
// over the simulated reader (a personalised UlvoDESv3 card in the field, the
// production SAM in slot 0): status/get, answered from the engine's state,
// and card/read, a read of the card in the field; beside a bare Paho echo in
// the same run. p50 and p99 in microseconds, ratios over the echo's p50.
void BM_MQTTRoundTrips(benchmark::State& state)
{
    Production production(state);
    if (!production.ready)
        return;
    {
        testsupport::Mosquitto::Options quiet;
        quiet.quiet = true;
        testsupport::Mosquitto broker(quiet);
        EngineOnCard engine(production.card, production.settings, production.sam);
        if (!engine.waitForCard()) {
            state.SkipWithError("card not found");
            return;
        }
        IPC::MQTT::Service service(IPC::MQTT::Config(nlohmann::json{{"url", broker.url()}}), engine.manager());
        service.run(false);
        if (!service.waitConnected(20000)) {
            state.SkipWithError("no broker");
            return;
        }
        testsupport::PahoEcho echo(broker.url(), "bench/echo", "bench-rivane-echo");
        testsupport::PahoRequester driver(broker.url(), "bench-rivane-driver", std::chrono::seconds(15));
        driver.listen("ulvo/rfid/#");
        driver.listen("bench/#");
        std::vector<double> status, read, paho;
        auto timed = [&](std::vector<double>& samples, const char* topic, const char* reply) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::string answer = driver.ask(topic, reply);
            samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            return answer;
        };
        try {
            // The subscriptions settle before the first measured exchange.
            driver.ask("ulvo/rfid/status/get/request/0", "ulvo/rfid/status/get/response/0");
            driver.ask("bench/echo", "bench/echo/reply");
            for (auto _ : state) {
                timed(status, "ulvo/rfid/status/get/request/1", "ulvo/rfid/status/get/response/1");
                if (timed(read, "ulvo/rfid/card/read/request/2", "ulvo/rfid/card/read/response/2")
                        .find("\"completed\":true") == std::string::npos)
                    state.SkipWithError("read failed");
                timed(paho, "bench/echo", "bench/echo/reply");
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        service.stop();
        service.waitStop();
        const double echo50 = percentile(paho, 0.5);
        state.counters["status_p50_us"] = percentile(status, 0.5);
        state.counters["status_p99_us"] = percentile(status, 0.99);
        state.counters["read_p50_us"] = percentile(read, 0.5);
        state.counters["read_p99_us"] = percentile(read, 0.99);
        state.counters["paho_p50_us"] = echo50;
        state.counters["paho_p99_us"] = percentile(paho, 0.99);
        if (echo50 > 0) {
            state.counters["status_ratio"] = percentile(status, 0.5) / echo50;
            state.counters["read_ratio"] = percentile(read, 0.5) / echo50;
        }
    }
}
BENCHMARK(BM_MQTTRoundTrips)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

// --- list-entry check ------------------------------------------------------------

// The check of a written log list before anything is sent, for n one-field
// entries as a client's JSON brings them (4,679 fill the 64 KB card-data
// bound); its time should grow with n, not with its square.
void BM_ListEntryCheck(benchmark::State& state)
{
    const auto entries = static_cast<size_t>(state.range(0));
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < entries; ++i)
        list.push_back({{"transAmount", i}});
    VariantMap data;
    data.fromJson({{"balance", 1}, {"usageLog", list}});
    const RFID::records::Record record{{{"transAmount", RFID::records::Kind::U32}}};
    for (auto _ : state) {
        const auto checked = RFID::records::logEntries(data, "usageLog", record);
        if (checked.size() != entries)
            state.SkipWithError("entries refused");
        benchmark::DoNotOptimize(checked.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListEntryCheck)
    ->RangeMultiplier(4)
    ->Range(64, 4096)
    ->Arg(4679)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace

