// One copy of a service per settings file and serial line: a second copy
// learns at once who holds them, and nothing else is ever opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "InstanceLock.h"
#include "PtyPair.h"
#include "TempDir.h"

namespace {

// What a lock taken by another process says: the problem, or "" when taken.
std::string takenElsewhere(const std::vector<InstanceLock::Place>& places)
{
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const InstanceLock lock("svc", places);
        const std::string& problem = lock.problem();
        const ssize_t written = ::write(out[1], problem.data(), problem.size());
        ::_exit(written == static_cast<ssize_t>(problem.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

TEST(InstanceLock, ASecondCopyIsToldTheHoldersProcess)
{
    testsupport::TempDir dir;
    testsupport::PtyPair line;
    const std::string settings = dir.file("svc.json");
    const std::string holder = "process " + std::to_string(::getpid()) + " (another copy of svc)";
    const struct {
        const char* name;
        std::vector<InstanceLock::Place> held;
        std::vector<InstanceLock::Place> wanted;
        std::string problem;  // "" when the second copy gets its locks
    } cases[] = {
        {"same settings file", {InstanceLock::settingsFile(settings)}, {InstanceLock::settingsFile(settings)},
         "'" + settings + ".instance' is in use by " + holder},
        {"same serial line, other file", {InstanceLock::device(line.slavePath())},
         {InstanceLock::settingsFile(dir.file("other.json")), InstanceLock::device(line.slavePath())},
         "'" + line.slavePath() + "' is in use by " + holder},
        {"other file and line", {InstanceLock::settingsFile(settings)}, {InstanceLock::settingsFile(dir.file("b.json"))},
         ""},
        // Only terminals are opened: other devices (a printer opens once
        // only) and devices not there are left to the service.
        {"not a terminal", {InstanceLock::device("/dev/null")}, {InstanceLock::device("/dev/null")}, ""},
        {"no device", {}, {InstanceLock::device(dir.file("ttyNone"))}, ""},
        {"no folder for the lock file", {}, {InstanceLock::settingsFile(dir.file("none/svc.json"))},
         "could not open '" + dir.file("none/svc.json") + ".instance': No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const InstanceLock held("svc", c.held);
            ASSERT_TRUE(held) << held.problem();
            EXPECT_EQ(takenElsewhere(c.wanted), c.problem);
        }
        const bool heldElsewhere = c.problem.find("is in use by") != std::string::npos;
        EXPECT_EQ(takenElsewhere(c.wanted), heldElsewhere ? "" : c.problem) << "once released";
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("ttyNone")));
    EXPECT_FALSE(std::filesystem::exists(settings));  // only the lock file beside it is made
    EXPECT_TRUE(std::filesystem::exists(settings + ".instance"));
}

} // namespace
