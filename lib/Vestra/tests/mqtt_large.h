#pragma once
// Large payloads sent to a broker by a client outside the process under test
// (Debian's python3 with paho), so that a test measures only the receiver's
// memory.
#include <string>

#include "Mosquitto.h"
#include "TempDir.h"

// Publishes count pairs of payloads on topic at QoS 1, one of 3,000,000 bytes
// ('x') and one of 1,500,000 ('y'), and waits until the broker took each.
// Returns the publisher's exit status and its output in output.
inline int publishLargePayloads(int port, const std::string& topic, int count, std::string& output)
{
    const std::string publisher = "import paho.mqtt.client as mqtt\n"
                                  "c = mqtt.Client()\n"
                                  "c.connect('127.0.0.1', " + std::to_string(port) + ")\n"
                                  "c.loop_start()\n"
                                  "sent = []\n"
                                  "for i in range(" + std::to_string(count) + "):\n"
                                  "    sent.append(c.publish('" + topic + "', b'x' * 3000000, qos=1))\n"
                                  "    sent.append(c.publish('" + topic + "', b'y' * 1500000, qos=1))\n"
                                  "for s in sent:\n"
                                  "    s.wait_for_publish(60)\n"
                                  "c.disconnect()\n"
                                  "c.loop_stop()\n";
    testsupport::TempDir dir;
    dir.write("publish.py", publisher);
    int status = -1;
    output = testsupport::runCommand("timeout 180 /usr/bin/python3 " + dir.file("publish.py") + " 2>&1", &status);
    return status;
}
