#pragma once
// An outside publisher for floods and large payloads: python3's paho on its
// own connection runs the given lines, which append each publish's result to
// `sent`, then waits for every publish and disconnects. Within 180 s.
#include <string>

#include "Mosquitto.h"
#include "TempDir.h"

namespace testsupport {

// Returns the publisher's exit status; its output goes to *output if given.
inline int runPythonPublisher(int port, const std::string& publishes, std::string* output = nullptr)
{
    const std::string script = "import paho.mqtt.client as mqtt\n"
                               "c = mqtt.Client()\n"
                               "c.connect('127.0.0.1', " + std::to_string(port) + ")\n"
                               "c.loop_start()\n"
                               "sent = []\n" + publishes +
                               "for s in sent:\n"
                               "    s.wait_for_publish(60)\n"
                               "c.disconnect()\n"
                               "c.loop_stop()\n";
    TempDir dir;
    dir.write("publish.py", script);
    int status = -1;
    // No preload library of the test for the outside client.
    const std::string text =
        runCommand("env -u LD_PRELOAD timeout 180 /usr/bin/python3 " + dir.file("publish.py") + " 2>&1", &status);
    if (output)
        *output = text;
    return status;
}

} // namespace testsupport
