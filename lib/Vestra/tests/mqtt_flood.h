#pragma once
// A flood of commands from outside the process, back to back at QoS 0 on one
// connection: three quarters `command` with `payload` (a Python bytes
// literal), a quarter gets of the status, config and info trees, and `large`
// config/set messages of 3 MB spread among them. Then a fresh status request
// must still be answered within a few seconds.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "MQTT/Link.h"
#include "Mosquitto.h"
#include "PythonPublisher.h"
#include "TempDir.h"
#include "TimeFactor.h"
#include "WaitFor.h"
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

// How long a request on topic took to be answered on replyTopic (the probe
// subscribed to it), or nothing within the limit. The request is made again
// every second: a broker drops what it would forward to a client whose
// queue is full, a request right after a flood included. Messages that came
// before it are cleared first.
inline std::optional<std::chrono::milliseconds> answeredWithin(MqttProbe& probe, const std::string& topic,
                                                               const std::string& replyTopic,
                                                               std::chrono::milliseconds limit)
{
    // Under the thread checker the messages read before this one take that
    // much longer.
    if (testsupport::kThreadChecked)
        limit *= 10;
    probe.clear();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
        probe.publish(topic, "", 1);
        const auto wait = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), end - now);
        if (probe.waitFor(replyTopic, std::chrono::duration_cast<std::chrono::milliseconds>(wait)))
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    return std::nullopt;
}

// The same for a fresh status request of the service on base, right after
// a flood. On a busy machine the broker's queue towards the service fills
// and it drops what it owed the service, the acknowledgements of its QoS 2
// replies included: those replies then hold the window, and every reply
// behind them waits until the service's link finds the connection stalled
// and makes it again (MQTT::Link's settle deadline). So the limit runs on
// from that deadline, not from the end of the flood.
inline std::optional<std::chrono::milliseconds> freshStatusAnswer(MqttProbe& probe, const std::string& base,
                                                                   std::chrono::milliseconds limit)
{
    return answeredWithin(probe, base + "/status/get", base + "/status", MQTT::Link::DefaultSettleDeadline + limit);
}

// Messages of 64 KiB at QoS 0 on topic, back to back from outside the
// process until end() (at most a minute), for a client that reads them
// slowly: the broker's queue towards it fills, and the broker drops what it
// would send it, the acknowledgements of its publications included.
class DroppingFlood {
public:
    DroppingFlood(const testsupport::Mosquitto& broker, const std::string& topic)
        : m_broker(broker), m_stop(m_dir.file("stop"))
    {
        m_thread = std::thread([this, topic] {
            testsupport::runPythonPublisher(m_broker.port(),
                                            "import os, time\n"
                                            "end = time.time() + 60\n"
                                            "while not os.path.exists('" + m_stop + "') and time.time() < end:\n"
                                            "    c.publish('" + topic + "', b'x' * 65536, qos=0).wait_for_publish(5)\n",
                                            &m_output);
        });
    }
    ~DroppingFlood() { end(); }

    // A broker that queues few packets for a client, so that a flood fills
    // its queue; its window towards a subscriber holds all a client sends,
    // so it drops nothing on that way.
    static testsupport::Mosquitto::Options brokerOptions()
    {
        testsupport::Mosquitto::Options options;
        options.maxQueuedMessages = 5;
        options.maxInflightMessages = 1000;
        return options;
    }
    DroppingFlood(const DroppingFlood&) = delete;
    DroppingFlood& operator=(const DroppingFlood&) = delete;

    // Waits until the broker drops what it would send the client.
    bool dropsFor(const std::string& clientId)
    {
        const std::string dropping = "Outgoing messages are being dropped for client " + clientId;
        return testsupport::waitFor([&] { return m_broker.log().find(dropping) != std::string::npos; },
                                    std::chrono::seconds(30));
    }
    void end()
    {
        if (!m_thread.joinable())
            return;
        m_dir.write("stop", "");
        m_thread.join();
    }
    // The publisher's output, once ended.
    const std::string& output() const { return m_output; }

private:
    const testsupport::Mosquitto& m_broker;
    testsupport::TempDir m_dir;
    const std::string m_stop;
    std::string m_output;
    std::thread m_thread;
};
