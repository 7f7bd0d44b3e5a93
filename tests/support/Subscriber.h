#pragma once
// A recording subscriber: mosquitto_sub (MQTT 5, QoS 2, each message's QoS
// and retain flag as published) on a private broker, with its login, from
// construction to destruction. A test waits for the message its action
// caused, picked by its content, never for "the next one": the service may
// publish another first (a periodic status, a change of its own, the end of
// an earlier job).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Mosquitto.h"
#include "TempDir.h"

namespace testsupport {

struct Message {
    std::string topic;
    int qos = 0;
    bool retained = false;
    std::string payload;
};

class Subscriber {
public:
    using Match = std::function<bool(const Message&)>;

    // Returns once the broker has acknowledged the subscription: whatever is
    // published next reaches it.
    Subscriber(const Mosquitto& broker, const std::vector<std::string>& filters);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Every message so far, in the order of arrival.
    std::vector<Message> messages() const;
    size_t count() const { return messages().size(); }
    // The first message at index `from` or later that matches, other
    // messages skipped; nothing once `limit` (stretched by the time factor)
    // has passed.
    std::optional<Message> waitFor(const Match& match, std::chrono::milliseconds limit = std::chrono::seconds(10),
                                   size_t from = 0) const;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
};

// A message on the topic whose payload holds every part.
Subscriber::Match on(const std::string& topic, std::vector<std::string> parts = {});

} // namespace testsupport
