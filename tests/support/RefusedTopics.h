#pragma once
// Bases and topics the broker refuses (it drops a client that publishes or
// subscribes with one), each as a JSON string literal, for a service's
// settings: control characters, the broker's own '$' tree, wildcards, an
// empty one, one far too long.
#include <string>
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

} // namespace testsupport
