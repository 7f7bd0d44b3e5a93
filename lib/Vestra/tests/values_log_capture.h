#pragma once
// Captures what the process log copies to standard error.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Log.h"

namespace values_test {

class LogCapture {
public:
    LogCapture()
    {
        static const bool opened = Log::open("values_test", true, false);
        (void)opened;
        Log::setLevel(Log::Debug);
        testing::internal::CaptureStderr();
    }

    // The messages logged since construction, without syslog's and the
    // log's own prefixes: everything from the first '[' tag after the time.
    std::vector<std::string> messages()
    {
        std::istringstream stream(testing::internal::GetCapturedStderr());
        std::vector<std::string> result;
        for (std::string line; std::getline(stream, line);) {
            const size_t time = line.find("] ");
            result.push_back(time == std::string::npos ? line : line.substr(time + 2));
        }
        return result;
    }
};

} // namespace values_test
