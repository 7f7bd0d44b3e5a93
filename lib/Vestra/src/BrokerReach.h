#pragma once
// Why a broker could not be reached, for a log line that names the cause:
// the MQTT library reports a failed TCP connection by one code whatever
// happened, so the address is tried once more, briefly, to tell a refused
// connection from an unreachable host, a name that does not resolve and a
// time-out.
#include <chrono>
#include <string>

namespace BrokerReach {

// "connection refused by 127.0.0.1:1883", "127.0.0.1:1883 unreachable
// (No route to host)", "timed out connecting to ...", ... The address is
// the broker URL's host and port (1883 when it names none), so a password
// in it is never shown. Waits at most `limit`.
std::string failureCause(const std::string& url, std::chrono::milliseconds limit);

} // namespace BrokerReach
