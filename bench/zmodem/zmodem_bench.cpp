// One 1 MiB file per iteration through a pty to the zmodem.js receiver:
// time of the send call, bytes per second, and the CPU seconds the sender
// (this process) and the receiver (Node) used per transfer. The same file
// once more over a line paced as a 115200 baud 8N1 serial line (11520
// bytes/s each way), with the payload efficiency against the bound the
// protocol's own framing leaves.
//
// Reception: 8 MiB per iteration into our receiver over a pty, from our own
// sender (on a second pty, joined by an unpaced relay) and from zmodem.js's
// sender, with the receiver's CPU seconds (its thread) beside the sender's;
// and the decoding of data subpackets alone (ZDLE escaping, 8 KiB
// subpackets, CRC-32) per MiB.
#include <benchmark/benchmark.h>

#include "LineChecks.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemReceiver.h"
#include "ZmodemSender.h"

#include "other/zmodem/libzmodem/log.h"
#include "other/zmodem/libzmodem/zm.h"
#include "other/zmodem/libzmodem/zmodem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/mman.h>
#include <ctime>
#include <sys/resource.h>
#include <thread>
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
        zmodem_line_t line{fd, fd, 0, nullptr, nullptr};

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

constexpr double LINE_BYTES_PER_SECOND = 115200 / 10.0; // 8N1: 10 bit times a byte

// Carries bytes between two descriptors, each direction on its own thread
// and no faster than the line: a byte is handed on once its last bit would
// have arrived. Small chunks keep the added latency near one byte's time.
class PacedLine {
public:
    PacedLine(int a, int b) : m_ab([this, a, b] { carry(a, b, m_bytesAB); }), m_ba([this, a, b] { carry(b, a, m_bytesBA); })
    {
    }
    ~PacedLine()
    {
        m_stop = true;
        m_ab.join();
        m_ba.join();
    }
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    size_t bytesAB() const { return m_bytesAB; }
    size_t bytesBA() const { return m_bytesBA; }

private:
    void carry(int from, int to, std::atomic<size_t>& count)
    {
        using Clock = std::chrono::steady_clock;
        const auto byteTime = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / LINE_BYTES_PER_SECOND));
        auto lineFree = Clock::now();
        uint8_t chunk[16];
        while (!m_stop) {
            // Bytes already waiting follow on a busy line at once, even when
            // this thread woke late; only after a wait was the line idle.
            pollfd p{from, POLLIN, 0};
            const bool waiting = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
            if (!waiting && (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)))
                continue;
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n <= 0)
                continue;
            lineFree = (waiting ? lineFree : std::max(lineFree, Clock::now())) + n * byteTime;
            std::this_thread::sleep_until(lineFree);
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(to, chunk + done, size_t(n - done));
                if (w < 0 && errno != EINTR && errno != EAGAIN)
                    return;
                done += std::max<ssize_t>(w, 0);
            }
            count += size_t(n);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_bytesAB{0};
    std::atomic<size_t> m_bytesBA{0};
    std::thread m_ab;
    std::thread m_ba;
};

// File bytes over the bytes the sender must put on the line for `data` at
// the least: every byte, a ZDLE before each escaped one, and per subpacket
// of 1024 bytes the ZDLE, frame end and CRC-32 (four bytes, escaped as often
// as data). The protocol itself escapes ZDLE, DLE, XON, XOFF, their
// high-bit forms and CR after '@'; with control-character escaping on, as
// this sender runs, every byte with bits 5 and 6 clear (64 of 256).
double protocolBound(const std::string& data, bool escapeControl)
{
    auto escaped = [escapeControl](uint8_t c, uint8_t last) {
        if (escapeControl)
            return (c & 0x60) == 0;
        switch (c) {
        case 0x18: case 0x10: case 0x11: case 0x13: case 0x90: case 0x91: case 0x93:
            return true;
        case 0x0D: case 0x8D:
            return (last & 0x7F) == '@';
        default:
            return false;
        }
    };
    size_t escapes = 0;
    uint8_t last = 0;
    for (char ch : data) {
        const auto c = uint8_t(ch);
        escapes += escaped(c, last) ? 1 : 0;
        last = c;
    }
    const double subpackets = double((data.size() + 1023) / 1024);
    const double escapeRate = double(escapes) / double(data.size());
    const double lineBytes = double(data.size() + escapes) + subpackets * (2 + 4 * (1 + escapeRate));
    return double(data.size()) / lineBytes;
}

// The 1 MiB file over the paced line: sender on one pty, zmodem.js on
// another, PacedLine between their masters.
void BM_Transfer1MiBAt115200(benchmark::State& state)
{
    setenv("ULVO_SOURCE_DIR", ULVO_SOURCE_DIR_DEFAULT, 0);
    constexpr size_t size = 1 << 20;
    testsupport::TempDir src;
    const std::string payload = testsupport::randomBytes(size, 42);
    src.write("payload.bin", payload);
    const std::string path = src.file("payload.bin");
    const char* list[] = {path.c_str()};
    double seconds = 0;
    size_t sent = 0, answered = 0;

    for (auto _ : state) {
        testsupport::PtyPair senderSide;
        testsupport::PtyPair receiverSide;
        testsupport::TempDir out;
        const int fd = open(senderSide.slavePath().c_str(), O_RDWR | O_NOCTTY);
        const int far = open(receiverSide.slavePath().c_str(), O_RDWR | O_NOCTTY);
        testsupport::ZmodemReceiver rx(receiverSide.master(), out.path());
        const PacedLine line(senderSide.master(), far);
        zmodem_line_t zline{fd, fd, 0, nullptr, nullptr};

        const auto t0 = std::chrono::steady_clock::now();
        const int rc = zmodem_send_line(&zline, 1, list, nullptr, nullptr, nullptr, 30);
        const auto t1 = std::chrono::steady_clock::now();
        const int status = rx.wait(std::chrono::seconds(30));
        close(fd);
        close(far);
        if (rc != 0 || status != 0 || out.read("payload.bin") != payload) {
            state.SkipWithError("transfer failed");
            break;
        }
        const double elapsed = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        sent += line.bytesAB();
        answered += line.bytesBA();
    }
    const double n = double(std::max<int64_t>(1, state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    // File bytes over what the line could carry in the time taken.
    state.counters["efficiency"] = double(size) * n / (seconds * LINE_BYTES_PER_SECOND);
    // The most the framing allows for this file: with the protocol's own
    // escapes, with this sender's control-character escaping, and what the
    // bytes it actually sent allowed.
    state.counters["bound"] = protocolBound(payload, false);
    state.counters["bound_escctl"] = protocolBound(payload, true);
    state.counters["bytes_bound"] = double(size) * n / double(sent);
    // Share of the time the line from the sender stood idle (turnarounds).
    state.counters["idle_share"] = 1.0 - double(sent) / (seconds * LINE_BYTES_PER_SECOND);
    state.counters["line_bytes_out"] = double(sent) / n;
    state.counters["line_bytes_back"] = double(answered) / n;
}

BENCHMARK(BM_Transfer1MiBAt115200)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

constexpr size_t RECEIVE_SIZE = 8u << 20;

// Copies bytes between two pty masters as fast as they come.
class Relay {
public:
    Relay(int a, int b) : m_ab([this, a, b] { carry(a, b); }), m_ba([this, a, b] { carry(b, a); }) {}
    ~Relay()
    {
        m_stop = true;
        m_ab.join();
        m_ba.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

private:
    void carry(int from, int to)
    {
        std::vector<uint8_t> buf(65536);
        while (!m_stop) {
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                continue;
            const ssize_t n = ::read(from, buf.data(), buf.size());
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(to, buf.data() + done, size_t(n - done));
                if (w < 0 && errno != EINTR && errno != EAGAIN)
                    return;
                if (w <= 0) {
                    pollfd q{to, POLLOUT, 0};
                    poll(&q, 1, 20);
                }
                done += std::max<ssize_t>(w, 0);
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_ab;
    std::thread m_ba;
};

struct ReceiveRun {
    int rc = -1;
    double seconds = 0;
    double receiverCpu = 0;
};

// Our receiver on the slave of pty, on this thread, into out.
ReceiveRun receiveInto(const testsupport::PtyPair& pty, const testsupport::TempDir& out)
{
    const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    zmodem_line_t line{fd, fd, 0, nullptr, nullptr};
    ReceiveRun run;
    const double cpu0 = threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    run.rc = zmodem_receive_line(&line, out.path().c_str(), 0, nullptr, nullptr, nullptr, nullptr, 5);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.receiverCpu = threadCpuSeconds() - cpu0;
    close(fd);
    return run;
}

void reportReceive(benchmark::State& state, double receiverCpu, double senderCpu)
{
    const double n = double(std::max<int64_t>(1, state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RECEIVE_SIZE));
    state.counters["receiver_cpu_s"] = receiverCpu / n;
    state.counters["sender_cpu_s"] = senderCpu / n;
}

void BM_Receive8MiBFromOurSender(benchmark::State& state)
{
    testsupport::TempDir src;
    src.write("payload.bin", testsupport::randomBytes(RECEIVE_SIZE, 43));
    const std::string path = src.file("payload.bin");
    const char* list[] = {path.c_str()};
    double receiverCpu = 0, senderCpu = 0;

    for (auto _ : state) {
        testsupport::PtyPair senderSide;
        testsupport::PtyPair receiverSide;
        testsupport::TempDir out;
        const Relay relay(senderSide.master(), receiverSide.master());
        const int fd = open(senderSide.slavePath().c_str(), O_RDWR | O_NOCTTY);
        auto tx = std::async(std::launch::async, [&] {
            zmodem_line_t line{fd, fd, 0, nullptr, nullptr};
            const double cpu0 = threadCpuSeconds();
            const int rc = zmodem_send_line(&line, 1, list, nullptr, nullptr, nullptr, 5);
            senderCpu += threadCpuSeconds() - cpu0;
            return rc;
        });
        const ReceiveRun run = receiveInto(receiverSide, out);
        const int sent = tx.get();
        close(fd);
        if (run.rc != 0 || sent != 0 || out.read("payload.bin").size() != RECEIVE_SIZE) {
            state.SkipWithError("transfer failed");
            break;
        }
        receiverCpu += run.receiverCpu;
        state.SetIterationTime(run.seconds);
    }
    reportReceive(state, receiverCpu, senderCpu);
}

BENCHMARK(BM_Receive8MiBFromOurSender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Receive8MiBFromZmodemJs(benchmark::State& state)
{
    setenv("ULVO_SOURCE_DIR", ULVO_SOURCE_DIR_DEFAULT, 0);
    testsupport::TempDir src;
    src.write("payload.bin", testsupport::randomBytes(RECEIVE_SIZE, 44));
    double receiverCpu = 0, senderCpu = 0;

    for (auto _ : state) {
        testsupport::PtyPair pty;
        testsupport::TempDir out;
        const double child0 = cpuSeconds(RUSAGE_CHILDREN);
        testsupport::ZmodemSender tx(pty.master(), {{src.file("payload.bin")}}, src.file("sender.log"));
        // Includes Node's start-up until its first offer.
        const ReceiveRun run = receiveInto(pty, out);
        const int status = tx.wait(std::chrono::seconds(30));
        senderCpu += cpuSeconds(RUSAGE_CHILDREN) - child0;
        if (run.rc != 0 || status != 0 || out.read("payload.bin").size() != RECEIVE_SIZE) {
            state.SkipWithError("transfer failed");
            break;
        }
        receiverCpu += run.receiverCpu;
        state.SetIterationTime(run.seconds);
    }
    reportReceive(state, receiverCpu, senderCpu);
}

BENCHMARK(BM_Receive8MiBFromZmodemJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 1 MiB of random bytes as 8 KiB CRC-32 subpackets, encoded by the library's
// sender (ZDLE escaping of the protocol's bytes), decoded from memory.
void BM_DecodeSubpackets8KiBCrc32(benchmark::State& state)
{
    constexpr size_t size = 1 << 20, packet = 8192;
    const std::string payload = testsupport::randomBytes(size, 45);
    log_set_level(LOG_ERROR); // as a transfer runs
    const int fd = memfd_create("zmodem-bench", 0);
    {
        auto zm = std::make_unique<zm_t>();
        zm_init(zm.get(), fd, fd, 8192, 1, 0, 0, 0, 115200, 0, 0);
        for (size_t at = 0; at < size; at += packet)
            zm_send_data32(zm.get(), reinterpret_cast<const unsigned char*>(payload.data()) + at, packet, ZCRCG);
        zm_flush(zm.get());
    }
    auto zm = std::make_unique<zm_t>();
    std::vector<unsigned char> buf(packet);
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        zm_init(zm.get(), fd, fd, 8192, 1, 0, 0, 0, 115200, 0, 0);
        zm->rxframeind = ZBIN32;
        size_t total = 0;
        for (size_t at = 0; at < size; at += packet) {
            size_t len = 0;
            if (zm_receive_data(zm.get(), buf.data(), buf.size(), &len) != ZCRCG)
                state.SkipWithError("bad subpacket");
            total += len;
        }
        benchmark::DoNotOptimize(total);
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(BM_DecodeSubpackets8KiBCrc32)->Unit(benchmark::kMillisecond);

} // namespace
