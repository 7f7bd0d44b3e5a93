#pragma once
// Settings gets beside settings sets: the sets run on a service's command
// lane while the gets run on its reply lane. Every settings document the
// service publishes (the answers to both) must be whole: valid JSON, and
// the state before the sets or after one whole set, never a mix. Under
// ThreadSanitizer the same run shows any state the two lanes share unguarded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt_probe.h"

struct ConfigRace {
    ConfigRace(std::string brokerUrl, std::string baseTopic) : url(std::move(brokerUrl)), base(std::move(baseTopic)) {}

    std::string url;
    std::string base;                      // the service's base topic
    std::string get = "config/get";        // below the base
    std::string set = "config/set";
    std::string reply = "config";          // where both are answered
    std::vector<std::string> sets;         // payloads sent in turn
    size_t rounds = 40;                    // sets sent
    size_t getsPerSet = 3;
    // The settings one document shows (a few values of several sections);
    // must be one of `states`.
    std::function<nlohmann::json(const nlohmann::json&)> state;
    std::vector<nlohmann::json> states;
    std::chrono::milliseconds quietFor = std::chrono::seconds(20);
};

struct ConfigRaceResult {
    size_t documents = 0;  // settings documents received
    size_t errors = 0;     // error answers
    std::vector<std::string> bad;  // documents that were not whole

    size_t answers() const { return documents + errors; }
};

inline ConfigRaceResult runConfigRace(const ConfigRace& race)
{
    std::mutex lock;
    ConfigRaceResult result;
    std::atomic<std::chrono::steady_clock::rep> last{std::chrono::steady_clock::now().time_since_epoch().count()};
    MqttProbe probe(race.url, "config-race-probe");
    probe.onMessage = [&](const ProbeMessage& message) {
        if (message.retained)
            return;  // the state kept from before the run
        last = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard hold(lock);
        if (message.topic == race.base + "/error") {
            ++result.errors;
            return;
        }
        ++result.documents;
        const nlohmann::json document = nlohmann::json::parse(message.payload, nullptr, false);
        bool whole = document.is_object();
        if (whole) {
            const nlohmann::json shown = race.state(document);
            whole = std::find(race.states.begin(), race.states.end(), shown) != race.states.end();
        }
        if (!whole)
            result.bad.push_back(message.payload);
    };
    probe.subscribe(race.base + "/" + race.reply, 1);
    probe.subscribe(race.base + "/error", 1);
    // Each set is followed by gets at once: they reach the reply lane while
    // the set still runs on the command lane.
    for (size_t i = 0; i < race.rounds; ++i) {
        probe.publish(race.base + "/" + race.set, race.sets[i % race.sets.size()]);
        for (size_t g = 0; g < race.getsPerSet; ++g)
            probe.publish(race.base + "/" + race.get, "");
    }
    const size_t expected = race.rounds * (1 + race.getsPerSet);
    const auto quiet = [&] {
        const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last.load()));
        return std::chrono::steady_clock::now() - since > race.quietFor;
    };
    for (;;) {
        {
            std::lock_guard hold(lock);
            if (result.answers() >= expected)
                break;
        }
        if (quiet())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard hold(lock);
    return result;
}
