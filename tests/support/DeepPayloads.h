#pragma once
// Payloads that nest far deeper than any service takes, each about 200 KB:
// arrays 100,000 deep and objects 40,000 deep.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "Log.h"

namespace testsupport {

// {"a":{"a":...1...}}, `levels` objects deep.
inline std::string nestedObjects(int levels)
{
    std::string objects;
    for (int i = 0; i < levels; ++i)
        objects += R"({"a":)";
    return objects + "1" + std::string(levels, '}');
}

inline std::vector<std::string> deepPayloads()
{
    return {std::string(100000, '[') + std::string(100000, ']'), nestedObjects(40000)};
}

// Runs check(command, payload) for every deep payload on every command, at
// the default (info) and at the highest (debug) log level of the process.
template <typename Check>
void forEachDeepPayload(std::initializer_list<const char*> commands, Check&& check)
{
    const std::vector<std::string> payloads = deepPayloads();
    for (const Log::Level level : {Log::Info, Log::Debug}) {
        Log::setLevel(level);
        for (const char* command : commands) {
            for (const std::string& payload : payloads) {
                SCOPED_TRACE(std::string(command) + " at log level " + std::to_string(level) + ", " +
                             std::to_string(payload.size()) + " bytes");
                check(command, payload);
            }
        }
    }
}

} // namespace testsupport
