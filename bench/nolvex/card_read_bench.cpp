// An end-to-end card read on the RC663 rig: waitCard with ISO 14443-4
// priority, then ten 16-byte APDUs to a DESFire card, from the client
// classes through the in-process transport, the operation server and the
// facade down to the RC663 model. Besides wall time it reports the chip's
// register and FIFO accesses per step: each one is an SPI transfer on the
// terminal, so these counts are the budget to keep.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "CISOLayer4.h"
#include "CProtocolExt.h"
#include "CReader.h"
#include "CTransportLocal.h"
#include "TempDir.h"
#include "terminal-rig/TerminalRig.h"

namespace {

struct Rig {
    Rig()
    {
        dir.write("scenario.json", R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "desfire"}]})");
        dir.write("nolvex.json", R"({"chipKind": 1})");
        setenv("NOLVEX_SETTINGS", dir.file("nolvex.json").c_str(), 1);
        std::string error;
        rig = sim::TerminalRig::load(dir.file("scenario.json"), &error);
        if (!rig)
            std::abort();
    }
    ~Rig() { unsetenv("NOLVEX_SETTINGS"); }

    size_t accesses() const
    {
        const auto c = rig->rc663()->counts();
        return c.regReads + c.regWrites + c.fifoReads + c.fifoWrites;
    }

    testsupport::TempDir dir;
    std::unique_ptr<sim::TerminalRig> rig;
    nfc::CTransportLocal transport;
    nfc::CProtocolExt packet{transport};
    nfc::CReader reader{packet};
    nfc::CISOLayer4 layer4{packet};
};

// A DESFire ReadData of 16 bytes from file 1 wrapped as an ISO 7816 APDU:
// 16 bytes on the air.
const std::string APDU("\x90\xBD\x00\x00\x07\x01\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00", 16);

void CardRead(benchmark::State& state)
{
    Rig r;
    std::string uid, ats, answer;
    uint32_t type = 0;
    double waitAccesses = 0, apduAccesses = 0;
    for (auto _ : state) {
        r.reader.resetField();
        r.rig->rc663()->clearCounts();
        if (!r.reader.waitCard(0xFF, &uid, &ats, &type, 1000, true))
            state.SkipWithError("no card");
        waitAccesses += double(r.accesses());
        r.rig->rc663()->clearCounts();
        for (int i = 0; i < 10; ++i)
            if (!r.layer4.exchangeTPDU(APDU, &answer))
                state.SkipWithError("exchange failed");
        apduAccesses += double(r.accesses()) / 10;
    }
    const double n = double(state.iterations());
    state.counters["waitCard_accesses"] = waitAccesses / n;
    state.counters["apdu_accesses"] = apduAccesses / n;
}
BENCHMARK(CardRead)->Unit(benchmark::kMillisecond);

} // namespace
