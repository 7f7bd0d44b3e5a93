#pragma once
// Large payloads sent to a broker by a client outside the process under test
// (Debian's python3 with paho), so that a test measures only the receiver's
// memory.
#include <string>

#include "PythonPublisher.h"

// Publishes count pairs of payloads on topic at QoS 1, one of 3,000,000 bytes
// ('x') and one of 1,500,000 ('y'), and waits until the broker took each.
// Returns the publisher's exit status and its output in output.
inline int publishLargePayloads(int port, const std::string& topic, int count, std::string& output)
{
    return testsupport::runPythonPublisher(port,
                                           "for i in range(" + std::to_string(count) + "):\n"
                                           "    sent.append(c.publish('" + topic + "', b'x' * 3000000, qos=1))\n"
                                           "    sent.append(c.publish('" + topic + "', b'y' * 1500000, qos=1))\n",
                                           &output);
}
