// Serves a simulated GNSS receiver's NMEA port on a pseudo-terminal.
//
//   sim_gnss_receiver FILE [--rate HZ] [--link PATH] [--control SOCKET]
//
// Prints "PTY <slave path>" once the line is up. The control socket (a Unix
// stream socket) takes one command a line: "silent", "resume", "vanish",
// "quit"; each is answered "ok" (or "error <text>").
#include "gnss/GnssReceiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

int listenOn(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path.c_str());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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

// Serves one client's command lines until it closes.
void serveClient(sim::GnssReceiver& receiver, int client)
{
    std::string buffer;
    char chunk[256];
    for (ssize_t n; !g_stop && (n = read(client, chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, size_t(n));
        for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            const std::string reply = answer(receiver, buffer.substr(0, end));
            buffer.erase(0, end + 1);
            if (write(client, reply.data(), reply.size()) < 0)
                return;
        }
    }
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
        const int listener = control.empty() ? -1 : listenOn(control);
        if (!control.empty() && listener < 0) {
            std::fprintf(stderr, "cannot listen on %s\n", control.c_str());
            return 1;
        }
        std::printf("PTY %s\n", receiver.slavePath().c_str());
        std::fflush(stdout);
        while (!g_stop) {
            pollfd p{listener, POLLIN, 0};
            if (listener >= 0 && poll(&p, 1, 100) > 0) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    serveClient(receiver, client);
                    close(client);
                }
            } else if (listener < 0) {
                usleep(100 * 1000);
            }
        }
        if (listener >= 0) {
            close(listener);
            unlink(control.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
