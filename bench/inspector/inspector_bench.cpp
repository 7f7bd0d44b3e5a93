// inspector_bench: what vaduzided costs while idle, and one journal-usage
// query on a large journal.
//
//   IdleCost: runs the program (in its sandbox, default settings, a private
//   broker) for INSPECTOR_BENCH_IDLE_SECONDS (default 60) and reports its CPU
//   time in percent of one core and its context switches, from /proc.
//   JournalUsage: Journald::diskUsage on a fixture journal of 200000 entries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Journald.h"
#include "Log.h"
#include "Mosquitto.h"
#include "Paths.h"
#include "ProcessCost.h"
#include "ProcessEnd.h"
#include "TempDir.h"

extern char** environ;

namespace {

struct ProcessCost {
    double cpuSeconds = 0;
    long long switches = 0;
};

ProcessCost costOf(pid_t pid)
{
    return {testsupport::cpuSeconds(pid), testsupport::contextSwitches(pid, "voluntary_ctxt_switches") +
                                              testsupport::contextSwitches(pid, "nonvoluntary_ctxt_switches")};
}

void IdleCost(benchmark::State& state)
{
    const char* env = std::getenv("INSPECTOR_BENCH_IDLE_SECONDS");
    const int seconds = env ? std::atoi(env) : 60;
    for (auto _ : state) {
        testsupport::Mosquitto broker;
        testsupport::TempDir dir;
        dir.write("vaduzided.json", "{\"mqtt\": {\"url\": \"" + broker.url() + "\"}}");
        std::vector<std::string> argv = {std::string(STUB_DIR) + "/sandbox", dir.file("state"), "--", VADUZIDED_BIN,
                                         "-f", dir.file("vaduzided.json")};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            state.SkipWithError("could not start vaduzided");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up settles
        const ProcessCost before = costOf(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const ProcessCost after = costOf(pid);
        testsupport::endProcess(pid, SIGTERM, std::chrono::seconds(30));
        state.counters["cpu_percent_of_core"] = (after.cpuSeconds - before.cpuSeconds) * 100.0 / seconds;
        state.counters["context_switches_per_s"] =
            static_cast<double>(after.switches - before.switches) / static_cast<double>(seconds);
    }
}
BENCHMARK(IdleCost)->Iterations(1)->Unit(benchmark::kSecond);

void JournalUsage(benchmark::State& state)
{
    testsupport::TempDir dir;
    {
        std::ofstream out(dir.file("export.txt"));
        for (int i = 0; i < 200000; ++i)
            out << "__REALTIME_TIMESTAMP=" << 1704462301000000LL + i << "\n__MONOTONIC_TIMESTAMP=" << i + 1
                << "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=bus7\nSYSLOG_IDENTIFIER=bench\n"
                << "PRIORITY=6\nMESSAGE=entry " << i << " of the journal-usage benchmark\n\n";
    }
    const std::string command = std::string(STUB_DIR) + "/make-journal " + dir.file("system.journal") + " < " +
                                dir.file("export.txt");
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("could not write the fixture journal");
        return;
    }
    Log::open("inspector_bench", false, false);
    Vaduzided::paths().journalDirectory = dir.path();
    uint64_t bytes = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bytes = Vaduzided::Journald::diskUsage());
    state.counters["journal_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(JournalUsage)->Unit(benchmark::kMicrosecond);

} // namespace
