#pragma once
// Bases and topics the broker refuses (it drops a client that publishes or
// subscribes with one), each as a JSON string literal, for a service's
// settings: control characters, the broker's own '$' tree, wildcards, an
// empty one, one far too long.
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline const std::vector<std::string>& refusedTopicsJson()
{
    static const std::vector<std::string> topics = {
        R"("ulvo/base\u0001")", R"("ulvo/\u001f/x")", R"("ulvo/\u007f")", R"("ulvo/\u0085")",
        R"("ulvo/\u0000")",     R"("$SYS/x")",        R"("ulvo/+")",      R"("ulvo/#")",
        R"("")",                "\"" + std::string(70000, 'a') + "\"",
    };
    return topics;
}

// config/set payloads of a flat "mqtt" block that every service refuses, each
// with the key its refusal names: a password without a user name, a login
// inside the address, no address, and every refused base.
inline std::vector<std::pair<std::string, std::string>> refusedMqttSets()
{
    std::vector<std::pair<std::string, std::string>> sets = {
        {R"({"mqtt":{"username":"","password":"pw"}})", "mqtt/password"},
        {R"({"mqtt":{"url":"tcp://u:pw@127.0.0.1:1883"}})", "mqtt/url"},
        {R"({"mqtt":{"url":""}})", "mqtt/url"},
        // Addresses are checked whole: a port that cannot exist, a host
        // that is none, a scheme the client does not take.
        {R"({"mqtt":{"url":"127.0.0.1:0"}})", "mqtt/url"},
        {R"({"mqtt":{"url":"127.0.0.1:70000"}})", "mqtt/url"},
        {R"({"mqtt":{"url":"127.0.0.1:x"}})", "mqtt/url"},
        {R"({"mqtt":{"url":"tcp://999.0.0.1:1883"}})", "mqtt/url"},
        {R"({"mqtt":{"url":"http://127.0.0.1:1883"}})", "mqtt/url"},
        {R"({"mqtt":{"url":"://127.0.0.1:1883"}})", "mqtt/url"},
    };
    for (const std::string& topic : refusedTopicsJson())
        sets.emplace_back(R"({"mqtt":{"base":)" + topic + "}}", "mqtt/base");
    return sets;
}

} // namespace testsupport
