#pragma once
// A flood of commands from outside the process, back to back at QoS 0 on one
// connection: three quarters `command` with `payload` (a Python bytes
// literal), a quarter gets of the status, config and info trees, and `large`
// config/set messages of 3 MB spread among them. Then a fresh status request
// must still be answered within a few seconds.
#include <chrono>
#include <optional>
#include <string>

#include "PythonPublisher.h"
#include "TimeFactor.h"
#include "mqtt_probe.h"

// The publisher's exit status; its output goes to *output.
inline int floodCommands(int port, const std::string& base, const std::string& command, const std::string& payload,
                         std::string* output, int count = 20000, int large = 40)
{
    return testsupport::runPythonPublisher(
        port,
        "gets = ['status/get', 'config/get', 'info/get']\n"
        "big = b'{\"x\":\"' + b'x' * 3000000 + b'\"}'\n"
        "every = " + std::to_string(count / large) + "\n"
        "for i in range(" + std::to_string(count) + "):\n"
        "    if i % every == every // 2:\n"
        "        t, p = 'config/set', big\n"
        "    elif i % 4 == 3:\n"
        "        t, p = gets[(i // 4) % 3], b''\n"
        "    else:\n"
        "        t, p = '" + command + "', " + payload + "\n"
        "    sent.append(c.publish('" + base + "/' + t, p, qos=0))\n",
        output);
}

// How long a fresh status request took to be answered on base/status (the
// probe subscribed to it), or nothing within the limit. Messages that came
// before it are cleared first.
inline std::optional<std::chrono::milliseconds> freshStatusAnswer(MqttProbe& probe, const std::string& base,
                                                                   std::chrono::milliseconds limit)
{
    // Under the thread checker the replies queued before this one take that
    // much longer.
    if (testsupport::kThreadChecked)
        limit *= 10;
    probe.clear();
    const auto start = std::chrono::steady_clock::now();
    probe.publish(base + "/status/get", "", 1);
    if (!probe.waitFor(base + "/status", limit))
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}
