// Idle cost of the tenvik program over TENVIK_IDLE_SECONDS (default 60) with
// the simulated board and a private broker: CPU time as a share of one core
// and voluntary context switches, read from /proc (it should stay well under
// 0.5 % of a core). Then a get on "status" and on the whole board tree
// through the MQTT client's tree, with the simulated board answering at once
// and after 5 ms: time per get and board requests per get.
#include "Mosquitto.h"
#include "ProcessCost.h"
#include "TempDir.h"
#include "TenvikBed.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace {

struct ProcessCost {
    double cpuSeconds = 0;
    long long voluntarySwitches = 0;
};

ProcessCost readCost(pid_t pid)
{
    return {testsupport::cpuSeconds(pid), testsupport::contextSwitches(pid, "voluntary_ctxt_switches")};
}

void BM_IdleProgram(benchmark::State& state)
{
    const char* env = std::getenv("TENVIK_IDLE_SECONDS");
    const int seconds = env ? std::atoi(env) : 60;
    testsupport::ToolStubs stubs;
    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    testsupport::PtyPair line;
    sim::LpcBoard board(line);
    dir.write("tenvik.json", "{\"mqtt\": {\"url\": \"127.0.0.1:" + std::to_string(broker.port()) +
                                 "\", \"base\": \"ulvo/tenvik\"}}");
    for (auto _ : state) {
        std::vector<std::string> args = {TENVIK_PROGRAM, "-d", line.slavePath(), "-f", dir.file("tenvik.json"),
                                         "-p", "0", "--verbose", "0"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
        std::this_thread::sleep_for(std::chrono::seconds(5)); // start-up done
        const ProcessCost before = readCost(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const ProcessCost after = readCost(pid);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        state.counters["cpu_percent_of_core"] = 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
        state.counters["voluntary_switches_per_s"] =
            double(after.voluntarySwitches - before.voluntarySwitches) / seconds;
    }
}
BENCHMARK(BM_IdleProgram)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TreeGet(benchmark::State& state)
{
    const bool whole = state.range(0) != 0;
    const int latency = int(state.range(1));
    bench::TenvikBed bed("tenvik_bench");
    bed.board.setLatency(std::chrono::milliseconds(latency), std::chrono::milliseconds(latency));
    const std::string path = whole ? "" : "status";
    bed.board.clearRequests();
    size_t gets = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bed.get(path));
        ++gets;
    }
    state.counters["board_requests_per_get"] = double(bed.board.requestCount()) / double(gets);
}
BENCHMARK(BM_TreeGet)
    ->ArgNames({"whole", "latency_ms"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 5})
    ->Args({1, 5})
    ->Unit(benchmark::kMillisecond);

} // namespace
