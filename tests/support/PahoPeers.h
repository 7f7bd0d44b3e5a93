#pragma once
// Bare Paho clients for benchmarks on a private broker: a requester that
// publishes and waits for the message on a reply topic, and the baseline
// echo that answers from its callback. Header only: the user links Paho.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <mqtt/async_client.h>

#include "PahoWait.h"

namespace testsupport {

class PahoRequester : public virtual mqtt::callback {
public:
    PahoRequester(const std::string& url, const std::string& clientId,
                  std::chrono::seconds limit = std::chrono::seconds(5))
        : m_client(url, clientId), m_limit(limit)
    {
        m_client.set_callback(*this);
        settle(m_client.connect(), "connect");
    }
    ~PahoRequester() override { disconnectQuietly(m_client); }

    void listen(const std::string& filter) { settle(m_client.subscribe(filter, 0), "subscribe " + filter); }

    // The reply's payload; throws after the limit.
    std::string ask(const std::string& topic, const std::string& replyTopic)
    {
        std::unique_lock lock(m_mutex);
        m_waitingFor = replyTopic;
        m_reply.reset();
        lock.unlock();
        m_client.publish(topic, "", 0, 0, false);
        lock.lock();
        if (!m_arrived.wait_for(lock, m_limit, [&] { return m_reply != nullptr; }))
            throw std::runtime_error("no reply on " + replyTopic);
        return *m_reply;
    }

private:
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        std::lock_guard lock(m_mutex);
        if (msg->get_topic() == m_waitingFor && !m_reply) {
            m_reply = std::make_unique<std::string>(msg->get_payload_str());
            m_arrived.notify_all();
        }
    }

    mqtt::async_client m_client;
    std::chrono::seconds m_limit;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::string m_waitingFor;
    std::unique_ptr<std::string> m_reply;
};

// Answers every message on its topic on "<topic>/reply", from the callback.
class PahoEcho : public virtual mqtt::callback {
public:
    PahoEcho(const std::string& url, const std::string& topic, const std::string& clientId = "bench-echo")
        : m_client(url, clientId), m_topic(topic)
    {
        m_client.set_callback(*this);
        settle(m_client.connect(), "connect");
        settle(m_client.subscribe(topic, 0), "subscribe " + topic);
    }
    ~PahoEcho() override { disconnectQuietly(m_client); }

private:
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        m_client.publish(m_topic + "/reply", msg->get_payload_str(), 0, false);
    }

    mqtt::async_client m_client;
    std::string m_topic;
};

} // namespace testsupport
