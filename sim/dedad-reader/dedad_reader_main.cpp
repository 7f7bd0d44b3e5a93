// A simulated Dedad reader with a Calypso SAM in slot 1, on a new
// pseudo-terminal whose path it prints; runs until it is told to stop
// (SIGINT or SIGTERM), then lists the packages it received.
//
//   dedad_reader_sim [--version TEXT] [--upgrade RESULT] [--download RESULT]
#include "calypso/CalypsoSam.h"
#include "dedad-reader/DedadReader.h"

#include "PtyPair.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char* argv[])
{
    sim::DedadReader::Options options;
    int upgrade = 1;
    int download = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--version")
            options.version = std::string("\"") + argv[i + 1] + "\"";
        else if (flag == "--upgrade")
            upgrade = std::atoi(argv[i + 1]);
        else if (flag == "--download")
            download = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--version TEXT] [--upgrade RESULT] [--download RESULT]\n", argv[0]);
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    testsupport::PtyPair line;
    sim::DedadReader reader(line, options);
    reader.insert(1, std::make_shared<sim::CalypsoSam>());
    reader.setUpgradeResult(uint8_t(upgrade));
    reader.setDownloadResult(uint8_t(download));
    std::printf("%s\n", line.slavePath().c_str());
    std::fflush(stdout);

    while (!g_stop)
        pause();
    const auto firmware = reader.firmware();
    for (const auto& f : firmware)
        std::fprintf(stderr, "received %s (%zu bytes)\n", f.name.c_str(), f.content.size());
    return 0;
}
