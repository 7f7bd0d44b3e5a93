#pragma once
// A burst of requests to a service on a broker, counted by their answers: a
// reply on its topic or an error message, never silence.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "MessageBurst.h"
#include "mqtt_probe.h"

struct BurstResult {
    size_t replies = 0;
    size_t errors = 0;
    size_t answers() const { return replies + errors; }
};

enum class BurstSender {
    Probe,  // the probe, as fast as its library takes them
    Tool,   // mosquitto_pub -l on one connection: as fast as the wire takes them
};

// Sends count empty requests on base/command back to back (QoS 0, none waits
// for another) and counts the live messages on base/reply and base/error
// until all are answered or nothing came for quietFor.
inline BurstResult burst(const std::string& url, const std::string& base, const std::string& command,
                         const std::string& reply, size_t count,
                         std::chrono::milliseconds quietFor = std::chrono::seconds(10),
                         BurstSender sender = BurstSender::Probe)
{
    std::atomic<size_t> replies{0};
    std::atomic<size_t> errors{0};
    std::atomic<std::chrono::steady_clock::rep> last{std::chrono::steady_clock::now().time_since_epoch().count()};
    MqttProbe probe(url, "burst-probe");
    probe.onMessage = [&](const ProbeMessage& message) {
        if (message.retained)
            return;  // the state kept from before the burst
        if (message.topic == base + "/" + reply)
            ++replies;
        else if (message.topic == base + "/error")
            ++errors;
        last = std::chrono::steady_clock::now().time_since_epoch().count();
    };
    // QoS 0: the broker holds no delivery to the probe back for want of
    // acknowledgements (it would drop the QoS 0 errors meanwhile).
    probe.subscribe(base + "/" + reply, 0);
    probe.subscribe(base + "/error", 0);
    if (sender == BurstSender::Tool)
        testsupport::publishEmptyMessages(std::stoi(url.substr(url.rfind(':') + 1)), base + "/" + command, count);
    // As fast as the probe's library takes them: it refuses while its own
    // queue is full.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t i = 0; sender == BurstSender::Probe && i < count && std::chrono::steady_clock::now() < until;)
        if (probe.send(base + "/" + command, ""))
            ++i;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    last = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto quiet = [&] {
        const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last.load()));
        return std::chrono::steady_clock::now() - since > quietFor;
    };
    while (replies + errors < count && !quiet())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {replies.load(), errors.load()};
}
