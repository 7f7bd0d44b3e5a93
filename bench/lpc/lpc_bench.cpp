// Frame encode and decode rates on a typical request and on the worst case
// (every byte 0x7E, so every byte is escaped), and the request round trip
// through the driver to the simulated board, which adds 0-20 ms before each
// response: median and 99th percentile, and how many time-outs fired (none
// may: the driver waits 150 ms).
#include "LPCDriver.h"
#include "Log.h"
#include "api/api.h"
#include "lpc/LpcBoard.h"

#include "PtyPair.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

API_Message_t makeMessage(bool worst)
{
    API_Message_t m{};
    m.ID = worst ? 0x7E : 8;
    m.Type = worst ? 0x7E : 0;
    m.Error = worst ? 0x7E : 0;
    m.SeqNo = worst ? 0x7E7E : 1234;
    m.Size = worst ? 246 : 60; // the largest frame the host receives; a short screen text
    for (int i = 0; i < m.Size; ++i)
        m.Data[i] = worst ? 0x7E : uint8_t('A' + i % 26);
    return m;
}

struct Sink {
    uint8_t bytes[1024];
    size_t length = 0;
    size_t frames = 0;
};

void put(uint8_t b, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    sink->bytes[sink->length++ % sizeof sink->bytes] = b;
}

void frame(const uint8_t*, uint16_t, void* user)
{
    ++static_cast<Sink*>(user)->frames;
}

std::vector<uint8_t> encode(const API_Message_t& m)
{
    Sink sink;
    HDLC_Context_t ctx{};
    HDLC_init(&ctx, put, nullptr, &sink);
    uint8_t buffer[256];
    HDLC_transmit(&ctx, buffer, API_message_serialise(&m, buffer));
    return std::vector<uint8_t>(sink.bytes, sink.bytes + sink.length);
}

void BM_Encode(benchmark::State& state)
{
    const API_Message_t m = makeMessage(state.range(0) != 0);
    Sink sink;
    HDLC_Context_t ctx{};
    HDLC_init(&ctx, put, nullptr, &sink);
    uint8_t buffer[256];
    for (auto _ : state) {
        sink.length = 0;
        HDLC_transmit(&ctx, buffer, API_message_serialise(&m, buffer));
        benchmark::DoNotOptimize(sink.length);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (API_HEADER_SIZE + m.Size));
    state.SetLabel(state.range(0) ? "every byte 0x7E" : "60-byte text");
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

void BM_Decode(benchmark::State& state)
{
    const API_Message_t m = makeMessage(state.range(0) != 0);
    const std::vector<uint8_t> line = encode(m);
    Sink sink;
    HDLC_Context_t ctx{};
    HDLC_init(&ctx, nullptr, frame, &sink);
    for (auto _ : state)
        for (uint8_t b : line)
            HDLC_octetReceived(&ctx, b);
    state.counters["frames"] = double(sink.frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
    state.SetLabel(state.range(0) ? "every byte 0x7E (line bytes)" : "60-byte text (line bytes)");
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

void BM_RoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Error); // the time-out warnings are counted, not printed
    testsupport::PtyPair line;
    sim::LpcBoard board(line);
    board.setLatency(std::chrono::milliseconds(0), std::chrono::milliseconds(20));
    LPCDriver driver;
    if (driver.open(line.slavePath(), 115200) != LPCDriver::Success) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    std::vector<double> times;
    int failures = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int channel = 0;
        failures += driver.getAudioChannel(channel) != LPCDriver::Success;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const size_t requests = board.requestCount();
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["retransmissions"] = double(requests - times.size());
    state.counters["failures"] = failures;
}
BENCHMARK(BM_RoundTrip)->Iterations(300)->Unit(benchmark::kMillisecond);

} // namespace
