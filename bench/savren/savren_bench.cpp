// Idle cost of the savren program: with a private broker and the simulated
// screen, its CPU time and context switches (summed over the threads in
// /proc/<pid>/task) while it only runs its status check. 60 s by default; SAVREN_BENCH_SECONDS shortens it.
#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Mosquitto.h"
#include "ProcessCost.h"
#include "Screen.h"
#include "TempDir.h"

namespace {

// Voluntary and involuntary switches of every thread.
long long contextSwitches(pid_t pid)
{
    return testsupport::contextSwitches(pid, "voluntary_ctxt_switches") +
           testsupport::contextSwitches(pid, "nonvoluntary_ctxt_switches");
}

void BM_SavrenIdle(benchmark::State& state)
{
    const char* configured = std::getenv("SAVREN_BENCH_SECONDS");
    const int seconds = configured ? std::atoi(configured) : 60;
    testsupport::Mosquitto broker;
    sim::Screen screen;
    testsupport::TempDir dir;
    dir.write("savren.json", "{\"screen\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(screen.port()) +
                                 "},\"mqtt\":{\"url\":\"127.0.0.1:" + std::to_string(broker.port()) + "\"}}");

    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string file = dir.file("savren.json");
            execl(SAVREN_PROGRAM, SAVREN_PROGRAM, "-f", file.c_str(), nullptr);
            _exit(127);
        }
        // Started when its retained status is there; then let it settle.
        broker.subscribe("ulvo/savren/status", 1, 10);
        std::this_thread::sleep_for(std::chrono::seconds(1));

        const double cpuBefore = testsupport::cpuSeconds(pid);
        const long long switchesBefore = contextSwitches(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = testsupport::cpuSeconds(pid) - cpuBefore;
        const long long switches = contextSwitches(pid) - switchesBefore;

        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        state.SetIterationTime(seconds);
        state.counters["cpu_percent"] = 100.0 * cpu / seconds;
        state.counters["switches_per_s"] = static_cast<double>(switches) / seconds;
    }
}

BENCHMARK(BM_SavrenIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
