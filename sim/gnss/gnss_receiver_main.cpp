// Serves a simulated GNSS receiver's NMEA port on a pseudo-terminal.
//
//   sim_gnss_receiver FILE [--rate HZ] [--link PATH] [--control SOCKET]
//
// Prints "PTY <slave path>" once the line is up. The control socket (a Unix
// stream socket) takes one command a line: "silent", "resume", "vanish",
// "quit"; each is answered "ok" (or "error <text>").
#include "gnss/GnssReceiver.h"
#include "common/ControlSocket.h"


#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

std::string answer(sim::GnssReceiver& receiver, const std::string& command)
{
    if (command == "silent")
        receiver.silent();
    else if (command == "resume")
        receiver.resume();
    else if (command == "vanish")
        receiver.vanish();
    else if (command == "quit")
        g_stop = 1;
    else
        return "error unknown command\n";
    return "ok\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--rate HZ] [--link PATH] [--control SOCKET]\n", argv[0]);
        return 2;
    }
    sim::GnssReceiver::Options options;
    std::string control;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--rate")
            options.rateHz = std::strtod(argv[i + 1], nullptr);
        else if (name == "--link")
            options.link = argv[i + 1];
        else if (name == "--control")
            control = argv[i + 1];
    }
    if (!(options.rateHz > 0)) {
        std::fprintf(stderr, "the rate must be above 0\n");
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        sim::GnssReceiver receiver(sim::readEpochs(argv[1]), options);
        const int listener = control.empty() ? -1 : sim::listenOn(control);
        if (!control.empty() && listener < 0) {
            std::fprintf(stderr, "cannot listen on %s\n", control.c_str());
            return 1;
        }
        std::printf("PTY %s\n", receiver.slavePath().c_str());
        std::fflush(stdout);
        sim::serveControl(listener, control, g_stop, [&](const std::string& line) { return answer(receiver, line); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
