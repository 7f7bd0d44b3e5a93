#pragma once
// Where each thread of a process waits, for the message of a test whose
// program did not stop: per thread its name, state, kernel wait channel and
// system call (number and arguments, from /proc/<pid>/task/<tid>).
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProcessCost.h"

namespace testsupport {

inline std::string threadStates(pid_t pid)
{
    const auto first = [](const std::string& path) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        return line;
    };
    std::ostringstream text;
    forEachThread(pid, [&](const std::string& task) {
        std::string state;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("State:", 0) == 0)
                state = line.substr(6);
        text << task.substr(task.rfind('/') + 1) << " " << first(task + "/comm") << ":" << state
             << " wchan=" << first(task + "/wchan") << " syscall=" << first(task + "/syscall") << "\n";
    });
    return text.str();
}

} // namespace testsupport
