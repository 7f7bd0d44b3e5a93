#pragma once
// Hands a callback object's connection and message events to a Paho client
// through the library's per-event setters, never through set_callback:
// set_callback holds the C++ client's lock while it takes the C library's,
// and the C library's threads take the two the other way round, a lock
// cycle of the library's own that the thread checker would have to leave
// out by a frame every cycle through set_callback holds, ours included.
// The per-event setters take no lock of the C++ client. Deliveries are not
// reported this way: a publication's outcome comes to its action listener.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <mqtt/async_client.h>

namespace PahoCallbacks {

// Before the first connect; `callbacks` must outlive the client's threads.
inline void attach(mqtt::async_client& client, mqtt::callback& callbacks)
{
    client.set_connected_handler([&callbacks](const std::string& cause) { callbacks.connected(cause); });
    client.set_connection_lost_handler([&callbacks](const std::string& cause) { callbacks.connection_lost(cause); });
    client.set_message_callback([&callbacks](mqtt::const_message_ptr msg) { callbacks.message_arrived(std::move(msg)); });
}

// Takes out of `held` every token but the one being completed: the library
// goes on with that one after its callback returns, and ours may be its last
// reference, so it stays for a later callback. The caller drops what is
// returned on the library's thread, after its own lock.
inline std::vector<mqtt::token_ptr> takeAllBut(std::vector<mqtt::token_ptr>& held, const mqtt::token& completing)
{
    const auto kept = std::partition(held.begin(), held.end(),
                                     [&](const mqtt::token_ptr& token) { return token.get() == &completing; });
    std::vector<mqtt::token_ptr> done(std::make_move_iterator(kept), std::make_move_iterator(held.end()));
    held.erase(kept, held.end());
    return done;
}

} // namespace PahoCallbacks
