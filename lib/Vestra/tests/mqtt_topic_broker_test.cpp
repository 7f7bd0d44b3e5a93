// The topic rule checked against the broker itself: every topic the rule
// accepts is served by mosquitto (subscribed and delivered), and the topics
// it refuses as malformed make the broker drop the client. A raw client
// speaks MQTT 3.1.1 over a socket, so no client library checks a topic first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mosquitto.h"
#include "MQTT/Topic.h"

namespace {

using MQTT::TopicUse;

enum class Broker {
    Serves,     // subscribed, and a message published to it is delivered
    Drops,      // the broker closes the connection (malformed packet)
    Keeps,      // the connection stays, the topic is not served
};

const char* name(Broker outcome)
{
    switch (outcome) {
    case Broker::Serves:
        return "served";
    case Broker::Drops:
        return "dropped";
    case Broker::Keeps:
        return "kept, not served";
    }
    return "?";
}

// One connection to the broker; every wait has a deadline.
class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("no connection to the broker");
        // CONNECT: protocol "MQTT" level 4, clean session, keep-alive 60 s.
        std::string body = text("MQTT") + std::string("\x04\x02\x00\x3C", 4) + text("topic-rule-" + std::to_string(++s_clients));
        send(0x10, body);
        const auto ack = next();
        if (!ack || ack->first != 0x20 || ack->second.size() != 2 || ack->second[1] != 0)
            throw std::runtime_error("the broker refused the connection");
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The SUBACK's granted QoS (0x80: refused); nullopt when dropped.
    std::optional<uint8_t> subscribe(const std::string& filter)
    {
        send(0x82, std::string("\x00\x01", 2) + text(filter) + std::string(1, '\0'));
        const auto ack = next();
        if (!ack || ack->first != 0x90 || ack->second.size() != 3)
            return std::nullopt;
        return static_cast<uint8_t>(ack->second[2]);
    }

    // A QoS 0 message to the topic, then a ping: the broker answers in
    // order, so a delivery to this (subscribed) client comes first.
    Broker publishAndSee(const std::string& topic)
    {
        send(0x30, text(topic) + "x");
        send(0xC0, "");
        bool delivered = false;
        while (const auto packet = next()) {
            if ((packet->first & 0xF0) == 0x30)
                delivered = delivered || packet->second == text(topic) + "x";
            else if (packet->first == 0xD0)
                return delivered ? Broker::Serves : Broker::Keeps;
        }
        return Broker::Drops;
    }

    // Whether the connection still answers a ping.
    bool alive()
    {
        send(0xC0, "");
        while (const auto packet = next())
            if (packet->first == 0xD0)
                return true;
        return false;
    }

private:
    static std::string text(const std::string& value)
    {
        return std::string{static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xFF)} + value;
    }

    void send(uint8_t type, const std::string& body)
    {
        std::string packet(1, static_cast<char>(type));
        size_t length = body.size();
        do {
            const auto digit = static_cast<uint8_t>(length % 128);
            length /= 128;
            packet += static_cast<char>(length ? digit | 0x80 : digit);
        } while (length);
        packet += body;
        // A peer that closed first is seen by next().
        (void)::send(m_fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    }

    bool read(char* into, size_t size)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (size_t done = 0; done < size;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, into + done, size - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next packet's type byte and body; nullopt when the broker closed
    // the connection (or sent nothing within the deadline).
    std::optional<std::pair<uint8_t, std::string>> next()
    {
        char type = 0;
        if (!read(&type, 1))
            return std::nullopt;
        size_t length = 0;
        for (int shift = 0;; shift += 7) {
            char digit = 0;
            if (shift > 21 || !read(&digit, 1))
                return std::nullopt;
            length |= static_cast<size_t>(digit & 0x7F) << shift;
            if (!(digit & 0x80))
                break;
        }
        std::string body(length, '\0');
        if (length && !read(body.data(), length))
            return std::nullopt;
        return std::make_pair(static_cast<uint8_t>(type), body);
    }

    static inline int s_clients = 0;
    int m_fd = -1;
};

// What the broker does with the topic published under.
Broker brokerPublishing(uint16_t port, const std::string& topic)
{
    RawClient client(port);
    const auto granted = client.subscribe(topic);
    if (!granted)
        return Broker::Drops;
    return client.publishAndSee(topic);
}

// What the broker does with the topic as a subscription filter.
Broker brokerSubscribing(uint16_t port, const std::string& filter)
{
    RawClient client(port);
    const auto granted = client.subscribe(filter);
    if (!granted)
        return Broker::Drops;
    if (*granted == 0x80)
        return Broker::Keeps;
    return client.alive() ? Broker::Serves : Broker::Drops;
}

std::string shown(const std::string& topic)
{
    std::ostringstream out;
    for (const unsigned char c : topic.substr(0, 40)) {
        if (c < 0x20 || c >= 0x7F)
            out << "\\x" << std::hex << int(c) << std::dec;
        else
            out << c;
    }
    return out.str();
}

class TopicBroker : public ::testing::Test {
protected:
    testsupport::Mosquitto broker;
};

TEST_F(TopicBroker, EveryTopicTheRuleTakesIsServedAndTheMalformedAreDropped)
{
    const struct {
        std::string topic;
        Broker publishing;  // what mosquitto does with it
    } cases[] = {
        {"ulvo/gps/status", Broker::Serves},
        {"ulvo/\xCE\xB1\xCE\xB2/x", Broker::Serves},
        {"ulvo/\xC2\xA0", Broker::Serves},              // U+00A0
        {"ulvo/\xF0\x9F\x9A\x8C", Broker::Serves},      // U+1F68C
        {"ulvo/\xEF\xB7\x8F", Broker::Serves},          // U+FDCF, before the noncharacters
        {"ulvo/\xEF\xB7\xB0", Broker::Serves},          // U+FDF0, after them
        {"ulvo/\xEF\xBF\xBD", Broker::Serves},          // U+FFFD
        {"ulvo/\xF4\x8F\xBF\xBD", Broker::Serves},      // U+10FFFD
        {"a//b/", Broker::Serves},
        {"ulvo/ x ", Broker::Serves},
        {std::string(MQTT::MaxTopicBytes, 'a'), Broker::Serves},
        {"ulvo/\xEF\xBF\xBE", Broker::Drops},           // U+FFFE
        {"ulvo/\xEF\xBF\xBF", Broker::Drops},           // U+FFFF
        {"ulvo/\xEF\xB7\x90", Broker::Drops},           // U+FDD0
        {"ulvo/\xEF\xB7\xAF", Broker::Drops},           // U+FDEF
        {"ulvo/\xF0\x9F\xBF\xBE", Broker::Drops},       // U+1FFFE
        {"ulvo/\xF4\x8F\xBF\xBF", Broker::Drops},       // U+10FFFF
        {"ulvo/\x01", Broker::Drops},
        {"ulvo/\x1F/x", Broker::Drops},
        {"ulvo/\x7F", Broker::Drops},
        {"ulvo/\xC2\x85", Broker::Drops},               // U+0085
        {std::string("ulvo/\0x", 7), Broker::Drops},
        {"ulvo/\xC0\xAF", Broker::Drops},               // overlong
        {"ulvo/\xED\xA0\x80", Broker::Drops},           // a surrogate
        {"ulvo/\xFF", Broker::Drops},
        {"ulvo/+", Broker::Drops},
        {"ulvo/#", Broker::Drops},
        {"", Broker::Drops},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.topic));
        EXPECT_EQ(name(brokerPublishing(broker.port(), c.topic)), std::string(name(c.publishing)));
        if (MQTT::usableTopic(c.topic, TopicUse::Publish))
            EXPECT_EQ(c.publishing, Broker::Serves) << "the rule takes a topic the broker does not serve";
        else if (c.publishing == Broker::Serves)
            ADD_FAILURE() << "the rule refuses a topic the broker serves";
    }
    // Stricter than the broker on purpose: '$' topics are the broker's own,
    // and a base has room left for the service's command names.
    for (const std::string& topic : {std::string("$SYS/x"), std::string(MQTT::MaxTopicBytes + 1, 'a')})
        EXPECT_FALSE(MQTT::usableTopic(topic)) << shown(topic);
}

TEST_F(TopicBroker, EveryFilterTheRuleTakesIsSubscribed)
{
    const struct {
        std::string filter;
        Broker subscribing;
    } cases[] = {
        {"ulvo/+/x", Broker::Serves},
        {"ulvo/#", Broker::Serves},
        {"#", Broker::Serves},
        {"+", Broker::Serves},
        {"ulvo/\xEF\xB7\x8F/+", Broker::Serves},        // U+FDCF
        {"ulvo/a+", Broker::Drops},
        {"ulvo/#/x", Broker::Drops},
        {"ulvo/x#", Broker::Drops},
        {"ulvo/\xEF\xBF\xBF/+", Broker::Drops},         // U+FFFF
        {"ulvo/\xEF\xB7\xA0/#", Broker::Drops},         // U+FDE0
        {"ulvo/\x01/#", Broker::Drops},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.filter));
        EXPECT_EQ(name(brokerSubscribing(broker.port(), c.filter)), std::string(name(c.subscribing)));
        EXPECT_EQ(MQTT::usableTopic(c.filter, TopicUse::Subscribe), c.subscribing == Broker::Serves);
    }
}

// Every text of the settings fuzz targets' seeds and findings that the rule
// takes as a topic is served: the inputs the fuzzing found, on the broker.
TEST_F(TopicBroker, TheFuzzInputsTheRuleTakesAreServed)
{
    std::set<std::string> topics;
    for (const char* folder : {"corpus", "regressions"}) {
        const std::filesystem::path root = std::filesystem::path(ULVO_FUZZ_DIR) / folder;
        for (const auto& target : std::filesystem::directory_iterator(root)) {
            if (target.path().filename().string().rfind("settings_", 0) != 0)
                continue;
            for (const auto& file : std::filesystem::directory_iterator(target.path())) {
                std::ifstream in(file.path(), std::ios::binary);
                const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
                std::vector<const nlohmann::json*> pending{&document};
                while (!pending.empty()) {
                    const nlohmann::json* node = pending.back();
                    pending.pop_back();
                    if (node->is_string() && MQTT::usableTopic(node->get_ref<const std::string&>()))
                        topics.insert(node->get<std::string>());
                    if (node->is_structured())
                        for (const nlohmann::json& item : *node)
                            pending.push_back(&item);
                }
            }
        }
    }
    ASSERT_FALSE(topics.empty());
    for (const std::string& topic : topics)
        EXPECT_EQ(name(brokerPublishing(broker.port(), topic)), std::string(name(Broker::Serves))) << shown(topic);
}

} // namespace
