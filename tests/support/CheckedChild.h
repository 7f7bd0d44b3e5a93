#pragma once
// For the tests of the thread checker's suppressions: runs a command (this
// test program again, as a rule) with the suppressions scripts/test-thread
// uses and its reports sent to a folder of its own, then reads them. The
// reports of the child never reach the run of the test itself.
#include "Mosquitto.h"
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace testsupport {

struct CheckedRun {
    int status = -1;     // 66 when the child reported
    std::string output;  // its standard output and error
    std::string reports; // every report it wrote

    bool reported(const std::string& text) const { return reports.find(text) != std::string::npos; }
};

// The suppression file the checker runs with, from the source folder.
inline std::string suppressionFile()
{
    const char* source = std::getenv("ULVO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/tsan.supp";
}

// Runs `environment command` (environment: NAME=value settings, or empty)
// under the checker's options, within runCommand's time limit; a `command`
// of "" runs this program with --gtest_filter=filter.
inline CheckedRun runChecked(const std::string& environment, const std::string& filter,
                             const std::string& command = "")
{
    TempDir reports;
    CheckedRun run;
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + filter;
    run.output = runCommand(environment + " ULVO_TSAN_REPORT_PATH=" + reports.path() + "/report" +
                                " TSAN_OPTIONS='suppressions=" + suppressionFile() +
                                " exitcode=66 history_size=7 second_deadlock_stack=1' " +
                                (command.empty() ? self : command) + " 2>&1",
                            &run.status);
    for (const auto& entry : std::filesystem::directory_iterator(reports.path())) {
        std::ifstream in(entry.path());
        run.reports.append(std::istreambuf_iterator<char>(in), {});
    }
    return run;
}

} // namespace testsupport
