// A get on "status" and on "info" through Tenvik's MQTT tree, with the
// simulated board answering at once over a pty: the write system calls the
// requesting thread makes per frame sent to the board (the kernel's count
// in /proc/thread-self/io), and the CPU time per get of the requesting
// thread and of the whole process (the simulated board included).
#include "ProcessCost.h"
#include "TenvikBed.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_LinkPerGet(benchmark::State& state, const std::string& path)
{
    bench::TenvikBed bed("tenvik_link_bench");
    bed.board.clearRequests();
    const long writesBefore = testsupport::threadWriteCalls();
    const double threadBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    size_t gets = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bed.get(path));
        ++gets;
    }
    const double frames = double(bed.board.requestCount());
    state.counters["frames_per_get"] = frames / double(gets);
    state.counters["writes_per_frame"] = frames > 0 ? double(testsupport::threadWriteCalls() - writesBefore) / frames : 0;
    state.counters["thread_cpu_ms_per_get"] = 1000 * (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore) / double(gets);
    state.counters["process_cpu_ms_per_get"] =
        1000 * (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) / double(gets);
}
BENCHMARK_CAPTURE(BM_LinkPerGet, status, std::string("status"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkPerGet, info, std::string("info"))->Unit(benchmark::kMillisecond);

} // namespace
