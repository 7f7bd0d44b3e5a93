#pragma once
// The library's side of an outbox in the outbox's own tests.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "MQTTOutbox.h"

// The library's side of an outbox that is up: it records what was handed
// over and acknowledges it when told.
struct Wire {
    std::vector<std::string> sent;
    std::deque<std::pair<uint64_t, std::string>> unsettled;  // sequence number, payload

    MQTTOutbox::Send send()
    {
        return [this](const MQTTOutbox::Item& item, int& messageId) {
            sent.push_back(item.payload);
            unsettled.emplace_back(item.seq, item.payload);
            messageId = int(sent.size());
            return true;
        };
    }
    // Acknowledges what is in flight, and what each acknowledgement lets go,
    // until nothing is left.
    void acknowledgeAll(MQTTOutbox& outbox)
    {
        while (!unsettled.empty()) {
            const uint64_t seq = unsettled.front().first;
            unsettled.pop_front();
            outbox.settle(seq);
            outbox.pump();
        }
    }
};
