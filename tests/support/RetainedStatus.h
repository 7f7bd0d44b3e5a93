#pragma once
// What a service leaves retained on its status topic, as a monitor that
// comes later reads it: a subscriber of its own takes the retained payload.
#include <chrono>
#include <regex>
#include <string>

#include "Mosquitto.h"
#include "WaitFor.h"

namespace testsupport {

// The payload retained on topic; empty when there is none.
inline std::string retainedPayload(const Mosquitto& broker, const std::string& topic)
{
    const std::string line = broker.subscribe(topic, 1, 2);  // "<topic> <payload>\n"
    if (line.compare(0, topic.size() + 1, topic + " ") != 0)
        return {};
    std::string payload = line.substr(topic.size() + 1);
    if (!payload.empty() && payload.back() == '\n')
        payload.pop_back();
    return payload;
}

// Whether a status payload says the service runs (or not): its "service"
// member, in any of the services' spellings.
inline bool saysRunning(const std::string& payload, bool running)
{
    static const std::regex yes(R"("service" ?: ?true)"), no(R"("service" ?: ?false)");
    return std::regex_search(payload, running ? yes : no);
}

// Waits until the status retained on topic says whether the service runs,
// at most limit (stretched by the time factor); last: the payload seen last.
inline bool waitForRetainedStatus(const Mosquitto& broker, const std::string& topic, bool running,
                                  std::chrono::milliseconds limit, std::string* last = nullptr)
{
    std::string seen;
    const bool found = waitFor(
        [&] {
            seen = retainedPayload(broker, topic);
            return saysRunning(seen, running);
        },
        limit, std::chrono::milliseconds(100));
    if (last)
        *last = seen;
    return found;
}

} // namespace testsupport
