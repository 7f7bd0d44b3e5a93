#pragma once
// How often a text (a broker's log, a program's output) holds a needle.
#include <cstddef>
#include <string>

namespace testsupport {

inline size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

} // namespace testsupport
