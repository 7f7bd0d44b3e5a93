#pragma once
// A burst of empty messages from outside the process: mosquitto_pub -l on one
// connection, back to back as fast as the wire takes them (an empty line is
// an empty message); and the count of the answers a subscriber printed.
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>

namespace testsupport {

// Sends count empty messages on topic (QoS 0); true when the tool ran to the end.
inline bool publishEmptyMessages(int port, const std::string& topic, size_t count)
{
    // No preload library of the test for the outside client.
    const std::string tool =
        "env -u LD_PRELOAD timeout 60 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t " + topic + " -l";
    FILE* pipe = popen(tool.c_str(), "w");
    if (pipe == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i)
        std::fputc('\n', pipe);
    return pclose(pipe) == 0;
}

// The messages on topic in the output of mosquitto_sub -v (a multi-line
// payload's further lines do not start with the topic and a blank).
inline size_t messagesOn(const std::string& output, const std::string& topic)
{
    size_t count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(topic + " ", 0) == 0)
            ++count;
    return count;
}

} // namespace testsupport
