// Serves a simulated passenger screen on 127.0.0.1 and prints every frame it
// receives, its display texts decoded from the screen's code page.
//
//   screen_sim [--port N] [--codec NAME] [--mode ack|never|close|off|flood]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <iconv.h>
#include <map>
#include <string>
#include <unistd.h>

#include "Screen.h"

namespace {

// sig_atomic_t is the integer type a signal handler may portably write; volatile makes the loop in
// main read it afresh on each turn.
volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

// Bytes in the code page to UTF-8; a byte the code page lacks shows as "?".
std::string decode(const std::string& bytes, const std::string& codec)
{
    // The target encoding comes first in iconv_open, the source second.
    iconv_t cd = iconv_open("UTF-8", codec.c_str());
    // A codec name that iconv does not know leaves the text undecoded.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return bytes;
    std::string out;
    // Converting byte by byte confines a failure to the byte that caused it, which suits
    // single-byte code pages.
    for (const char c : bytes) {
        char in[1] = {c};
        char buffer[8];
        char* source = in;
        size_t sourceLeft = 1;
        char* target = buffer;
        size_t targetLeft = sizeof buffer;
        // iconv moves target past what it wrote, so the difference is the length: 0xC1 in CP1253
        // is a capital alpha and gives the two bytes CE 91.
        if (iconv(cd, &source, &sourceLeft, &target, &targetLeft) == static_cast<size_t>(-1))
            out += '?';
        else
            out.append(buffer, static_cast<size_t>(target - buffer));
    }
    iconv_close(cd);
    return out;
}

} // namespace

int main(int argc, char* argv[])
{
    int port = 6000;
    std::string codec = "CP1253";
    sim::Screen::Mode mode = sim::Screen::Mode::Acknowledge;
    const std::map<std::string, sim::Screen::Mode> modes = {
        {"ack", sim::Screen::Mode::Acknowledge},
        {"never", sim::Screen::Mode::Never},
        {"close", sim::Screen::Mode::CloseAtOnce},
        {"off", sim::Screen::Mode::NotListening},
        {"flood", sim::Screen::Mode::Flood},
    };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},
        {"codec", required_argument, nullptr, 'c'},
        {"mode", required_argument, nullptr, 'm'},
        {nullptr, 0, nullptr, 0},
    };
    for (int option; (option = getopt_long(argc, argv, "p:c:m:", longOptions, nullptr)) != -1;) {
        if (option == 'p') {
            // Port 0 lets the screen pick a free port, shown in the start line below.
            port = std::atoi(optarg);
        } else if (option == 'c') {
            codec = optarg;
        } else if (option == 'm' && modes.count(optarg)) {
            mode = modes.at(optarg);
        } else {
            // An unknown mode name lands here too, because the lookup is part of the condition
            // above.
            fprintf(stderr, "usage: screen_sim [--port N] [--codec NAME] [--mode ack|never|close|off|flood]\n");
            return 2;
        }
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    try {
        sim::Screen screen(static_cast<uint16_t>(port));
        screen.setMode(mode);
        // Runs on the screen's thread. The captured codec is declared outside the try block and so
        // outlives the screen.
        screen.onFrame([&](const sim::Screen::Frame& frame) {
            std::string line = "frame:";
            for (const auto& field : frame.fields)
                line += " [" + decode(field, codec) + "]";
            printf("%s\n", line.c_str());
            // Without the flush, output sent to a pipe would sit in the buffer.
            fflush(stdout);
        });
        printf("screen on 127.0.0.1:%u (%s)\n", screen.port(), codec.c_str());
        fflush(stdout);
        while (!stopRequested)
            pause();
    } catch (const std::exception& e) {
        fprintf(stderr, "screen_sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
