#pragma once
// Whether what a subscriber received goes forward on every topic: the
// payloads are numbers, made in rising order on each topic.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Subscriber.h"

namespace testsupport {

// For each topic, the numbers that arrived for the first time after a
// newer one on it, one line each ("topic: 7 after 9"); empty when none did.
// A repeat of one seen before is no such step back: a QoS 1 publication
// whose acknowledgement was lost is sent again and may arrive twice.
inline std::string stepsBack(const std::vector<Message>& messages)
{
    std::map<std::string, std::set<long>> seen;
    std::map<std::string, long> newest;
    std::string out;
    for (const Message& message : messages) {
        const long value = std::stol(message.payload);
        if (!seen[message.topic].insert(value).second)
            continue;
        const auto top = newest.find(message.topic);
        if (top != newest.end() && value < top->second)
            out += message.topic + ": " + std::to_string(value) + " after " + std::to_string(top->second) + "\n";
        if (top == newest.end() || value > top->second)
            newest[message.topic] = value;
    }
    return out;
}

} // namespace testsupport
