#pragma once
// Orsine as the card manager meets it: orsine-sim started as a process on
// one end of a serial line, the landed Z2151 client on the other.
//
// The line is two pseudo-terminals joined by a relay: Orsine opens one
// slave, the client the other, and bytes cross only while both slaves are
// set to the same speed, as on a real line where a wrong rate gives nothing
// readable.
#include "PtyPair.h"
#include "ProgramRun.h"
#include "SerialPort.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "Z2151/Message.h"
#include "Z2151/Reader.h"
#include "Z2151/Transport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace orsinetest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The line keeps every byte (a full side is waited for, never skipped) and
// records what Orsine sent: a sender that reads the line until it exits may
// take Orsine's answer with it. `Speeds::Any` relays whatever the two
// slaves' speeds, for peers that leave their terminal's speed as it is.
class SerialLine {
public:
    enum class Speeds { MustMatch, Any };

    explicit SerialLine(Speeds speeds = Speeds::MustMatch) : m_speeds(speeds)
    {
        m_relay = std::thread([this] { relay(); });
    }
    ~SerialLine()
    {
        m_stop = true;
        m_relay.join();
    }
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    const std::string& orsinePath() const { return m_orsine.slavePath(); }
    const std::string& clientPath() const { return m_client.slavePath(); }
    unsigned orsineBaud() const { return m_orsine.slaveBaud(); }

    // Bytes Orsine has sent so far (once they reached the other side).
    Bytes fromOrsine() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fromOrsine;
    }

private:
    // Writes all of the bytes to a non-blocking master, waiting while it is full.
    bool writeAll(int fd, const uint8_t* data, size_t size)
    {
        while (size > 0 && !m_stop) {
            const ssize_t w = ::write(fd, data, size);
            if (w > 0) {
                data += w;
                size -= size_t(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, 20);
        }
        return size == 0;
    }

    void relay()
    {
        const int ends[2] = {m_orsine.master(), m_client.master()};
        pollfd fds[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
        uint8_t buffer[4096];
        while (!m_stop) {
            if (::poll(fds, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                const ssize_t n = ::read(ends[i], buffer, sizeof buffer);
                if (n <= 0)
                    continue;
                if (m_speeds == Speeds::MustMatch && m_orsine.slaveBaud() != m_client.slaveBaud())
                    continue; // garbage at the other end: dropped
                writeAll(ends[1 - i], buffer, size_t(n));
                if (i == 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_fromOrsine.insert(m_fromOrsine.end(), buffer, buffer + n);
                }
            }
        }
    }

    const Speeds m_speeds;
    testsupport::PtyPair m_orsine;
    testsupport::PtyPair m_client;
    mutable std::mutex m_mutex;
    Bytes m_fromOrsine;
    std::atomic<bool> m_stop{false};
    std::thread m_relay;
};

inline std::string binary()
{
    return ORSINE_SIM_BINARY;
}

inline std::string scenarioDir()
{
    return ORSINE_SCENARIOS;
}

// orsine-sim in a folder of its own (its "orsine.json" lands there), with
// the scenario in ORSINE_SCENARIO and a control socket in the folder.
class OrsineProcess {
public:
    explicit OrsineProcess(const std::string& scenarioFile = scenarioDir() + "/demo.json")
        : m_run(binary(), m_dir.path()), m_scenario(scenarioFile)
    {
    }
    ~OrsineProcess() { m_run.kill(); }

    const testsupport::TempDir& dir() const { return m_dir; }
    std::string controlPath() const { return m_dir.file("control"); }

    bool start(const std::vector<std::string>& arguments)
    {
        ::setenv("ORSINE_SCENARIO", m_scenario.c_str(), 1);
        ::setenv("ORSINE_SIM_CONTROL", controlPath().c_str(), 1);
        return m_run.start(arguments);
    }
    // Started on the line with -e -v; true once it listens on it and its
    // LED greeting is over.
    bool startOn(const SerialLine& line, std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"-e", "-v"});
        options.push_back(line.orsinePath());
        return start(options) && waitForErrors("Waiting for commands.") && waitForGreeting();
    }
    bool waitForGreeting()
    {
        return testsupport::waitFor(
            [&] {
                const auto e = events();
                const auto all = std::find(e.begin(), e.end(), "leds 0xF0");
                return all != e.end() && std::find(all, e.end(), "leds 0x00") != e.end();
            },
            10s);
    }
    bool waitForErrors(const std::string& text, std::chrono::milliseconds limit = 10s)
    {
        return testsupport::waitFor([&] { return m_run.errors().find(text) != std::string::npos; }, limit);
    }
    std::string errors() const { return m_run.errors(); }
    std::string output() const { return m_run.output(); }
    std::optional<int> wait(std::chrono::milliseconds limit = 10s) { return m_run.wait(limit); }
    bool running() { return m_run.running(); }
    pid_t pid() const { return m_run.pid(); }

    // One control line of the simulated terminal; its answer.
    std::string control(const std::string& line) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", controlPath().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return "no control socket";
        }
        const std::string text = line + "\n";
        (void)!::write(fd, text.data(), text.size());
        std::string answer;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            answer += c;
        ::close(fd);
        return answer;
    }

    // The terminal's event lines ("terminal: ...") in order.
    std::vector<std::string> events() const
    {
        std::vector<std::string> lines;
        std::istringstream in(errors());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("terminal: ", 0) == 0)
                lines.push_back(line.substr(10));
        return lines;
    }

private:
    testsupport::TempDir m_dir;
    testsupport::ProgramRun m_run;
    std::string m_scenario;
};

// The landed Z2151 client on the line.
struct Client {
    explicit Client(const SerialLine& line, unsigned baud = 115200)
    {
        port.open(line.clientPath(), int(baud), 10, 8, 1, 0);
    }
    SerialPort port;
    Z2151::Transport transport{port};
    Z2151::Reader reader{transport};

    // A request of the command with the items, and its answer (null: none
    // within the time, stretched by the test time factor).
    Z2151::MessagePtr call(int command, const std::function<void(Z2151::Message&)>& items = {},
                           int timeoutMs = 10000)
    {
        Z2151::Message request;
        request.pushInt(Z2151::TagCommand, 1, uint32_t(command));
        if (items)
            items(request);
        return transport.transceive(request, testsupport::scaledMs(timeoutMs));
    }
    // The result item of the answer; -1 without an answer.
    int result(int command, const std::function<void(Z2151::Message&)>& items = {}, int timeoutMs = 10000)
    {
        const auto answer = call(command, items, timeoutMs);
        return answer ? answer->popInt(Z2151::TagResult) : -1;
    }
};

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace orsinetest
