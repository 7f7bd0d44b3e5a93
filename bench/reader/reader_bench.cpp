// Host-side time and frames for one DESFire read through the SAM: over the
// Z2151 line to the simulated terminal (its line time emulated at 115200
// baud), and through the in-process simulated reader.
//
// Real time includes the emulated line; CPU time is this process's side of
// the exchange (the terminal runs on its own thread). "frames" counts the
// frames sent per read: Z2151 requests, or card and SAM exchanges in process.
// Over Z2151, "line_ms" is the time the bytes of those requests and their
// replies take on the line at 115200 baud 8N1, and "line_share" that time
// over the real time of the read: what is left is the host's share.
#include "Common/ISO14443.h"
#include "Common/ISO7816.h"
#include "Dedad/DedadDriver.h"
#include "Log.h"
#include "PtyPair.h"
#include "cards/SimDriver.h"
#include "reader_fixture.h"
#include "terminal/PaymentTerminal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace readertest;

// The Z2151 driver opened on a pty with the terminal behind it.
struct Z2151Rig {
    testsupport::PtyPair pty;
    SamAndCard cards;
    sim::PaymentTerminal terminal{pty, [] {
                                      sim::PaymentTerminal::Options o;
                                      o.baud = 115200;
                                      o.emulateLineTime = true;
                                      return o;
                                  }()};
    std::shared_ptr<DedadRemote::Driver> driver = std::make_shared<DedadRemote::Driver>();

    bool open()
    {
        terminal.enter(cards.card);
        terminal.insert(SAM_SLOT, cards.sam);
        return driver->open(pty.slavePath(), 115200, nullptr);
    }
    size_t frames() const { return terminal.framesIn(); }
    size_t lineBytes() const { return terminal.bytesIn() + terminal.bytesOut(); }
};

// The in-process simulated reader.
struct InProcessRig {
    SamAndCard cards;
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(4);

    bool open()
    {
        driver->enter(cards.card);
        driver->insert(SAM_SLOT, cards.sam);
        return driver->open("sim", 0, nullptr);
    }
    size_t frames() const { return driver->sentFrames().size() + cards.sam->log().size(); }
    size_t lineBytes() const { return 0; } // no line
};

std::shared_ptr<NFC::DESFire> findCard(const std::shared_ptr<NFC::Driver>& driver)
{
    int type = 0;
    Bytes uid, ats;
    if (!driver->searchTag(type, uid, ats, 200))
        return nullptr;
    return std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
}

template <typename Rig>
void DESFireReadThroughSam(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    Rig rig;
    if (!rig.open() || !rig.driver->enableRF()) {
        state.SkipWithError("reader did not open");
        return;
    }
    auto slot = std::make_shared<NFC::ISO7816>(rig.driver, SAM_SLOT);
    Bytes atr;
    if (!slot->powerOn(&atr)) {
        state.SkipWithError("SAM did not power on");
        return;
    }
    auto sam = std::make_shared<NFC::MifareSAM>(slot, atr);
    auto tag = findCard(rig.driver);
    if (!sam->setDefaultPPS() || sam->lockUnlock(UNLOCK_KEY, 0, 0) != 0 || !tag || createFile(*tag, sam) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }

    const size_t framesBefore = rig.frames();
    const size_t bytesBefore = rig.lineBytes();
    Bytes data;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        tag = findCard(rig.driver);
        if (!tag || readFile(*tag, sam, data) != 0 || data != fileContent()) {
            state.SkipWithError("read failed");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["frames"] =
        benchmark::Counter(double(rig.frames() - framesBefore), benchmark::Counter::kAvgIterations);
    if (const size_t bytes = rig.lineBytes() - bytesBefore; bytes > 0) {
        constexpr double lineBytesPerSecond = 115200 / 10.0; // 8N1
        const double lineSeconds = double(bytes) / lineBytesPerSecond;
        state.counters["line_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
        state.counters["line_ms"] = benchmark::Counter(lineSeconds * 1000, benchmark::Counter::kAvgIterations);
        state.counters["line_share"] = lineSeconds / seconds;
    }
}

BENCHMARK_TEMPLATE(DESFireReadThroughSam, Z2151Rig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(DESFireReadThroughSam, InProcessRig)->Unit(benchmark::kMicrosecond);

} // namespace
