// Idle cost of the dovrel program: the simulated mPlus2 (or CAPD247, whose
// driver keeps a listener thread on the line) behind the test bed's
// "/dev/printer", a private broker, the default status poll of 5 s; CPU time
// and voluntary context switches of all its threads while nobody prints.
// 60 s by default; DOVREL_BENCH_SECONDS shortens it.
#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "Mosquitto.h"
#include "ProcessCost.h"
#include "ProcessEnd.h"
#include "TempDir.h"

namespace {

pid_t childOf(pid_t pid)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

void idle(benchmark::State& state, std::initializer_list<const char*> bed)
{
    const char* configured = std::getenv("DOVREL_BENCH_SECONDS");
    const int seconds = configured ? std::atoi(configured) : 60;
    testsupport::Mosquitto broker({"VestraUser", "quillbrake"});
    testsupport::TempDir dir;
    dir.write("dovrel.json", "{\"mqtt\":{\"url\":\"127.0.0.1:" + std::to_string(broker.port()) + "\"}}");
    const std::string port = std::to_string(testsupport::freeLoopbackPort());

    for (auto _ : state) {
        const pid_t launcher = fork();
        if (launcher == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string file = dir.file("dovrel.json");
            std::vector<const char*> argv = {PRINTER_TESTBED};
            argv.insert(argv.end(), bed.begin(), bed.end());
            for (const char* arg : {"--", DOVREL_PROGRAM, "-f", file.c_str(), "-p", port.c_str()})
                argv.push_back(arg);
            argv.push_back(nullptr);
            execv(PRINTER_TESTBED, const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        // Started when its retained status is there; then let it settle.
        broker.subscribe("ulvo/dovrel/status", 1, 15);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const pid_t pid = childOf(launcher);

        const double cpuBefore = testsupport::cpuSeconds(pid);
        const long long switchesBefore = testsupport::contextSwitches(pid, "voluntary_ctxt_switches");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = testsupport::cpuSeconds(pid) - cpuBefore;
        const long long switches = testsupport::contextSwitches(pid, "voluntary_ctxt_switches") - switchesBefore;

        // The test bed passes the stop on to the program and ends with it.
        testsupport::endProcess(launcher, SIGTERM, std::chrono::seconds(30));
        state.SetIterationTime(seconds);
        state.counters["cpu_percent"] = 100.0 * cpu / seconds;
        state.counters["voluntary_switches_per_s"] = static_cast<double>(switches) / seconds;
    }
}

void BM_DovrelIdle(benchmark::State& state) { idle(state, {}); }
void BM_DovrelIdleCapd247(benchmark::State& state) { idle(state, {"--personality", "capd247", "--interface", "02"}); }

BENCHMARK(BM_DovrelIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DovrelIdleCapd247)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
