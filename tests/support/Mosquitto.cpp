#include "Mosquitto.h"

#include "FreePort.h"
#include "ProcessEnd.h"
#include "TempDir.h"
#include "TimeFactor.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <cstdio>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace

Mosquitto::Mosquitto() : Mosquitto(Options{}) {}

Mosquitto::Mosquitto(Options options) : m_options(std::move(options))
{
    writePasswords();
    m_port = m_options.firstPort != 0 ? m_options.firstPort : freeLoopbackPort();
    // Another program may take the port between its choice and the broker's
    // bind: the broker then moves on to another.
    constexpr int kPorts = 20;
    for (int tried = 1; !launch(); ++tried) {
        if (tried == kPorts)
            throw std::runtime_error("mosquitto found no port to listen on in " + std::to_string(kPorts) + " tries");
        m_port = freeLoopbackPort();
    }
}

Mosquitto::~Mosquitto()
{
    stop();
}

std::string Mosquitto::url() const
{
    return "tcp://127.0.0.1:" + std::to_string(m_port);
}

void Mosquitto::writePasswords()
{
    if (m_options.user.empty())
        return;
    m_dir.write("passwd", "");
    int rc = 0;
    runCommand("mosquitto_passwd -b " + quote(m_dir.file("passwd")) + " " + quote(m_options.user) + " "
                   + quote(m_options.password) + " 2>&1",
               &rc);
    if (rc != 0)
        throw std::runtime_error("mosquitto_passwd failed");
}

void Mosquitto::writeConfig()
{
    std::string conf = "listener " + std::to_string(m_port) + " 127.0.0.1\n"
                       "persistence false\n"
                       // small replies would otherwise wait for Nagle's delay
                       "set_tcp_nodelay true\n"
                       "log_dest file " + m_dir.file("mosquitto.log") + "\n"
                       + (m_options.quiet ? "log_type error\n" : "log_type all\n");
    if (m_options.maxQueuedMessages > 0)
        conf += "max_queued_messages " + std::to_string(m_options.maxQueuedMessages) + "\n";
    if (m_options.maxInflightMessages > 0)
        conf += "max_inflight_messages " + std::to_string(m_options.maxInflightMessages) + "\n";
    if (m_options.maxPacketSize > 0)
        conf += "max_packet_size " + std::to_string(m_options.maxPacketSize) + "\n";
    // As root mosquitto drops to its own user, who cannot read this private folder.
    if (geteuid() == 0)
        conf += "user root\n";
    if (m_options.user.empty())
        conf += "allow_anonymous true\n";
    else
        conf += "allow_anonymous false\npassword_file " + m_dir.file("passwd") + "\n";
    m_dir.write("mosquitto.conf", conf);
}

// Starts the broker on m_port and waits until it listens there itself: a
// connection alone could reach whatever else took the port. False when the
// broker ended as the port was taken.
bool Mosquitto::launch()
{
    writeConfig();
    const size_t logged = log().size();
    const std::string conf = m_dir.file("mosquitto.conf");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The broker logs to its file. It must not hold the test's output
        // (CTest's pipe) or any other descriptor of the test: a test that
        // crashes would otherwise be reported only at its time limit, as a
        // time-out, while the orphaned broker keeps the pipe open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::close_range(3, ~0U, 0);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(20000));
    // Until it runs mosquitto, the child still holds the test's own
    // descriptors (a listener on the port taken, say): only the broker's
    // listener counts.
    const auto isBroker = [pid] {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "mosquitto";
    };
    while (!(isBroker() && listensOn(m_pid, m_port))) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            const std::string said = log().substr(logged);
            if (said.find("Address already in use") != std::string::npos) {
                // The log shows the brokers that ran, not this attempt.
                if (::truncate(m_dir.file("mosquitto.log").c_str(), static_cast<off_t>(logged)) != 0)
                    throw std::runtime_error("cannot shorten the broker's log");
                return false;
            }
            throw std::runtime_error("mosquitto ended on port " + std::to_string(m_port) + ": " + said);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            throw std::runtime_error("mosquitto did not start on port " + std::to_string(m_port) + ": "
                                     + log().substr(logged));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Mosquitto::start()
{
    if (m_pid > 0)
        return;
    // Clients know this port: the broker cannot move now.
    if (!launch())
        throw std::runtime_error("mosquitto cannot listen on port " + std::to_string(m_port) + " again: taken");
}

void Mosquitto::hold()
{
    if (m_pid <= 0 || m_held)
        return;
    ::kill(m_pid, SIGSTOP);
    m_held = true;
    // Stopped once its state says so ("T").
    const std::string stat = "/proc/" + std::to_string(m_pid) + "/stat";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(10000));
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream file(stat);
        std::string line;
        const size_t end = std::getline(file, line) ? line.rfind(')') : std::string::npos;
        if (end != std::string::npos && line.compare(end + 2, 1, "T") == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Mosquitto::resume()
{
    if (m_pid > 0 && m_held)
        ::kill(m_pid, SIGCONT);
    m_held = false;
}

void Mosquitto::stop()
{
    resume();
    if (m_pid <= 0)
        return;
    // mosquitto sets its running flag only after its listener accepts and its
    // signal handlers are in place: a SIGTERM that lands in between is lost,
    // and a broker stopped right after it started would run on (a test then
    // waited for it without end). SIGTERM is sent again until it ends.
    endProcess(m_pid, SIGTERM, std::chrono::seconds(20), std::chrono::milliseconds(500));
    m_pid = -1;
}

std::string Mosquitto::authArgs() const
{
    if (m_options.user.empty())
        return "";
    return " -u " + quote(m_options.user) + " -P " + quote(m_options.password);
}

int Mosquitto::publish(const std::string& topic, const std::string& payload, bool retain) const
{
    // A command-line argument holds at most 128 KiB: larger payloads go
    // through a file.
    std::string source = " -m " + quote(payload);
    std::string file;
    if (payload.size() > 64 * 1024) {
        std::string path = tempPattern("ulvo-payload-XXXXXX");
        const int fd = mkstemp(path.data());
        if (fd < 0)
            return -1;
        const bool written = write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
        close(fd);
        file = path;
        if (!written) {
            unlink(path.c_str());
            return -1;
        }
        source = " -f " + quote(file);
    }
    int rc = 0;
    runCommand("timeout " + std::to_string(scaledSeconds(20)) + " mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_port) + authArgs() + " -q 1 -t "
                   + quote(topic) + source + (retain ? " -r" : "") + " 2>&1",
               &rc);
    if (!file.empty())
        unlink(file.c_str());
    return rc;
}

std::string Mosquitto::subscribeCommand(const std::string& topic, int count, int timeoutSec,
                                        const std::string& id) const
{
    return "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(m_port) + authArgs() + (id.empty() ? "" : " -i " + id)
           + " -v -t " + quote(topic) + " -C " + std::to_string(count) + " -W " + std::to_string(scaledSeconds(timeoutSec))
           + " 2>/dev/null";
}

std::string Mosquitto::subscribe(const std::string& topic, int count, int timeoutSec) const
{
    return runCommand(subscribeCommand(topic, count, timeoutSec, ""));
}

std::future<std::string> Mosquitto::subscribeAsync(const std::string& topic, int count, int timeoutSec) const
{
    static std::atomic<int> made{0};
    const std::string id = "sub-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    auto result = std::async(std::launch::async, [command = subscribeCommand(topic, count, timeoutSec, id)] {
        return runCommand(command);
    });
    if (m_options.quiet) {
        // No subscriptions in the log: give the subscriber a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return result;
    }
    waitForSubscription(id);
    return result;
}

bool Mosquitto::waitForSubscription(const std::string& clientId, int timeoutMs) const
{
    if (m_options.quiet)
        return false;
    const std::string acknowledged = "Sending SUBACK to " + clientId;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    while (log().find(acknowledged) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string Mosquitto::log() const
{
    return m_dir.read("mosquitto.log");
}

} // namespace testsupport
