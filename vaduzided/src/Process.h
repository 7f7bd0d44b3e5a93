#pragma once
// Starts system tools by name (looked up on PATH) with an argument vector:
// no shell sees the arguments, so values from requests or settings reach the
// tool exactly as they are.
#include <cstddef>
#include <string>
#include <vector>

namespace Vaduzided::Process {

struct Result {
    bool started = false;  // false when the tool could not be started at all
    int status = -1;       // exit status, or -1 when it did not exit normally
    int waitStatus = -1;   // the raw wait status
    int error = 0;         // errno when it could not be started
    std::string output;    // standard output, when captured
    bool cut = false;      // the output reached its bound: the tool was ended
    bool ok() const { return started && status == 0; }
};

// Runs argv[0] with the arguments and waits for it; standard output is
// collected when `captureOutput` is set, at most maxOutput bytes (then the
// tool is ended and the result says so), else it goes to /dev/null.
// Standard input is /dev/null.
Result run(const std::vector<std::string>& argv, bool captureOutput = false,
           std::size_t maxOutput = std::string::npos);

} // namespace Vaduzided::Process
