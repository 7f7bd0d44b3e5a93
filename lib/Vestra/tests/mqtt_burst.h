#pragma once
// A burst of requests to a service on a broker, counted by their answers: a
// reply on its topic or an error message, never silence. And a steady
// stream of requests across a change of the service's settings.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "MessageBurst.h"
#include "TextCount.h"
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

// The connections a broker's log (log_type all) shows.
inline size_t connectionsIn(const std::string& brokerLog)
{
    return testsupport::occurrences(brokerLog, "New client connected");
}

// Sends count requests, one every gap, on topic(i) with the payload
// {"n":i} (QoS 0, not waiting for the library), calls during() once half
// of them are out, and returns how many of those payloads came back on
// replyFilter (until all came, or none for quietFor). A request lost while
// the service reconnects is missing.
inline size_t answeredAcross(const std::string& url, const std::function<std::string(size_t)>& topic,
                             const std::string& replyFilter, size_t count, const std::function<void()>& during,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(10),
                             std::chrono::milliseconds quietFor = std::chrono::seconds(10))
{
    std::mutex lock;
    std::set<std::string> seen;
    std::atomic<std::chrono::steady_clock::rep> last{0};
    MqttProbe probe(url, "stream-probe");
    probe.onMessage = [&](const ProbeMessage& message) {
        std::lock_guard hold(lock);
        seen.insert(message.payload);
        last = std::chrono::steady_clock::now().time_since_epoch().count();
    };
    probe.subscribe(replyFilter, 1);
    const auto answered = [&] {
        std::lock_guard hold(lock);
        return seen.size();
    };
    for (size_t i = 0; i < count; ++i) {
        if (i == count / 2)
            during();
        probe.send(topic(i), "{\"n\":" + std::to_string(i) + "}");
        std::this_thread::sleep_for(gap);
    }
    last = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto quiet = [&] {
        const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last.load()));
        return std::chrono::steady_clock::now() - since > quietFor;
    };
    while (answered() < count && !quiet())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return answered();
}
