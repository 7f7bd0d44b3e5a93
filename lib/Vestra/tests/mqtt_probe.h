#pragma once
// An independent MQTT peer for tests, on the Paho client directly: it
// subscribes, publishes and collects what the broker delivers to it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mqtt/async_client.h>

struct ProbeMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

class MqttProbe : public virtual mqtt::callback {
public:
    explicit MqttProbe(const std::string& url, const std::string& clientId = "probe");
    ~MqttProbe() override;

    // Filters are subscribed again whenever the probe reconnects.
    void subscribe(const std::string& filter, int qos = 1);
    // False while the broker is away.
    bool publish(const std::string& topic, const std::string& payload, int qos = 1, bool retained = false);
    // QoS 0 without waiting for the library: for requests back to back.
    bool send(const std::string& topic, const std::string& payload);

    // The next message whose topic matches exactly, waiting up to timeout
    // (stretched by the test time factor); messages of other topics stay queued.
    std::optional<ProbeMessage> waitFor(const std::string& topic,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // True when no message of that topic arrives within the time.
    bool quietOn(const std::string& topic, std::chrono::milliseconds time);
    void clear();
    // Called on the library's thread for every message, before it is queued;
    // set it before subscribing.
    std::function<void(const ProbeMessage&)> onMessage;

private:
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;

    mqtt::async_client m_client;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<ProbeMessage> m_messages;
    std::vector<std::pair<std::string, int>> m_filters;
    // The library reports the first connection too; subscribing again then
    // would deliver every retained message twice.
    bool m_lost = false;
};

// Whether a status says the service is gone: its will, or what it leaves on
// a broker or base it moves away from. Such a status answers no request.
bool isGoneStatus(const std::string& payload);
// Asks for the status under base until it is answered (by a running
// service) or the limit (taken by the time factor) passed.
bool answersStatusWithin(MqttProbe& probe, const std::string& base, std::chrono::milliseconds limit);
