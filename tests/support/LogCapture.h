#pragma once
// Captures what the process log copies to standard error while alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Log.h"

namespace testsupport {

class LogCapture {
public:
    LogCapture()
    {
        static const bool opened = Log::open("ulvo_test", true, false);
        (void)opened;
        Log::setLevel(Log::Debug);
        testing::internal::CaptureStderr();
    }
    ~LogCapture()
    {
        if (!m_taken)
            testing::internal::GetCapturedStderr();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages logged since construction, without syslog's and the
    // log's own prefixes: everything from the first '[' tag after the time.
    // Ends the capture.
    std::vector<std::string> messages()
    {
        m_taken = true;
        std::istringstream stream(testing::internal::GetCapturedStderr());
        std::vector<std::string> result;
        for (std::string line; std::getline(stream, line);) {
            const size_t time = line.find("] ");
            result.push_back(time == std::string::npos ? line : line.substr(time + 2));
        }
        return result;
    }

    static bool contains(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // How many of the lines hold the text.
    static size_t linesWith(const std::vector<std::string>& lines, const std::string& text)
    {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

private:
    bool m_taken = false;
};

} // namespace testsupport
