#pragma once
// Canonical compact JSON of documents as Python's json module writes them
// (sorted keys, no blanks, non-ASCII as it is): the reference the value
// types' JSON output is compared with.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Mosquitto.h"
#include "TempDir.h"

namespace values_test {

inline std::vector<std::string> canonicalJson(const std::vector<std::string>& documents)
{
    testsupport::TempDir dir;
    std::string input;
    for (const std::string& document : documents)
        input += document + "\n";
    dir.write("in.json", input);

    const char* source = std::getenv("ULVO_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/lib/Vestra/tests/values_json_oracle.py";
    int status = -1;
    const std::string output =
        testsupport::runCommand("/usr/bin/python3 '" + script + "' < '" + dir.file("in.json") + "'", &status);

    std::vector<std::string> lines;
    if (status != 0)
        return lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

} // namespace values_test
