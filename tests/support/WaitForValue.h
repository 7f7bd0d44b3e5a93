#pragma once
// Waits for a simulator's mirror or polled state to hold what the test
// caused. A simulator rewrites such a file on its own beat (the printer test
// bed every 50 ms), so the first content seen may be the state from before
// the test's action: a test reads it until the expected value shows, within
// a deadline stretched by the test time factor, and reports the last value
// it saw when it never does.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "TimeFactor.h"

namespace testsupport {

// Reads read() until holds(value) or the stretched limit passes; returns the
// last value read either way, so a failure can print it.
template <typename Read, typename Holds>
auto waitForValue(Read read, Holds holds, std::chrono::milliseconds limit,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(10)) -> decltype(read())
{
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    auto value = read();
    while (!holds(value) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(poll);
        value = read();
    }
    return value;
}

// Waits for done() while progress() keeps changing: fails only once it stood
// still for the stretched `still`. For a flood whose pace is the machine's,
// where no total time fits every machine; bounded, as the work is.
template <typename Progress, typename Done>
bool waitWhileMoving(Progress progress, Done done, std::chrono::milliseconds still)
{
    auto last = progress();
    auto since = std::chrono::steady_clock::now();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (const auto value = progress(); value != last) {
            last = value;
            since = now;
        } else if (now - since > scaled(still)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The whole content of a file; empty when it cannot be read (not there yet).
inline std::string fileContent(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A mirror file's content once holds(content), else the last content read.
template <typename Holds>
std::string waitForFile(const std::string& path, Holds holds,
                        std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return waitForValue([&] { return fileContent(path); }, holds, limit);
}

} // namespace testsupport
