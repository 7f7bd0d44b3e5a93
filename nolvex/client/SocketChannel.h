#pragma once
// What the two socket transports share: the channel record, its send and
// receive, the server probe and the launch of the server program.
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tfc/CSocket.h"

namespace nfc::detail {

constexpr const char* LOCAL_SOCKET_PATH = "/tmp/.nfc";
constexpr const char* PROBE_HOST = "127.0.0.1";

struct SocketChannel {
    tfc::CSocket& socket;
    uint32_t timeout = 0;      // receive time-out, ms
    bool errorLevel = false;   // the TCP kind logs its lines at level 3 as well

    bool send(const uint8_t* data, uint32_t length);
    uint32_t recv(uint8_t* buffer, uint32_t maximum);
};

// The receive time-out as stored: 0x7FFFFFFF when ms does not fit an int.
inline uint32_t clampTimeout(uint32_t ms) { return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms; }

// "<where>: <text>" straight to the platform log at level 7 (and 3).
void logChannelLine(const char* where, const char* text, bool errorLevel);

// Starts the server program through the platform launcher unless probe()
// finds it answering (then 1, which no child's pid can be). The parent gets
// the child's pid (-1 when the fork failed).
pid_t launchServer(const std::function<bool()>& probe, const std::vector<std::string>& extraArguments,
                   bool errorLevel);

// Probes every few milliseconds until probe() succeeds or ms have passed.
bool waitForServer(const std::function<bool()>& probe, uint32_t ms);

} // namespace nfc::detail
