#pragma once
// The payloads a peer received, as tests of publications sent again after a
// connection ends compare them: numbered ones in order, each counted at its
// first arrival (a QoS 1 publication whose acknowledgement was lost is sent
// again and may arrive twice).
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// "0", "1", ... up to count - 1.
inline std::vector<std::string> numbered(int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(std::to_string(i));
    return out;
}

// Each payload once, in the order of its first arrival.
inline std::vector<std::string> firstArrivals(const std::vector<std::string>& payloads)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& payload : payloads)
        if (seen.insert(payload).second)
            out.push_back(payload);
    return out;
}

// For a failure's message: the payloads, each followed by a blank.
inline std::string joined(const std::vector<std::string>& payloads)
{
    std::string out;
    for (const std::string& payload : payloads)
        out += payload + " ";
    return out;
}

} // namespace testsupport
