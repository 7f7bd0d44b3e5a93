#pragma once
// A private mosquitto broker on a free loopback port, for tests that need a
// real MQTT peer. It writes its own configuration and stops with the object.
#include <cstdint>
#include <future>
#include <memory>
#include <chrono>
#include <string>
#include <sys/types.h>

#include "TempDir.h"

namespace testsupport {

class Mosquitto {
public:
    struct Options {
        // When user is set, anonymous clients are refused and only this
        // user/password pair may connect.
        std::string user;
        std::string password;
        // Errors only in the log, for benchmarks.
        bool quiet = false;
        // Packets the broker queues for one client before it drops the
        // rest (max_queued_messages); 0: mosquitto's default.
        int maxQueuedMessages = 0;
        // Unacknowledged QoS 1/2 messages the broker keeps towards one client
        // (max_inflight_messages); 0: mosquitto's default, 20.
        int maxInflightMessages = 0;
        // The largest packet the broker takes from a client
        // (max_packet_size); it ends the connection of one that sends a
        // larger one. 0: no limit.
        int maxPacketSize = 0;
        // The port tried first (0: a free one). A broker that cannot bind its
        // port, taken meanwhile, moves on to a free one: port() tells.
        uint16_t firstPort = 0;
    };

    // A broker that takes no packet past bytes: it ends the connection of a
    // client that sends a larger one ("disconnected due to oversize packet").
    static Options packetsUpTo(int bytes)
    {
        Options options;
        options.maxPacketSize = bytes;
        return options;
    }

    Mosquitto();
    explicit Mosquitto(Options options);
    ~Mosquitto();
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    uint16_t port() const { return m_port; }
    const Options& options() const { return m_options; }
    std::string host() const { return "127.0.0.1"; }
    // "tcp://127.0.0.1:<port>"
    std::string url() const;

    bool running() const { return m_pid > 0; }
    // Holds the broker (SIGSTOP) until resumed: connections stay up, but
    // nothing is answered or acknowledged, so a client's bounds fill
    // whatever the machine's speed. Returns once the broker is stopped.
    void hold();
    void resume();
    // Starts the broker (again) on the same port and waits until it listens
    // there itself.
    void start();
    // Stops the broker (SIGTERM) and waits for it.
    void stop();

    // Runs mosquitto_pub with the broker's address and the given extra
    // arguments; returns its exit status.
    int publish(const std::string& topic, const std::string& payload, bool retain = false) const;
    // Runs mosquitto_sub for at most timeoutSec seconds or count messages,
    // returning its output ("topic payload" lines with -v).
    std::string subscribe(const std::string& topic, int count, int timeoutSec) const;
    // The same in the background: returns once the broker has acknowledged
    // the subscription, so whatever is published next reaches it.
    std::future<std::string> subscribeAsync(const std::string& topic, int count, int timeoutSec) const;
    // Waits until the broker has acknowledged a subscription of the client
    // (of any client when clientId is empty); false after the limit or when
    // the broker logs errors only.
    bool waitForSubscription(const std::string& clientId = "", int timeoutMs = 10000) const;

    // Everything the broker has logged so far (log_type all).
    std::string log() const;

private:
    void writePasswords();
    void writeConfig();
    bool launch();
    std::string authArgs() const;
    std::string subscribeCommand(const std::string& topic, int count, int timeoutSec, const std::string& id) const;

    Options m_options;
    TempDir m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
    bool m_held = false;
};

// How long a child process of the test may run: until shortly before the
// test's own time limit.
std::chrono::seconds commandLimit();

// Runs a shell command line and returns its standard output. A command
// still running shortly before the test's time limit is ended (its whole
// process group) with a note on stderr, and its status is -1.
// limit: in place of that limit.
std::string runCommand(const std::string& command, int* status = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(0));

} // namespace testsupport
