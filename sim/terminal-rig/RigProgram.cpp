/*
 * Runs a simulated terminal inside the calling program: start() loads the scenario into a rig, and
 * up to two threads then work beside the caller. The printer thread polls the shared event log and
 * the staging folder and writes what is new to standard error. The controller thread, started when
 * a control path is given, turns socket lines into calls on the rig through control(), which the
 * program can also call directly.
 */
#include "terminal-rig/RigProgram.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

namespace sim {

namespace {

// GPIOs 8 to 11 drive LEDs 0 to 3 on the four-LED boards (bits 7 to 4 of
// the reader library's mask); the state is shown once the last is written.
constexpr int FIRST_LED_GPIO = 8;
constexpr int LED_GPIOS = 4;

} // namespace

std::unique_ptr<RigProgram> RigProgram::start(const std::string& scenario, const std::string& controlPath,
                                              const std::string& stagingDir, std::string& error)
{
    auto rig = TerminalRig::load(scenario, &error);
    if (!rig)
        return nullptr;
    std::unique_ptr<RigProgram> program(new RigProgram(std::move(rig), stagingDir));
    // Returning null here destroys the half-started program, whose destructor stops the printer
    // thread that the constructor already started.
    if (!controlPath.empty() && !program->listen(controlPath, error))
        return nullptr;
    return program;
}

RigProgram::RigProgram(std::unique_ptr<TerminalRig> rig, const std::string& stagingDir)
    : m_rig(std::move(rig)),
      m_eventsHook(platform::hooks().events, &m_events),
      m_stagingDir(stagingDir)
{
    if (!m_stagingDir.empty())
        m_stagingHook = std::make_unique<platform::ScopedHook<std::optional<std::string>>>(
            platform::hooks().stagingDir, m_stagingDir);
    printInstalls(); // what is there already is not news
    m_printer = std::thread([this] { printEvents(); });
}

RigProgram::~RigProgram()
{
    m_stop = true;
    if (m_server >= 0) {
        ::shutdown(m_server, SHUT_RDWR);
        ::close(m_server);
        ::unlink(m_controlPath.c_str());
    }
    if (m_controller.joinable())
        m_controller.join();
    m_printer.join();
}

void RigProgram::printEvents()
{
    size_t shown = 0;
    uint8_t leds = 0;
    for (unsigned pass = 0;; ++pass) {
        // Read before the events are fetched, so that events recorded before the stop are still
        // printed in this final pass.
        const bool last = m_stop;
        // With 5 ms of sleep per pass, the folder is scanned about every 100 ms, as walking it
        // costs more than reading the log.
        if (pass % 20 == 0)
            printInstalls();
        const auto events = m_events.events();
        // events() hands back the log from its start, so the index carries on after the last event
        // printed.
        for (; shown < events.size(); ++shown) {
            const std::string& event = events[shown];
            int gpio = 0, state = 0;
            if (std::sscanf(event.c_str(), "gpio %d set %d", &gpio, &state) == 2 && gpio >= FIRST_LED_GPIO &&
                gpio < FIRST_LED_GPIO + LED_GPIOS) {
                // GPIO 8 maps to 0x80 and GPIO 11 to 0x10; "gpio 9 set 1" therefore sets 0x40.
                const uint8_t bit = uint8_t(0x80 >> (gpio - FIRST_LED_GPIO));
                leds = state ? uint8_t(leds | bit) : uint8_t(leds & ~bit);
                if (gpio == FIRST_LED_GPIO + LED_GPIOS - 1)
                    std::fprintf(stderr, "terminal: leds 0x%02X\n", leds);
            } else if (event.compare(0, 5, "gpio ") != 0) {
                // Other GPIO events are dropped without a line.
                std::fprintf(stderr, "terminal: %s\n", event.c_str());
            }
        }
        std::fflush(stderr);
        if (last)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void RigProgram::printInstalls()
{
    namespace fs = std::filesystem;
    if (m_stagingDir.empty())
        return;
    std::error_code error;
    std::map<std::string, fs::file_time_type> now;
    // The error_code forms keep a missing folder from throwing on this thread; the loop then does
    // not run.
    for (fs::recursive_directory_iterator it(m_stagingDir, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            now[fs::relative(it->path(), m_stagingDir, ignored).string()] = it->last_write_time(ignored);
    }
    for (const auto& [name, time] : now) {
        const auto before = m_staged.find(name);
        if (before == m_staged.end() || before->second != time)
            std::fprintf(stderr, "terminal: installed %s\n", name.c_str());
    }
    // Replacing the whole map forgets deleted files, so one that comes back counts as installed
    // again.
    m_staged = std::move(now);
}

bool RigProgram::listen(const std::string& path, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps a byte for the closing NUL: with the 108 bytes of Linux, 107 characters still
    // fit.
    if (path.size() >= sizeof address.sun_path) {
        error = path + ": control socket path too long";
        return false;
    }
    // A socket file left at this path would make bind fail, hence the unlink before it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    m_server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_server < 0 || ::bind(m_server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_server, 4) != 0) {
        error = path + ": cannot listen on the control socket";
        return false;
    }
    m_controlPath = path;
    m_controller = std::thread([this] { serveControl(); });
    return true;
}

void RigProgram::serveControl()
{
    // Clients are served one after another; up to the backlog, others wait until the current one
    // closes.
    for (int client; (client = ::accept(m_server, nullptr, nullptr)) >= 0;) {
        std::string buffer;
        char chunk[256];
        for (ssize_t n; (n = ::read(client, chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, size_t(n));
            // A read may end inside a line or hold several, so complete lines are taken off the
            // front and the rest waits for more bytes.
            for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
                const std::string answer = control(buffer.substr(0, end)) + "\n";
                (void)!::write(client, answer.data(), answer.size());
            }
        }
        ::close(client);
    }
}

std::string RigProgram::control(const std::string& line)
{
    // Words missing from the line stay empty: "card in" calls enter("") and brings back the
    // scenario's cards.
    std::istringstream in(line);
    std::string what, second, third, file;
    in >> what >> second >> third >> file;
    std::string error;
    if (what == "card" && second == "out") {
        m_rig->leave();
    } else if (what == "card" && second == "in") {
        error = m_rig->enter(third);
    } else if (what == "slot" && !second.empty() && std::isdigit(static_cast<unsigned char>(second[0])) &&
               (third == "in" || third == "out")) {
        const int slot = std::stoi(second);
        // The leading digit checked above rules out negative numbers, so the upper bound is
        // enough.
        if (slot > 3)
            return "slot " + second + " is outside 0 to 3";
        if (third == "out")
            m_rig->eject(slot);
        else
            error = m_rig->insert(slot, file);
    } else {
        return "card in [IMAGE] | card out | slot N in [SAMFILE] | slot N out";
    }
    return error.empty() ? "ok" : error;
}

} // namespace sim
