#pragma once
// Searching captured log or output lines for a piece of text.
#include <algorithm>
#include <string>
#include <vector>

namespace tenviktest {

// True when one of the lines holds the text.
inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

} // namespace tenviktest
