#pragma once
// Helpers of the qtmqtt tests: waiting while the event loop runs, a record
// of a client's signals, and the scripted Python peer.
#include <QThread>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Mosquitto.h"
#include "qtmqtt/Client.h"

namespace qtmqtt::test {

// Runs the current thread's event loop until ready() or ms have passed
// (stretched by the test time factor).
bool waitUntil(const std::function<bool()>& ready, int ms = 20000);

// True once the broker's log holds text.
bool waitForLog(const testsupport::Mosquitto& broker, const std::string& text, int ms = 20000);

// Every signal of a client as one line ("state Connecting", "connected",
// "error TransportInvalid", "message <topic> <payload>"), with the thread
// each arrived on.
class SignalLog {
public:
    explicit SignalLog(Client& client);
    const std::vector<std::string>& lines() const { return m_lines; }
    const std::vector<QThread*>& threads() const { return m_threads; }
    void clear();
    bool contains(const std::string& line) const;
    // Runs the event loop until line was recorded.
    bool waitFor(const std::string& line, int ms = 20000);
    std::string joined() const;

private:
    void add(std::string line);
    std::vector<std::string> m_lines;
    std::vector<QThread*> m_threads;
};

// Starts connecting the client to a peer on the loopback port.
void startConnect(Client& client, quint16 port);

// Points the client at the broker and connects; true once Connected.
bool connectTo(Client& client, const testsupport::Mosquitto& broker);

// The payloads of a scripted peer's lines that start with prefix
// ("publish ", "deliver "), one list for each connection in the order they
// came.
std::vector<std::vector<std::string>> byConnection(const std::vector<std::string>& lines, const std::string& prefix);

// scripted_peer.py in the given mode, killed with the object.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const std::vector<std::string>& args);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    quint16 port() const { return m_port; }
    // Waits (running the event loop) for the peer to print line.
    bool waitLine(const std::string& line, int ms = 20000);
    // Waits (running the event loop) until done() holds for every line the
    // peer printed since it started, its port aside.
    bool waitLines(const std::function<bool(const std::vector<std::string>&)>& done, int ms = 20000);
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    bool readLine(std::string& line, int ms);
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
    quint16 m_port = 0;
};

// The retained messages under filter ("topic-level/#"), sorted, one
// "retain qos topic payload" line each as mosquitto_sub -F '%r %q %t %p'
// prints them. A retained marker published after them shows that no more
// than count are there.
std::string retainedOn(const testsupport::Mosquitto& broker, const std::string& filter, int count = 1);

// Publishes count messages back to back from one client outside the process
// (Debian's python3 with paho) on "<prefix><n><suffix>" for n from 1, each a JSON
// object of size bytes (at least 10): all with QoS 0 but the last, which goes
// with QoS 1, so that a receiver subscribed with QoS 1 acknowledges it once
// it has read them all. True when the publisher ran to the end.
bool publishMany(const testsupport::Mosquitto& broker, const std::string& prefix, int count, size_t size,
                 const std::string& suffix = "");

// How often the broker's log names clientId after what ("Received PUBACK
// from", "Sending SUBACK to").
size_t loggedFor(const testsupport::Mosquitto& broker, const std::string& what, const std::string& clientId);

} // namespace qtmqtt::test
