// Serves a simulated cellular modem: its AT port and its GNSS (NMEA) port on
// pseudo-terminals, linked at the given paths.
//
//   modem_sim [--model EC25|UC20|SIM7100] [--track FILE] [--rate HZ]
//             [--at-link PATH] [--gnss-link PATH] [--control SOCKET]
//             [--file NAME=LOCAL]...
//
// Prints "AT <path>" and "GNSS <path>" once both lines are up. The control
// socket (a Unix stream socket) takes one command a line, each answered
// "ok", "error <text>" or, for "log" and "files", lines ending with ".":
//   model EC25|UC20|SIM7100        fault silent|error|split [COMMAND]
//   (COMMAND: a command word, as "at+qgps"; none: every command)
//   fault late MS [COMMAND]        fault attempt K [COMMAND]
//   fault model TEXT               fault checksum
//   clear                          urc LINE | urc-in-command LINE
//   log | clearlog | files | state | quit
#include "modem/CellularModem.h"
#include "common/ControlSocket.h"


#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

std::string rest(std::istringstream& in)
{
    std::string text;
    std::getline(in >> std::ws, text);
    return text;
}

std::string answer(sim::CellularModem& modem, const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "model") {
        const auto model = sim::modelNamed(rest(in));
        if (!model)
            return "error unknown model\n";
        modem.setModel(*model);
    } else if (verb == "fault") {
        std::string kind;
        in >> kind;
        if (kind == "silent" || kind == "error" || kind == "split") {
            const auto k = kind == "silent" ? sim::ModemFault::Silent
                         : kind == "error"  ? sim::ModemFault::Error
                                            : sim::ModemFault::Split;
            modem.addFault({k, rest(in), 0});
        } else if (kind == "late" || kind == "attempt") {
            int value = 0;
            if (!(in >> value) || value <= 0)
                return "error a number is needed\n";
            modem.addFault({kind == "late" ? sim::ModemFault::Late : sim::ModemFault::SucceedAt, rest(in), value});
        } else if (kind == "model") {
            modem.setWrongModel(rest(in));
        } else if (kind == "checksum") {
            modem.setBadChecksum(true);
        } else {
            return "error unknown fault\n";
        }
    } else if (verb == "clear") {
        modem.clearFaults();
    } else if (verb == "urc") {
        modem.sendUrc(rest(in));
    } else if (verb == "urc-in-command") {
        modem.sendUrc(rest(in), true);
    } else if (verb == "log" || verb == "files") {
        std::string out;
        if (verb == "log")
            for (const auto& command : modem.commandLog())
                out += command + "\n";
        else
            for (const auto& [name, bytes] : modem.files())
                out += name + " " + std::to_string(bytes.size()) + "\n";
        return out + ".\n";
    } else if (verb == "clearlog") {
        modem.clearLog();
    } else if (verb == "state") {
        return std::string("receiver ") + (modem.receiverOn() ? "on" : "off") + " echo " + (modem.echo() ? "on" : "off")
             + "\n";
    } else if (verb == "quit") {
        g_stop = 1;
    } else {
        return "error unknown command\n";
    }
    return "ok\n";
}

} // namespace

int main(int argc, char** argv)
{
    sim::CellularModem::Options options;
    std::string control;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--model") {
            const auto model = sim::modelNamed(value);
            if (!model) {
                std::fprintf(stderr, "unknown model %s\n", value.c_str());
                return 2;
            }
            options.model = *model;
        } else if (name == "--track") {
            options.track = sim::readEpochs(value);
        } else if (name == "--rate") {
            options.rateHz = std::strtod(value.c_str(), nullptr);
        } else if (name == "--at-link") {
            options.atLink = value;
        } else if (name == "--gnss-link") {
            options.gnssLink = value;
        } else if (name == "--control") {
            control = value;
        } else if (name == "--file" && value.find('=') != std::string::npos) {
            files.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
        } else {
            std::fprintf(stderr, "usage: %s [--model EC25|UC20|SIM7100] [--track FILE] [--rate HZ] [--at-link PATH] "
                                 "[--gnss-link PATH] [--control SOCKET] [--file NAME=LOCAL]...\n", argv[0]);
            return 2;
        }
    }
    if (!(options.rateHz > 0)) {
        std::fprintf(stderr, "the rate must be above 0\n");
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        sim::CellularModem modem(options);
        for (const auto& [name, local] : files) {
            std::ifstream in(local, std::ios::binary);
            modem.putFile(name, std::string(std::istreambuf_iterator<char>(in), {}));
        }
        const int listener = control.empty() ? -1 : sim::listenOn(control);
        if (!control.empty() && listener < 0) {
            std::fprintf(stderr, "cannot listen on %s\n", control.c_str());
            return 1;
        }
        std::printf("AT %s\nGNSS %s\n", modem.atPath().c_str(), modem.gnssPath().c_str());
        std::fflush(stdout);
        sim::serveControl(listener, control, g_stop, [&](const std::string& line) { return answer(modem, line); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
