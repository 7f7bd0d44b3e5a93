/*
 * Runs mosquitto_sub as a child that writes one line per message to a file, and answers by parsing
 * that file again from its start. The constructor returns only after the broker has acknowledged
 * the subscription, so a test can publish right after it. Waiting polls the parsed messages with a
 * matcher, such as one built by on(), and the destructor ends the child.
 */
#include "Subscriber.h"

#include "ProcessEnd.h"
#include "WaitFor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

// Takes hex digits only. Setting bit 0x20 turns an upper-case letter into lower case: 'F' becomes
// 'f', which gives 15.
int nibble(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Payloads of a megabyte are read again at every poll: no allocation per byte.
std::string hexDecoded(std::string_view hex)
{
    // Two digits make a byte: "4f" is 4 << 4 | 15 = 79, the letter O. An odd digit at the end is
    // dropped.
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

// "<retained> <qos> <topic> <payload in hex>"; the hex holds no space, a
// topic may.
std::optional<Message> parsed(const std::string& line)
{
    // The first two spaces are sought from the front and the last from the back, so what lies
    // between is the topic, spaces included. "1 2 a b 4f6b" gives retained, QoS 2, topic "a b" and
    // payload "Ok".
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    const size_t last = line.rfind(' ');
    if (second == std::string::npos || last < second)
        return std::nullopt;
    Message message;
    message.retained = line.compare(0, first, "1") == 0;
    message.qos = std::atoi(line.substr(first + 1, second - first - 1).c_str());
    // With no third space, last equals second: the rest of the line is the topic and the payload
    // is empty.
    message.topic = line.substr(second + 1, last == second ? std::string::npos : last - second - 1);
    message.payload = last == second ? std::string() : hexDecoded(std::string_view(line).substr(last + 1));
    return message;
}

} // namespace

Subscriber::Subscriber(const Mosquitto& broker, const std::vector<std::string>& filters)
{
    // Process id and counter keep the client ids apart. A broker drops a connected client when
    // another comes with the same id, and the wait below finds this subscription by its id.
    static std::atomic<int> made{0};
    const std::string id = "subscriber-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    // It ends by itself before the test's limit, should the test not end it.
    std::vector<std::string> args{"mosquitto_sub", "-h", broker.host(), "-p", std::to_string(broker.port()),
                                  "-i", id, "-V", "mqttv5", "--retain-as-published", "-q", "2",
                                  "-F", "%r %q %t %x", "-W", std::to_string(commandLimit().count()),
                                  // The library ends the connection when more QoS 2 deliveries
                                  // are unfinished than it takes (20 unless said), and the
                                  // broker may send more under load: it is told the most.
                                  "-D", "connect", "receive-maximum", "65535"};
    if (!broker.options().user.empty())
        args.insert(args.end(), {"-u", broker.options().user, "-P", broker.options().password});
    for (const std::string& filter : filters)
        args.insert(args.end(), {"-t", filter});
    const std::string out = m_dir.file("messages");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // Messages go to the file, input and errors to /dev/null. Every other descriptor is then
        // closed, so that the child does not hold the test's sockets and files open.
        const int null = ::open("/dev/null", O_RDWR);
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, STDIN_FILENO);
        ::dup2(file, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when the exec failed. _exit skips the exit handlers and stream flushing
        // that belong to the parent.
        _exit(127);
    }
    if (!broker.waitForSubscription(id, 20000))
        throw std::runtime_error("the broker did not acknowledge the subscription of " + id);
}

Subscriber::~Subscriber()
{
    if (m_pid > 0)
        endProcess(m_pid, SIGTERM, std::chrono::seconds(10));
}

std::vector<Message> Subscriber::messages() const
{
    std::vector<Message> result;
    std::istringstream in(m_dir.read("messages"));
    // A last line without its end is still being written.
    for (std::string line; std::getline(in, line);)
        if (!in.eof())
            if (auto message = parsed(line))
                result.push_back(std::move(*message));
    return result;
}

std::optional<Message> Subscriber::waitFor(const Match& match, std::chrono::milliseconds limit, size_t from) const
{
    std::optional<Message> found;
    testsupport::waitFor([&] {
        const std::vector<Message> all = messages();
        // from is an index into messages(): the size taken before an action skips what had arrived
        // by then.
        for (size_t i = from; i < all.size(); ++i)
            if (match(all[i])) {
                found = all[i];
                return true;
            }
        return false;
    }, limit);
    return found;
}

Subscriber::Match on(const std::string& topic, std::vector<std::string> parts)
{
    // The matcher holds its own topic and parts, so it may outlive the arguments. The topic must
    // be equal and every part must occur in the payload, in any order; without parts any payload
    // matches.
    return [topic, parts = std::move(parts)](const Message& message) {
        if (message.topic != topic)
            return false;
        for (const std::string& part : parts)
            if (message.payload.find(part) == std::string::npos)
                return false;
        return true;
    };
}

} // namespace testsupport
