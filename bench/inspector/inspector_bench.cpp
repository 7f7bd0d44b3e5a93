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
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Journald.h"
#include "Log.h"
#include "Mosquitto.h"
#include "Paths.h"
#include "TempDir.h"

extern char** environ;

namespace {

struct ProcessCost {
    double cpuSeconds = 0;
    long switches = 0;
};

ProcessCost costOf(pid_t pid)
{
    ProcessCost cost;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    cost.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    // Context switches are counted per thread.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                cost.switches += std::stol(line.substr(line.find(':') + 1));
    }
    return cost;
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
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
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
