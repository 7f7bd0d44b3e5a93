/*
 * Runs a zmodem.js script under Node as a child process that has the terminal line as descriptor 3
 * and a temporary file as its standard error. wait() polls for its end and records the status and
 * a description of the outcome, which report() joins with the error file and the event log. A
 * positive m_pid means the child has not been reaped yet, and both wait() and the destructor rely
 * on that.
 */
#include "ZmodemPeer.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ProcessEnd.h"
#include "TempDir.h"
#include "TimeFactor.h"

extern char** environ;

namespace testsupport {

std::string ZmodemPeer::script(const std::string& name)
{
    const char* root = std::getenv("ULVO_SOURCE_DIR");
    std::string dir = std::string(root ? root : ".") + "/sim/zmodem";
    // Checked before the spawn, so that a missing package gives a clear exception instead of a
    // Node error in the child.
    struct stat st{};
    if (stat((dir + "/node_modules/zmodem.js").c_str(), &st) != 0)
        throw std::runtime_error("zmodem.js is not installed in " + dir + " (run scripts/setup)");
    return dir + "/" + name;
}

void ZmodemPeer::endWithout(const std::string& who, const std::exception& failure)
{
    std::fprintf(stderr, "%s: no ZMODEM peer: %s\n", who.c_str(), failure.what());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, so the message is flushed first.
    std::_Exit(kNoPeerStatus);
}

ZmodemPeer::ZmodemPeer(const std::string& scriptName, int lineFd, const std::string& logPath,
                       const std::vector<std::string>& extra)
    : m_logPath(logPath)
{
    std::vector<std::string> args = {"node", script(scriptName), "--fd", "3", "--log", m_logPath};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer to the strings in args, which must not change or grow until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lineFd, 3);
    // Node's own complaints (a script error, a module not found) are kept
    // for the report, outside the test's folders (some list what they hold).
    std::string errors = tempPattern("ulvo-zmodem-stderr-XXXXXX");
    const int errorsFd = mkstemp(errors.data());
    // Without the file the peer still starts, with the caller's standard error, and report() shows
    // an empty error section.
    if (errorsFd >= 0) {
        m_errorsPath = errors;
        posix_spawn_file_actions_adddup2(&actions, errorsFd, 2);
    }
    int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy as descriptor 2.
    if (errorsFd >= 0)
        close(errorsFd);
    if (rc != 0)
        throw std::runtime_error("cannot start node");
}

ZmodemPeer::~ZmodemPeer()
{
    // wait() sets m_pid to -1 once the child has ended, so a number the system may have given to
    // another process is not signalled.
    if (m_pid > 0)
        endProcess(m_pid, SIGTERM, std::chrono::seconds(10));
    if (!m_errorsPath.empty())
        unlink(m_errorsPath.c_str());
}

int ZmodemPeer::wait(std::chrono::milliseconds timeout)
{
    const auto limit = scaled(timeout);
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Once the child has been reaped the loop is skipped, and a later call returns the stored
    // status at once.
    while (m_pid > 0) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_outcome = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "killed by signal " + std::to_string(WTERMSIG(status));
            break;
        }
        // Tested after waitpid, so a child that has already ended is reported with its own status
        // even when the timeout is zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            endProcess(m_pid, SIGTERM, std::chrono::seconds(10));
            m_pid = -1;
            m_outcome = "timed out after " + std::to_string(limit.count()) + " ms and stopped";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_status;
}

std::string ZmodemPeer::log() const
{
    std::ifstream in(m_logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ZmodemPeer::report() const
{
    std::ifstream in(m_errorsPath);
    std::stringstream errors;
    errors << in.rdbuf();
    return "zmodem.js " + m_outcome + "\n-- its standard error:\n" + errors.str() + "-- its events:\n" + log();
}

std::vector<std::string> ZmodemPeer::logLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace testsupport
