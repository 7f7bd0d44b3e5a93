#pragma once
// A broker stand-in on loopback for what a real broker will not do on cue:
// it answers the publications of each connection as a script says and ends
// the connection when told, serving one connection after another. It keeps
// what each connection published, what it handed on (a QoS 0/1 publication
// on arrival, a QoS 2 one at its PUBREL, as mosquitto does) and the
// publications whose exchange it completed (PUBACK or PUBCOMP sent).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class StandInBroker {
public:
    // One connection: its first `complete` publications are answered in
    // full (PUBACK; PUBREC, then PUBCOMP on the PUBREL). Of the QoS 2 ones
    // after them the next `received` get a PUBREC only and their PUBREL is
    // lost (never handed on, as on a connection cut before it arrived); the
    // rest get no answer. Once `closeAfter` publications arrived the stand-in
    // ends the connection (0: it stays open).
    struct Turn {
        int complete = 0;
        int received = 0;
        int closeAfter = 0;
    };
    // Connections past the script answer everything and stay open.
    explicit StandInBroker(std::vector<Turn> script = {});
    ~StandInBroker();
    StandInBroker(const StandInBroker&) = delete;
    StandInBroker& operator=(const StandInBroker&) = delete;

    uint16_t port() const { return m_port; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    // The payloads published on each connection so far, in arrival order.
    std::vector<std::vector<std::string>> connections();
    std::vector<std::string> delivered();
    std::vector<std::string> completed();

    // Scripts of drops with acknowledgements between them, for a client
    // with the broker's default window (20 QoS 1/2 publications
    // unacknowledged) that publishes at least 30 before the first connection
    // ends: each ends three connections, part-way through what went again.
    static const std::vector<std::pair<std::string, std::vector<Turn>>>& dropScripts();
    // Empty when a client that published count numbered publications ("0",
    // "1", ...) at qos did right by the script: every connection carried
    // them in the order they were made, the stand-in completed each once and
    // in that order, and it handed them on in order (QoS 2: each once; QoS
    // 1: each at least once, the newest last). Else what went wrong and what
    // the stand-in saw.
    std::string misdeeds(int count, int qos);

private:
    bool readable(int fd);
    bool readExact(int fd, std::string& out, size_t n);
    void run();
    void serve(int fd, const Turn& turn);

    const std::vector<Turn> m_script;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_quit{false};
    std::mutex m_lock;
    std::vector<std::vector<std::string>> m_connections;
    std::vector<std::string> m_delivered;
    std::vector<std::string> m_completed;
    std::thread m_thread;
};
