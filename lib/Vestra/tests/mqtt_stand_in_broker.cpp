/*
 * Plays an MQTT broker on a loopback port from a thread of its own, so a test can drive a client
 * through scripted acknowledgements and dropped connections. The constructor opens the listener
 * and starts the thread; the thread accepts one client at a time, picks that connection's turn
 * from the script and decodes packets until the connection is over. What arrives is appended to
 * three records guarded by one mutex, which the test's thread reads as copies. After the client
 * has finished, the test can have those records checked against the expected sequence of numbered
 * payloads.
 */
#include "mqtt_stand_in_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <stdexcept>

#include "Arrivals.h"
#include "FreePort.h"

namespace {

// The packet kinds of MQTT 3.1.1 the stand-in reads.
enum Kind { Connect = 1, Publish = 3, Pubrel = 6, Subscribe = 8, Pingreq = 12, Disconnect = 14 };

std::string packet(uint8_t header, const std::string& body)
{
    // The length goes out as a single byte, which holds for bodies below 128 bytes; the answers
    // built here have 0, 2 or 3.
    return std::string(1, char(header)) + char(body.size()) + body;
}

} // namespace

StandInBroker::StandInBroker(std::vector<Turn> script) : m_script(std::move(script))
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    m_port = testsupport::freeLoopbackPort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 4) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        close(m_listener);
        throw std::runtime_error("the stand-in broker cannot listen");
    }
    // Started last, because the thread uses the listener at once.
    m_thread = std::thread([this] { run(); });
}

StandInBroker::~StandInBroker()
{
    // The flag must come before the join: the thread sees it when its current poll ends, within
    // about 100 ms if nothing arrives. The listener is closed only after the join, as the thread
    // polls it until then.
    m_quit = true;
    m_thread.join();
    close(m_listener);
}

std::vector<std::vector<std::string>> StandInBroker::connections()
{
    std::lock_guard hold(m_lock);
    return m_connections;
}

std::vector<std::string> StandInBroker::delivered()
{
    std::lock_guard hold(m_lock);
    return m_delivered;
}

std::vector<std::string> StandInBroker::completed()
{
    std::lock_guard hold(m_lock);
    return m_completed;
}

// Waits up to 100 ms at a time for fd to be readable; false when quitting.
bool StandInBroker::readable(int fd)
{
    while (!m_quit) {
        pollfd p{fd, POLLIN, 0};
        // A hangup or socket error also counts as readable; the read or accept that follows then
        // reports it. A timeout or a failed poll goes round to look at the quit flag again.
        if (poll(&p, 1, 100) > 0)
            return true;
    }
    return false;
}

// Collects exactly n bytes over as many reads as it takes. With n of 0 it succeeds at once without
// waiting, as for a packet with no body. False means quitting, end of stream or a read error.
bool StandInBroker::readExact(int fd, std::string& out, size_t n)
{
    out.clear();
    while (out.size() < n) {
        if (!readable(fd))
            return false;
        char buffer[4096];
        // Capped at what is still missing, so that bytes of the next packet stay in the socket.
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0)
            return false;
        out.append(buffer, size_t(got));
    }
    return true;
}

void StandInBroker::run()
{
    while (readable(m_listener)) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        size_t index = 0;
        {
            std::lock_guard hold(m_lock);
            // The index is taken before the new record is added, so the first connection gets the
            // first turn. Past the script, INT_MAX completes every publication and a closeAfter of
            // 0 leaves the connection open.
            index = m_connections.size();
            m_connections.emplace_back();
        }
        serve(fd, index < m_script.size() ? m_script[index] : Turn{INT_MAX, 0, 0});
        close(fd);
    }
}

// Once it ends the connection it only shuts its side down and reads on
// until the client closes: a close with unread bytes would reset the
// connection and could take the last answers with it.
void StandInBroker::serve(int fd, const Turn& turn)
{
    const auto answer = [fd](const std::string& bytes) { (void)!write(fd, bytes.data(), bytes.size()); };
    std::map<std::string, std::string> held;  // QoS 2 payloads by packet id, until their PUBREL
    int published = 0;
    bool ending = false;
    std::string header;
    std::string body;
    while (readExact(fd, header, 1)) {
        size_t length = 0;
        std::string byte;
        // Seven bits per byte, lowest group first, with the top bit saying that another byte
        // follows: 0xAC 0x02 gives 44 + (2 << 7) = 300.
        for (int shift = 0; readExact(fd, byte, 1); shift += 7) {
            length |= size_t(uint8_t(byte[0]) & 0x7F) << shift;
            if (!(uint8_t(byte[0]) & 0x80))
                break;
        }
        if (!readExact(fd, body, length))
            return;
        const int kind = uint8_t(header[0]) >> 4;
        if (kind == Disconnect)
            return;
        if (kind == Publish) {
            const int qos = (uint8_t(header[0]) >> 1) & 3;
            // The body starts with a two-byte topic length and the topic. For a topic of 3 bytes
            // idAt is 5: at QoS 1 or 2 the packet id fills 5 and 6 and the payload starts at 7, at
            // QoS 0 the payload starts at 5.
            const size_t idAt = 2 + (size_t(uint8_t(body[0])) << 8 | uint8_t(body[1]));
            const std::string id = qos > 0 ? body.substr(idAt, 2) : std::string();
            const std::string payload = body.substr(idAt + id.size());
            const int position = ++published;
            // Position counts publications on this connection, repeats included. Those arriving
            // after the end are still recorded but get no answer.
            const bool complete = !ending && position <= turn.complete;
            std::lock_guard hold(m_lock);
            m_connections.back().push_back(payload);
            if (qos < 2)
                m_delivered.push_back(payload);
            if (qos == 1 && complete) {
                answer(packet(0x40, id));
                m_completed.push_back(payload);
            } else if (qos == 2 && complete) {
                held[id] = payload;
                answer(packet(0x50, id));
            } else if (qos == 2 && !ending && position - turn.complete <= turn.received) {
                answer(packet(0x50, id));
            }
        } else if (ending) {
            continue;
        } else if (kind == Pubrel) {
            const std::string id = body.substr(0, 2);
            if (const auto it = held.find(id); it != held.end()) {
                answer(packet(0x70, id));
                std::lock_guard hold(m_lock);
                m_delivered.push_back(it->second);
                m_completed.push_back(it->second);
                // Erased last, since the payload is read through the iterator. A repeated PUBREL
                // then finds nothing and cannot count the publication twice.
                held.erase(it);
            }
        } else if (kind == Connect) {
            answer(packet(0x20, std::string(2, '\0')));
        } else if (kind == Subscribe) {  // granted at QoS 0
            answer(packet(0x90, body.substr(0, 2) + '\0'));
        } else if (kind == Pingreq) {
            answer(packet(0xD0, ""));
        }
        // Checked after the packet was handled, so the publication that reaches the limit is still
        // recorded and answered by its own rule.
        if (!ending && turn.closeAfter > 0 && published >= turn.closeAfter) {
            ending = true;
            shutdown(fd, SHUT_WR);
        }
    }
}

const std::vector<std::pair<std::string, std::vector<StandInBroker::Turn>>>& StandInBroker::dropScripts()
{
    // The window is 20: with k publications completed the first connection
    // carries 20 + k before the client must wait. What lost a connection
    // goes alone, each after the one before it was completed: a later
    // connection that completes k carries k + 1.
    static const std::vector<std::pair<std::string, std::vector<Turn>>> scripts = {
        {"nothing acknowledged, then one, then two", {{0, 0, 20}, {1, 0, 2}, {2, 0, 3}}},
        {"some acknowledged on every connection", {{5, 0, 25}, {3, 0, 4}, {10, 0, 11}}},
        {"QoS 2 receipts without the end of the exchange", {{2, 3, 22}, {1, 1, 2}, {0, 1, 1}}},
    };
    return scripts;
}

std::string StandInBroker::misdeeds(int count, int qos)
{
    using testsupport::joined;
    const std::vector<std::string> expected = testsupport::numbered(count);
    std::string out;
    // The three records are copied one after another under separate locks, so they fit together
    // only once traffic has settled.
    const auto connections = this->connections();
    for (size_t n = 0; n < connections.size(); ++n) {
        std::vector<int> numbers;
        for (const std::string& payload : connections[n])
            numbers.push_back(std::stoi(payload));
        // Finds a neighbour that is not larger than the one before: 3, 3 and 4, 2 are reported,
        // while the gap in 4, 7 passes. A payload repeated on a later connection is fine, as each
        // is checked by itself.
        if (std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<int>()) != numbers.end())
            out += "connection " + std::to_string(n + 1) + " carried them out of order: " + joined(connections[n]) + "\n";
    }
    if (const auto done = completed(); done != expected)
        out += "completed: " + joined(done) + "\n";
    const auto handedOn = delivered();
    // QoS 2 must match exactly. Below that repeats are allowed, provided the last arrival is the
    // newest; the empty check has to precede back().
    const bool handedOnRight = qos == 2 ? handedOn == expected
                                        : testsupport::firstArrivals(handedOn) == expected && !handedOn.empty() &&
                                              handedOn.back() == expected.back();
    if (!handedOnRight)
        out += "handed on: " + joined(handedOn) + "\n";
    return out;
}
