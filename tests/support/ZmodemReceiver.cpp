#include "ZmodemReceiver.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

std::string ZmodemReceiver::script()
{
    const char* root = std::getenv("ULVO_SOURCE_DIR");
    std::string dir = std::string(root ? root : ".") + "/sim/zmodem";
    struct stat st{};
    if (stat((dir + "/node_modules/zmodem.js").c_str(), &st) != 0)
        throw std::runtime_error("zmodem.js is not installed in " + dir + " (run scripts/setup)");
    return dir + "/receiver.js";
}

ZmodemReceiver::ZmodemReceiver(int lineFd, const std::string& outDir, Options options)
    : m_logPath(outDir + "/.receiver.log")
{
    // The line goes in as descriptor 3: Node resets the terminal settings of
    // its standard descriptors on exit, which would change the sender's line.
    std::vector<std::string> args = {"node", script(), "--fd", "3", "--out", outDir, "--log", m_logPath};
    if (options.crc16)
        args.push_back("--crc16");
    if (options.cancelAfter >= 0) {
        args.push_back("--cancel-after");
        args.push_back(std::to_string(options.cancelAfter));
    }
    if (options.skip)
        args.push_back("--skip");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lineFd, 3);
    int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start node");
}

ZmodemReceiver::~ZmodemReceiver()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

int ZmodemReceiver::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_status;
}

std::string ZmodemReceiver::log() const
{
    std::ifstream in(m_logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ZmodemReceiver::logLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace testsupport
