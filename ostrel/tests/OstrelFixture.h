#pragma once
// Peers of the Ostrel tests: the program itself run from a folder of its own,
// the mock system bus of sim/netbus, and a watching MQTT client that records
// every message with its QoS and retain flag.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Mosquitto.h"
#include "Subscriber.h"
#include "TempDir.h"

namespace ostreltest {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A copy of the program in a temporary folder, started there with the given
// arguments; standard output and error go to files.
class Ostrel {
public:
    Ostrel();
    ~Ostrel();
    Ostrel(const Ostrel&) = delete;
    Ostrel& operator=(const Ostrel&) = delete;

    const testsupport::TempDir& dir() const { return m_dir; }
    pid_t pid() const { return m_pid; }
    // The runtime folder the program is given (RUNTIME_DIRECTORY, as systemd
    // sets it): "run" in its folder, made owner-only, unless changed; none
    // when empty.
    const std::string& runtimeFolder() const { return m_runtime; }
    void setRuntimeFolder(const std::string& folder) { m_runtime = folder; }
    // wrapper: a command line the program's is appended to (unshare ...).
    void start(const std::vector<std::string>& args, const std::string& busAddress = "unix:path=/nonexistent",
               const std::vector<std::string>& wrapper = {});
    // Runs to the end and returns the exit status.
    int run(const std::vector<std::string>& args);
    // Limits are generous: the mock bus is slow on a loaded machine.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) const;
    std::string output() const;
    std::string errors() const;
    void stop();
    // Sends the signal; whether the program ended within the limit (scaled).
    bool endsOn(int signal, std::chrono::milliseconds limit);

private:
    testsupport::TempDir m_dir;
    std::string m_runtime;
    pid_t m_pid = -1;
};

// sim/netbus/netbus.py: a private system bus with the mock services.
class NetBus {
public:
    NetBus();
    ~NetBus();
    NetBus(const NetBus&) = delete;
    NetBus& operator=(const NetBus&) = delete;

    const std::string& address() const { return m_address; }
    // One command line of netbus.py; returns its answer ("ok ...").
    std::string command(const std::string& line);

private:
    std::string readLine();

    testsupport::TempDir m_dir;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::string m_address;
};

using Message = testsupport::Message;

// Every message under "#" (retain flags as published), recorded.
class Watcher {
public:
    explicit Watcher(const testsupport::Mosquitto& broker) : m_subscriber(broker, {"#"}) {}

    std::vector<Message> messages() const { return m_subscriber.messages(); }
    std::vector<Message> on(const std::string& topic) const;
    // Waits until `count` messages arrived on the topic; returns the last.
    Message waitFor(const std::string& topic, size_t count = 1, std::chrono::milliseconds limit = 30s) const;
    // The first message on the topic after the first `seen` ones on it that
    // matches, others skipped: the one a test's action caused, whatever the
    // service published first. An empty message after the limit.
    Message waitFor(const std::string& topic, size_t seen, const std::function<bool(const Message&)>& match,
                    std::chrono::milliseconds limit = 30s) const;

private:
    testsupport::Subscriber m_subscriber;
};

// The mock bus, a broker, a watcher and the program, whose settings file
// names the broker and the modem settings of the mock's saved GSM
// connection, followed by `settings`.
struct Scene {
    void start(const std::string& settings = {}, const std::vector<std::string>& wrapper = {});

    NetBus bus;
    testsupport::Mosquitto broker;
    Watcher watcher{broker};
    Ostrel ostrel;
};

} // namespace ostreltest
