// One card validation over the reader simulator: the reader's gap between
// writes times the number of exchanges dominates the wall time, so the card
// and SAM exchange counts are the figures to keep: the card exchange frames,
// every frame sent to the reader (detection, card and SAM), and the commands
// the SAM model received. Each iteration serves a new card.
#include "calypso/CardAccess.h"
#include "calypso/Commands.h"
#include "calypso/Rules.h"
#include "calypso/Trace.h"
#include "calypso/Utils.h"
#include "coupler/Coupler.h"
#include "coupler/SamSlots.h"
#include "coupler/tests/coupler_fixture.h"
#include "dedad-reader/DedadReader.h"

#include "calypso/CalypsoCard.h"
#include "calypso/CalypsoSam.h"

#include "PtyPair.h"
#include "TempDir.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// The reader's card exchange frame (command byte 2).
constexpr uint8_t CardExchangeFrame = 2;

// The write reached the card model: exactly one CLOSE SECURE SESSION.
bool closedOneSession(const sim::CalypsoCard& card)
{
    int closes = 0;
    for (const sim::Bytes& apdu : card.apdus())
        closes += apdu.size() > 1 && apdu[1] == 0x8E;
    return closes == 1;
}

void validation(benchmark::State& st)
{
    testsupport::TempDir trace;
    CscTraceSetFolder(trace.path());
    testsupport::PtyPair pty;
    sim::DedadReader reader(pty, {115200, std::string("\"1.9-2\"")});
    sim::CalypsoCard::Scenario scenario = sim::CalypsoCard::loadScenarios(HALVIK_CARDS).at("israeli");
    auto card = std::make_shared<sim::CalypsoCard>(scenario);
    auto sam = std::make_shared<sim::CalypsoSam>();
    reader.insert(1, sam);
    reader.place(card, sim::DedadReader::KindIsoB);
    halviktest::resetCoupler(pty.slavePath());
    calInstallCommands();
    if (DedadCoreRegister() != 0 || CscCoupleurOpen(4) != 0) {
        st.SkipWithError("reader not opened");
        return;
    }
    // The version read tells the core that a 1.x reader leaves the Calypso
    // commands and their secure sessions to the host (as the facade does);
    // without it the reader's own canned operations would be counted.
    uint8_t version[160] = {};
    if (DedadGetVersion(version) <= 4) {
        st.SkipWithError("no reader version");
        return;
    }
    uint32_t one = 1, four = 4;
    CscCoupleurSetSamInfo(0, 31, &one, sizeof one);
    CscCoupleurSetSamInfo(0, 33, &four, sizeof four);
    if (CscCoupleurOpenSam(0) != 1) {
        st.SkipWithError("SAM not opened");
        return;
    }
    double cardExchanges = 0, samExchanges = 0, allFrames = 0;
    const CscValidationContext context{3, 42, 60, 2, 0};
    uint8_t passenger = 0;
    for (auto _ : st) {
        // Each validation is a new passenger's card: the same card again
        // would be reported as already served.
        st.PauseTiming();
        scenario.uid = {0x10, 0x20, 0x30, ++passenger};
        card = std::make_shared<sim::CalypsoCard>(scenario);
        reader.place(card, sim::DedadReader::KindIsoB);
        st.ResumeTiming();
        const size_t framesBefore = reader.frames().size();
        const size_t samBefore = sam->commands().size();
        int found = 0;
        for (int i = 0; i < 100 && found != 1; ++i)
            found = CscCoupleurCardIsPresent(0);
        CscCoupleurSetAppliKind(1);
        CscCoupleurSelectApplication(reinterpret_cast<const uint8_t*>("1TIC.ICA"), 8);
        CscInitCard();
        CalTakeSnapshot();
        ContractsValidClear();
        CscTestEnvironment();
        CscValidationState state;
        CscTestLastEvent(context, &state);
        int pointer = 0, action = 0;
        for (int i = 0; i < 8; ++i) {
            const int r = CscGetNextContract(&state, context, &pointer, &action);
            if (r == CscErrNoMoreContracts)
                break;
            if (r == CscOk && action != 0)
                CscAddContractValid(pointer, action, 0, false, false, 1);
        }
        if (g_CscValid.count == 0) {
            Csc_ParsContractM(1, 3);
            Csc_ParsCounter(1, 3);
            ContractsValidAdd(1, 4, CscActFirstBoarding, 1, 3, 0, 1, 0, false, false);
        }
        CscValidItem& item = g_CscValid.items[0];
        item.newCounterValue = g_IsrCard.contracts[item.pointer][IsrSlot::CtCounterValue];
        CscWriteRequest rq;
        rq.pointer = item.pointer;
        rq.action = item.action;
        rq.device = 77;
        rq.provider = 3;
        rq.line = 42;
        card->clearLog();
        if (CscWriteValidationRequest(rq) != CscOk || !closedOneSession(*card)) {
            st.SkipWithError("validation not written");
            break;
        }
        const double samNow = double(sam->commands().size() - samBefore);
        samExchanges += samNow;
        const auto frames = reader.frames();
        for (size_t i = framesBefore; i < frames.size(); ++i)
            cardExchanges += frames[i].command == CardExchangeFrame;
        allFrames += double(frames.size() - framesBefore);
    }
    st.counters["reader_frames"] = benchmark::Counter(allFrames, benchmark::Counter::kAvgIterations);
    st.counters["card_exchanges"] = benchmark::Counter(cardExchanges, benchmark::Counter::kAvgIterations);
    st.counters["sam_commands"] = benchmark::Counter(samExchanges, benchmark::Counter::kAvgIterations);
    CscCoupleurCloseSam();
    CscCoupleurClose();
    CscTraceSetFolder("");
}
BENCHMARK(validation)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
