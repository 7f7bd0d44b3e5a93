#pragma once
// Shared helpers of the screen manager's tests: Python's codecs as the oracle
// for the screen's code page, a simulated screen with its settings, and
// a fixed process time zone.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Clock.h"
#include "Mosquitto.h"
#include "Screen.h"

namespace savren_test {

inline std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The fields decoded with Python's codec, one per line of the result.
inline std::vector<std::string> pyDecode(const std::vector<std::string>& fields, const std::string& codec = "cp1253")
{
    std::string arguments;
    for (const auto& field : fields)
        arguments += " x" + hexOf(field);  // "x" keeps empty fields
    const std::string out = testsupport::runCommand(
        "/usr/bin/python3 -c 'import sys\nfor a in sys.argv[2:]: "
        "sys.stdout.buffer.write(bytes.fromhex(a[1:]).decode(sys.argv[1]).encode(\"utf-8\") + b\"\\n\")' " +
        codec + arguments);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    return lines;
}

// Settings of a screen driver that talks to the simulator.
inline nlohmann::json screenSettings(const sim::Screen& screen, nlohmann::json extra = nlohmann::json::object())
{
    nlohmann::json settings = {{"address", "127.0.0.1"}, {"port", screen.port()}};
    settings.update(extra);
    return settings;
}

// Sets TZ for the test's life, under the lock every zone user takes.
class FixedZone {
public:
    explicit FixedZone(const char* zone)
    {
        std::lock_guard lock(Clock::zoneMutex());
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedZone()
    {
        std::lock_guard lock(Clock::zoneMutex());
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace savren_test
