// Rivane with the field on and no card, over RIVANE_IDLE_SECONDS (default
// 10): the program's CPU time as a share of one core (it should stay under
// 1 %), the searches per second it asks of the simulated payment terminal,
// and the terminal's own CPU share (this process). The terminal answers a
// search without a card at once (waits 0) or after the search time asked
// (waits 1, as a reader and terminal_sim do).
#include "terminal/PaymentTerminal.h"

#include "ProcessCost.h"
#include "ProgramRun.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "FreePort.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The card protocol's Search command: RF on with automatic reads.
bool switchFieldOn(uint16_t port)
{
    const uint8_t search[] = {0x03, 0xE1, 0x00, 0xFF, 0x1C};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = false;
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            sent = ::send(fd, search, sizeof search, MSG_NOSIGNAL) == ssize_t(sizeof search);
        else
            std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);  // taken before the connection goes
    ::close(fd);
    return sent;
}

size_t searches(const sim::PaymentTerminal& terminal)
{
    const auto commands = terminal.commands();
    return size_t(std::count(commands.begin(), commands.end(), 19));
}

void BM_FieldOnWithoutCard(benchmark::State& state)
{
    const char* env = std::getenv("RIVANE_IDLE_SECONDS");
    const int seconds = env ? std::atoi(env) : 10;
    for (auto _ : state) {
        testsupport::TempDir dir;
        testsupport::PtyPair line;
        sim::PaymentTerminal::Options options;
        options.baud = 57600;
        options.searchWaits = state.range(0) != 0;
        sim::PaymentTerminal terminal(line, options);
        const uint16_t port = testsupport::freeLoopbackPort();
        const nlohmann::json file{
            {"mqtt", {{"enabled", false}}},
            {"tcp", {{"enabled", true}, {"listen_port", port}, {"localonly", true}}},
            {"rfid", {{"device", line.slavePath()}, {"baudrate", 57600}, {"samEnabled", false}}}};
        dir.write("rivane.conf", file.dump());
        testsupport::ProgramRun program(RIVANE_PROGRAM, dir.path());
        if (!program.start({"-e"}) || !switchFieldOn(port) ||
            !testsupport::waitFor([&] { return program.errors().find("(Searching)") != std::string::npos; }, 30s)) {
            state.SkipWithError("rivane did not start searching");
            break;
        }
        std::this_thread::sleep_for(2s);
        const double rivaneBefore = testsupport::cpuSeconds(program.pid());
        const double terminalBefore = testsupport::cpuSeconds(getpid());
        const size_t searchesBefore = searches(terminal);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["rivane_cpu_percent_of_core"] =
            100.0 * (testsupport::cpuSeconds(program.pid()) - rivaneBefore) / seconds;
        state.counters["terminal_cpu_percent_of_core"] =
            100.0 * (testsupport::cpuSeconds(getpid()) - terminalBefore) / seconds;
        state.counters["searches_per_s"] = double(searches(terminal) - searchesBefore) / seconds;
        program.kill();
    }
}
BENCHMARK(BM_FieldOnWithoutCard)->ArgName("terminal_waits")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
