// One 1 MiB file per iteration through a pty to the zmodem.js receiver:
// time of the send call, bytes per second, and the CPU seconds the sender
// (this process) and the receiver (Node) used per transfer.
#include <benchmark/benchmark.h>

#include "LineChecks.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemReceiver.h"

#include "other/zmodem/libzmodem/zmodem.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Transfer1MiB(benchmark::State& state)
{
    setenv("ULVO_SOURCE_DIR", ULVO_SOURCE_DIR_DEFAULT, 0);
    constexpr size_t size = 1 << 20;
    testsupport::TempDir src;
    src.write("payload.bin", testsupport::randomBytes(size, 42));
    const std::string path = src.file("payload.bin");
    const char* list[] = {path.c_str()};
    double senderCpu = 0, receiverCpu = 0;

    for (auto _ : state) {
        testsupport::PtyPair pty;
        testsupport::TempDir out;
        int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        testsupport::ZmodemReceiver rx(pty.master(), out.path());
        zmodem_line_t line{fd, fd, 0};

        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = zmodem_send_line(&line, 1, list, nullptr, nullptr, nullptr, 5);
        const auto t1 = std::chrono::steady_clock::now();
        senderCpu += cpuSeconds(RUSAGE_SELF) - cpu0;

        const double child0 = cpuSeconds(RUSAGE_CHILDREN);
        const int status = rx.wait(std::chrono::seconds(10));
        receiverCpu += cpuSeconds(RUSAGE_CHILDREN) - child0;
        close(fd);
        if (rc != 0 || status != 0 || out.read("payload.bin").size() != size) {
            state.SkipWithError("transfer failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    const double n = double(std::max<int64_t>(1, state.iterations()));
    state.counters["sender_cpu_s"] = senderCpu / n;
    // Includes Node's start-up, which dominates for small files.
    state.counters["receiver_cpu_s"] = receiverCpu / n;
}

BENCHMARK(BM_Transfer1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
