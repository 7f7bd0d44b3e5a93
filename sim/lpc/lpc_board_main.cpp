// Serves the simulated IO board on a pseudo-terminal whose slave is linked at
// the path given on the command line, until SIGINT or SIGTERM.
//
//   sim_lpc_board PATH [--baud N]
#include "lpc/LpcBoard.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [--baud N]\n", argv[0]);
        return 2;
    }
    const std::string link = argv[1];
    sim::LpcBoard::Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--baud") == 0)
            options.baud = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    }

    testsupport::PtyPair line;
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(line.slavePath(), link, ec);
    if (ec) {
        std::fprintf(stderr, "cannot link %s to %s: %s\n", link.c_str(), line.slavePath().c_str(),
                     ec.message().c_str());
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    {
        sim::LpcBoard board(line, options);
        std::printf("IO board on %s (%s)\n", link.c_str(), line.slavePath().c_str());
        std::fflush(stdout);
        while (!g_stop)
            usleep(100 * 1000);
    }
    std::filesystem::remove(link, ec);
    return 0;
}
