// The simulated payment terminal as a program, for running Rivane by hand:
//   terminal_sim LINK SCENARIO CONTROL
// links the pseudo-terminal's slave at LINK, sets the terminal up from the
// SCENARIO file (JSON) and takes one command a line on the Unix socket
// CONTROL until it is stopped (SIGINT or SIGTERM):
//   card in [IMAGE] | card out | slot N in [SAMFILE] | slot N out | silent | back
//   | lose command CODE [N] | lose answer CODE [N]
// ("lose": the N-th exchange with the card from now carrying the command of
// hexadecimal CODE, 1 by default, is lost before the card or after it).
// Scenario: {"baud", "manufacturer", "model", "version", "firmwareDir",
// "rebootAfterInstall", "restartSilenceMs", "searchWaits" (default true: a
// search without a card takes the time asked), "card": card image,
// "slots": {"0": SAM set-up}};
// relative image names are taken from sim/images.
//
// Card images: "*.pages" is an Ultralight page image (an Ultralight C when
// it sets a key, else an Ultralight EV1), its UID from a "Card UID" comment;
// any other image is a DESFire card (an EV2 when it holds an AES key, which
// EV2 secure messaging needs; else an EV1).
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "terminal/PaymentTerminal.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string imageFile(const std::string& name)
{
    return name.find('/') == std::string::npos ? sim::imagePath(name) : name;
}

// What an image file says of the card it describes.
struct ImageKind {
    bool ultralight = false;
    bool ultralightC = false;
    bool desfireEV2 = false;
    sim::Bytes uid{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0x86};  // the Ultralight images' UID
};

ImageKind inspect(const std::string& path)
{
    ImageKind kind;
    kind.ultralight = path.size() > 6 && path.compare(path.size() - 6, 6, ".pages") == 0;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (kind.ultralight && first == "key:")
            kind.ultralightC = true;
        if (!kind.ultralight && first == "key") {
            std::string number, type;
            words >> number >> type;
            kind.desfireEV2 = kind.desfireEV2 || type == "aes";
        }
        const size_t uid = line.find("Card UID ");
        if (kind.ultralight && first == "#" && uid != std::string::npos) {
            std::istringstream bytes(line.substr(uid + 9));
            sim::Bytes parsed;
            for (std::string byte; bytes >> byte && byte.size() == 2 && std::isxdigit(static_cast<unsigned char>(byte[0])) &&
                                   std::isxdigit(static_cast<unsigned char>(byte[1]));)
                parsed.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
            if (parsed.size() == 7)
                kind.uid = parsed;
        }
    }
    return kind;
}

// A card from its image file; the error text when it does not load.
std::string loadCard(const std::string& name, std::shared_ptr<sim::ContactlessCard>& card)
{
    const std::string path = imageFile(name);
    if (!std::ifstream(path))
        return "cannot open " + path;
    const ImageKind kind = inspect(path);
    if (kind.ultralight) {
        std::shared_ptr<sim::UltralightCard> pages;
        if (kind.ultralightC)
            pages = std::make_shared<sim::UltralightCCard>(kind.uid);
        else
            pages = std::make_shared<sim::UltralightEV1Card>(kind.uid);
        card = pages;
        return pages->loadPages(path);
    }
    auto desfire = std::make_shared<sim::DESFireCard>(kind.desfireEV2 ? sim::DESFireCard::Generation::EV2
                                                                      : sim::DESFireCard::Generation::EV1);
    card = desfire;
    return desfire->loadImage(path);
}

std::string loadSam(const std::string& name, std::shared_ptr<sim::MifareSamAV2>& sam)
{
    sam = std::make_shared<sim::MifareSamAV2>();
    return sam->loadImage(imageFile(name));
}

// One control line; the answer ("ok" or what is wrong).
std::string control(sim::PaymentTerminal& terminal, const nlohmann::json& scenario, const std::string& line)
{
    std::istringstream in(line);
    std::string what, second, third;
    in >> what >> second >> third;
    if (what == "card" && second == "out") {
        terminal.leave();
    } else if (what == "card" && second == "in") {
        std::shared_ptr<sim::ContactlessCard> card;
        if (auto error = loadCard(third.empty() ? scenario.value("card", "") : third, card); !error.empty())
            return error;
        terminal.enter(card);
    } else if (what == "slot" && !second.empty() && std::isdigit(static_cast<unsigned char>(second[0]))) {
        const int slot = std::stoi(second);
        std::string file;
        in >> file;
        if (third == "out") {
            terminal.eject(slot);
        } else if (third == "in") {
            std::shared_ptr<sim::MifareSamAV2> sam;
            if (file.empty() && scenario.contains("slots"))
                file = scenario["slots"].value(second, "");
            if (auto error = loadSam(file, sam); !error.empty())
                return error;
            terminal.insert(slot, sam);
        } else {
            return "slot N in [SAMFILE] | slot N out";
        }
    } else if (what == "lose" && (second == "command" || second == "answer") && !third.empty()) {
        size_t n = 1;
        in >> n;
        unsigned long code = 0;
        try {
            code = std::stoul(third, nullptr, 16);
        } catch (const std::exception&) {
            code = 0x100;
        }
        if (code > 0xFF || n == 0)
            return "lose command|answer CODE [N]: CODE a hexadecimal byte, N from 1";
        terminal.loseExchange(static_cast<uint8_t>(code), n, second == "answer");
    } else if (what == "silent") {
        terminal.setSilent(true);
    } else if (what == "back") {
        terminal.setSilent(false);
    } else {
        return "card in [IMAGE] | card out | slot N in [SAMFILE] | slot N out | silent | back | "
               "lose command|answer CODE [N]";
    }
    return "ok";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: terminal_sim LINK SCENARIO CONTROL\n";
        return 2;
    }
    const std::string link = argv[1], controlPath = argv[3];
    nlohmann::json scenario;
    try {
        std::ifstream file(argv[2]);
        scenario = nlohmann::json::parse(file);
    } catch (const std::exception& e) {
        std::cerr << "terminal_sim: scenario " << argv[2] << ": " << e.what() << "\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    testsupport::PtyPair line;
    sim::PaymentTerminal::Options options;
    options.baud = scenario.value("baud", options.baud);
    options.manufacturer = scenario.value("manufacturer", options.manufacturer);
    options.model = scenario.value("model", options.model);
    options.version = scenario.value("version", options.version);
    options.firmwareDir = scenario.value("firmwareDir", options.firmwareDir);
    options.rebootAfterInstall = scenario.value("rebootAfterInstall", options.rebootAfterInstall);
    options.restartSilence =
        std::chrono::milliseconds(scenario.value("restartSilenceMs", int(options.restartSilence.count())));
    // A search without a card takes its time, as on a reader, so that a
    // service searching in a loop does not make the simulator spin.
    options.searchWaits = scenario.value("searchWaits", true);
    sim::PaymentTerminal terminal(line, options);
    const nlohmann::json slots = scenario.contains("slots") ? scenario["slots"] : nlohmann::json::object();
    for (const auto& [slot, file] : slots.items()) {
        const std::string answer = control(terminal, scenario, "slot " + slot + " in " + file.get<std::string>());
        if (answer != "ok") {
            std::cerr << "terminal_sim: " << answer << "\n";
            return 2;
        }
    }
    if (scenario.contains("card") && control(terminal, scenario, "card in") != "ok") {
        std::cerr << "terminal_sim: card image " << scenario["card"] << " does not load\n";
        return 2;
    }

    ::unlink(link.c_str());
    ::unlink(controlPath.c_str());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (controlPath.size() >= sizeof address.sun_path) {
        std::cerr << "terminal_sim: control path too long\n";
        return 2;
    }
    if (::symlink(line.slavePath().c_str(), link.c_str()) != 0) {
        std::cerr << "terminal_sim: cannot link " << link << "\n";
        return 2;
    }
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", controlPath.c_str());
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 4) != 0) {
        std::cerr << "terminal_sim: cannot listen on " << controlPath << "\n";
        return 2;
    }
    std::cout << "terminal_sim: " << link << " -> " << line.slavePath() << ", control " << controlPath << std::endl;

    // Control connections, one line at a time, on a thread of their own.
    std::thread controller([&] {
        for (int client; (client = ::accept(server, nullptr, nullptr)) >= 0;) {
            std::string buffer;
            char chunk[256];
            for (ssize_t n; (n = ::read(client, chunk, sizeof chunk)) > 0;) {
                buffer.append(chunk, static_cast<size_t>(n));
                for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
                    const std::string answer = control(terminal, scenario, buffer.substr(0, end)) + "\n";
                    (void)!::write(client, answer.data(), answer.size());
                }
            }
            ::close(client);
        }
    });
    int signal = 0;
    sigwait(&stop, &signal);
    ::shutdown(server, SHUT_RDWR);
    ::close(server);
    controller.join();
    ::unlink(link.c_str());
    ::unlink(controlPath.c_str());
    return 0;
}
