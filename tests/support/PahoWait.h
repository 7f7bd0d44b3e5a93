#pragma once
// Bounded waits on the Paho tokens of the tests' own MQTT peers: a broker
// that never answers costs the test a failure naming the step, not a hang.
#include <chrono>
#include <stdexcept>
#include <string>

#include <mqtt/async_client.h>

#include "TimeFactor.h"

namespace testsupport {

constexpr std::chrono::seconds PahoStepLimit{30};

// The library completes a token (wakes its waiters, drops its own
// reference) holding its own lock, after a waiter may have woken: taking
// that lock once, which asking whether the client is connected does, orders
// a completion under way before the caller drops the token, for the thread
// checker too (one not begun yet holds the library's own reference). Never
// on the library's threads, which hold that lock while they call us.
inline void afterCompletion(const mqtt::token& token)
{
    if (auto* client = token.get_client())
        client->is_connected();
}

// Waits for the token; throws naming `what` after the limit (stretched by
// the test time factor), or with the library's text when it failed.
inline void settle(const mqtt::token_ptr& token, const std::string& what,
                   std::chrono::milliseconds limit = PahoStepLimit)
{
    const bool done = token->wait_for(scaled(limit));
    afterCompletion(*token);
    if (!done)
        throw std::runtime_error("MQTT peer: no answer to " + what + " within " +
                                 std::to_string(scaled(limit).count()) + " ms");
}

// For destructors and stops: disconnects within the limit and never throws,
// also when the broker has gone and the library refuses the disconnect
// itself (no connection left to close).
inline void disconnectQuietly(mqtt::iasync_client& client, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    try {
        const mqtt::token_ptr token = client.disconnect();
        token->wait_for(scaled(limit));
        afterCompletion(*token);
    } catch (const std::exception&) {
        // the broker may be gone already
    }
}

} // namespace testsupport
