// Bitmap compression on 32 KiB bitmaps (sparse and dense), and a 100 KiB
// firmware download to the simulated board over a pty. The board runs in a
// child process, so the CPU time reported is the host side's alone (the
// requesting thread and the driver's receive thread); retransmitted segments
// are counted by the board.
#include "LPCDriver.h"
#include "Log.h"
#include "lpc/LpcBoard.h"
#include "other/rlc/rlc.h"

#include "PtyPair.h"

#include <benchmark/benchmark.h>

#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> bitmap(bool dense)
{
    std::mt19937 random(11);
    std::vector<uint8_t> b(32 * 1024, 0);
    for (auto& byte : b)
        if (dense ? random() % 4 != 0 : random() % 16 == 0)
            byte = uint8_t(1 + random() % 255);
    return b;
}

void BM_RlcCompress(benchmark::State& state)
{
    const std::vector<uint8_t> in = bitmap(state.range(0) != 0);
    std::vector<uint8_t> out(2 * in.size());
    size_t size = 0;
    for (auto _ : state) {
        size = RLC_compress(in.data(), in.size(), out.data(), out.size());
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio_pct"] = 100.0 * double(size) / double(in.size());
    state.SetLabel(state.range(0) ? "dense (3/4 set)" : "sparse (1/16 set)");
}
BENCHMARK(BM_RlcCompress)->Arg(0)->Arg(1);

double cpuMillis()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_FirmwareDownload(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    testsupport::PtyPair line;
    int toBoard[2], fromBoard[2];
    if (pipe(toBoard) != 0 || pipe(fromBoard) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    const pid_t board = fork();
    if (board == 0) {
        unsigned counts[2] = {};
        {
            sim::LpcBoard simulated(line);
            char go;
            (void)!read(toBoard[0], &go, 1);
            const auto s = simulated.state();
            counts[0] = unsigned(simulated.requestCount());
            counts[1] = s.segmentRepeats;
        }
        (void)!write(fromBoard[1], counts, sizeof counts);
        _exit(0);
    }

    const std::vector<uint8_t> image = bitmap(true); // any bytes will do
    std::vector<uint8_t> firmware;
    while (firmware.size() < 100 * 1024)
        firmware.insert(firmware.end(), image.begin(), image.end());
    firmware.resize(100 * 1024);

    LPCDriver driver;
    int failures = 0;
    double cpu = 0;
    if (driver.open(line.slavePath(), 115200) != LPCDriver::Success) {
        state.SkipWithError("cannot open the pty");
    } else {
        for (auto _ : state) {
            const double before = cpuMillis();
            failures += driver.updateFirmware(firmware) != LPCDriver::Success;
            cpu += cpuMillis() - before;
        }
        driver.close();
    }
    (void)!write(toBoard[1], "x", 1);
    unsigned counts[2] = {};
    (void)!read(fromBoard[0], counts, sizeof counts);
    waitpid(board, nullptr, 0);
    for (int fd : {toBoard[0], toBoard[1], fromBoard[0], fromBoard[1]})
        close(fd);

    const double iterations = double(state.iterations());
    state.counters["host_cpu_ms"] = cpu / iterations;
    state.counters["segments"] = double((firmware.size() + 127) / 128 + 1);
    state.counters["requests"] = counts[0] / iterations;
    state.counters["retransmitted"] = counts[1] / iterations;
    state.counters["failures"] = failures;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(firmware.size()));
}
BENCHMARK(BM_FirmwareDownload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
