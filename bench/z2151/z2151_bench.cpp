// Cost of the Z2151 frame path for payloads of 8 B to 4 KiB: building a
// frame from a message, the CRC alone, and finding and parsing a frame.
#include "Z2151/Message.h"

#include <benchmark/benchmark.h>

using namespace Z2151;

namespace {

// A reply-shaped message whose payload is `size` bytes: result item, then data.
Message messageOfSize(size_t size)
{
    Message m;
    m.pushInt(TagResult, 1, 0);
    const size_t data = size > 7 ? size - 7 : 0;
    Bytes bytes(data);
    for (size_t i = 0; i < data; ++i)
        bytes[i] = uint8_t(i * 31 + 7);
    m.pushVec(TagData, bytes);
    return m;
}

void BM_FrameBuild(benchmark::State& state)
{
    const Message m = messageOfSize(size_t(state.range(0)));
    for (auto _ : state) {
        Bytes frame = Frame::build(m.serialize());
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc16(benchmark::State& state)
{
    const Bytes data = messageOfSize(size_t(state.range(0))).serialize();
    for (auto _ : state)
        benchmark::DoNotOptimize(Frame::crc16(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_FrameParse(benchmark::State& state)
{
    Bytes stream{0x00, 'r', 'x'}; // a little noise before the frame
    const Bytes frame = Frame::build(messageOfSize(size_t(state.range(0))).serialize());
    stream.insert(stream.end(), frame.begin(), frame.end());
    for (auto _ : state) {
        FrameScanner scanner;
        size_t at = 0;
        FrameScanner::Event event = FrameScanner::Event::None;
        while (event == FrameScanner::Event::None && at < stream.size()) {
            const size_t n = std::min(scanner.wanted(), stream.size() - at);
            event = scanner.feed(stream.data() + at, n);
            at += n;
        }
        Message m;
        m.deserialize(scanner.payload());
        benchmark::DoNotOptimize(m.popInt(TagResult));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_FrameBuild)->RangeMultiplier(8)->Range(8, 4096);
BENCHMARK(BM_Crc16)->RangeMultiplier(8)->Range(8, 4096);
BENCHMARK(BM_FrameParse)->RangeMultiplier(8)->Range(8, 4096);
