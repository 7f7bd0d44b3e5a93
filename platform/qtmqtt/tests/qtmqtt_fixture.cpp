/*
 * Drives Qt clients against a broker or a scripted Python process while the calling thread's
 * events keep running. Client signals become text lines in one log and the peer's output becomes
 * lines in another, so a test can wait for a line or compare the whole record. The waits on
 * clients and the broker's log go through one polling loop, while the peer has its own loop around
 * its pipe. The helpers that run mosquitto's command line tools or the Python publisher block
 * instead, and run no events in this code.
 */
#include "qtmqtt_fixture.h"

#include "PythonPublisher.h"

#include "TimeFactor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaEnum>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace qtmqtt::test {

// Tests the condition before the clock, so it is tried at least once and still counts if it came
// true during the last round. A condition that never holds makes this a plain pause with events
// running.
bool waitUntil(const std::function<bool()>& ready, int ms)
{
    QElapsedTimer timer;
    timer.start();
    const int limit = testsupport::scaledMs(ms);
    while (!ready()) {
        if (timer.elapsed() > limit)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Without this short sleep the loop would spin at full load whenever no event is pending.
        QThread::usleep(500);
    }
    return true;
}

// Searches the whole log on each round, so text logged before the call satisfies it at once.
bool waitForLog(const testsupport::Mosquitto& broker, const std::string& text, int ms)
{
    return waitUntil([&] { return broker.log().find(text) != std::string::npos; }, ms);
}

template <typename E>
std::string key(E value)
{
    return QMetaEnum::fromType<E>().valueToKey(value);
}

// The connections name no receiver object, so each lambda runs directly in the emitting thread.
// That is what makes the recorded thread the one the signal was emitted on.
SignalLog::SignalLog(Client& client)
{
    QObject::connect(&client, &Client::stateChanged, [this](Client::ClientState s) { add("state " + key(s)); });
    QObject::connect(&client, &Client::errorChanged, [this](Client::ClientError e) { add("error " + key(e)); });
    QObject::connect(&client, &Client::connected, [this] { add("connected"); });
    QObject::connect(&client, &Client::disconnected, [this] { add("disconnected"); });
    QObject::connect(&client, &Client::messageReceived, [this](const QByteArray& message, const TopicName& topic) {
        add("message " + topic.name().toStdString() + " " + message.toStdString());
    });
}

void SignalLog::add(std::string line)
{
    // Both lists grow and are cleared together: entry i of one belongs to entry i of the other.
    m_lines.push_back(std::move(line));
    m_threads.push_back(QThread::currentThread());
}

void SignalLog::clear()
{
    m_lines.clear();
    m_threads.clear();
}

bool SignalLog::contains(const std::string& line) const
{
    for (const auto& l : m_lines) {
        if (l == line)
            return true;
    }
    return false;
}

// A line recorded earlier counts too; call clear() first to wait for a new occurrence.
bool SignalLog::waitFor(const std::string& line, int ms)
{
    return waitUntil([&] { return contains(line); }, ms);
}

std::string SignalLog::joined() const
{
    std::string out;
    for (const auto& l : m_lines)
        out += (out.empty() ? "" : " | ") + l;
    return out;
}

void startConnect(Client& client, quint16 port)
{
    client.setHostname("127.0.0.1");
    client.setPort(port);
    client.connectToHost();
}

bool connectTo(Client& client, const testsupport::Mosquitto& broker)
{
    startConnect(client, broker.port());
    // Waits for the attempt to end either way, so a refused connection returns false early instead
    // of using up the timeout.
    waitUntil([&] { return client.state() != Client::Connecting; });
    return client.state() == Client::Connected;
}

// With prefix "publish ", the lines "connect", "publish 1", "publish 2", "connect" give {{"1",
// "2"}, {}}. A connection without matches keeps its empty list, and matches before the first
// "connect" are skipped.
std::vector<std::vector<std::string>> byConnection(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : lines) {
        if (line == "connect")
            out.emplace_back();
        else if (line.rfind(prefix, 0) == 0 && !out.empty())
            out.back().push_back(line.substr(prefix.size()));
    }
    return out;
}

ScriptedPeer::ScriptedPeer(const std::vector<std::string>& args)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and it gives up the read end,
    // which only this process uses.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> all = {"/usr/bin/python3", QTMQTT_SCRIPTED_PEER};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end open, reading would never report the end of output after
    // the peer exits.
    close(pipeFds[1]);
    m_out = pipeFds[0];
    // The first line the peer prints is its port. It is removed from the record below, so that
    // later checks see only what follows.
    std::string line;
    if (rc != 0 || !readLine(line, 5000))
        throw std::runtime_error("scripted peer did not start");
    m_port = static_cast<quint16>(std::stoi(line));
    m_lines.clear();
}

ScriptedPeer::~ScriptedPeer()
{
    // The check matters: kill() with -1 would signal every process it may reach. waitpid() then
    // collects the killed child so that no zombie stays.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        close(m_out);
}

// Serves buffered lines first, so a complete line is returned even with ms at 0. Each line
// returned is also added to m_lines.
bool ScriptedPeer::readLine(std::string& line, int ms)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            m_lines.push_back(line);
            return true;
        }
        const int left = ms - static_cast<int>(timer.elapsed());
        if (left <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        // Waiting at most 10 ms at a time lets the client's events run between polls.
        if (poll(&p, 1, std::min(left, 10)) > 0) {
            char chunk[256];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            // End of output or a read error ends the wait before the deadline.
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
        QCoreApplication::processEvents();
    }
}

// Looks only at lines not yet read, unlike waitLines(), which also judges the earlier ones. Lines
// passed over stay in m_lines.
bool ScriptedPeer::waitLine(const std::string& wanted, int ms)
{
    QElapsedTimer timer;
    timer.start();
    std::string line;
    while (readLine(line, std::max(0, ms - static_cast<int>(timer.elapsed())))) {
        if (line == wanted)
            return true;
    }
    return false;
}

bool ScriptedPeer::waitLines(const std::function<bool(const std::vector<std::string>&)>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    std::string line;
    // Checked before reading, so lines already recorded can be enough. A condition that is never
    // true collects output for ms.
    while (!done(m_lines)) {
        if (!readLine(line, std::max(0, ms - static_cast<int>(timer.elapsed()))))
            return false;
    }
    return true;
}

std::string retainedOn(const testsupport::Mosquitto& broker, const std::string& filter, int count)
{
    // A marker of our own ends the wait as soon as everything expected came.
    const std::string marker = filter.substr(0, filter.rfind('/') + 1) + "~end";
    if (broker.publish(marker, "end", true) != 0)
        return "mosquitto_pub failed";
    const std::string out =
        testsupport::runCommand("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port())
                                + " -q 2 --retained-only -W 2 -C " + std::to_string(count + 1)
                                + " -F '%r %q %t %p' -t '" + filter + "' 2>/dev/null");
    // An empty retained message deletes the marker, so it does not remain on the broker for later
    // subscribers.
    testsupport::runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -r -n -t '"
                            + marker + "'");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find(marker) == std::string::npos)
            lines.push_back(line);
    }
    // Sorting makes the result independent of the order in which the broker delivers.
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& line : lines)
        sorted += line + "\n";
    return sorted;
}

bool publishMany(const testsupport::Mosquitto& broker, const std::string& prefix, int count, size_t size,
                 const std::string& suffix)
{
    // The last at QoS 1: its acknowledgement follows all the others.
    return testsupport::runPythonPublisher(
               broker.port(),
               "payload = b'{\"pad\":\"' + b'x' * " + std::to_string(std::max<size_t>(size, 10) - 10) + " + b'\"}'\n"
               "count = " + std::to_string(count) + "\n"
               "for n in range(1, count + 1):\n"
               "    sent.append(c.publish('" + prefix + "' + str(n) + '" + suffix + "', payload, qos=1 if n == count else 0))\n") == 0;
}

size_t loggedFor(const testsupport::Mosquitto& broker, const std::string& what, const std::string& clientId)
{
    const std::string log = broker.log();
    const std::string line = what + " " + clientId;
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) {
        const size_t end = at + line.size();
        // Counts the match only if the id ends there: "held" is not counted in a line naming
        // "held2".
        count += end == log.size() || log[end] == ' ' || log[end] == '\n';
    }
    return count;
}

} // namespace qtmqtt::test
