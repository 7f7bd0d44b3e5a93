/*
 * Links a binary into a folder, spawns it through that link and sends its two output streams to
 * files beside it. A process id above zero means a child is still to be reaped: start() sets it,
 * wait() and stop() clear it. The exit status stays in m_status, so wait() can be asked again
 * after the end.
 */
#include "ProgramRun.h"
#include "ProcessEnd.h"
#include "TimeFactor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

ProgramRun::ProgramRun(const std::string& binary, const std::string& folder) : m_folder(folder)
{
    // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "/usr/bin/tool" gives "tool". A link left by an earlier run is removed first, as symlink
    // refuses an existing name.
    m_link = folder + "/" + binary.substr(binary.rfind('/') + 1);
    ::unlink(m_link.c_str());
    (void)::symlink(binary.c_str(), m_link.c_str());
}

ProgramRun::~ProgramRun()
{
    kill();
}

bool ProgramRun::start(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{m_link};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged until the spawn.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = m_folder + "/stdout.txt", err = m_folder + "/stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    m_status.reset();
    const int rc = posix_spawn(&m_pid, m_link.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        m_pid = -1;
    return rc == 0;
}

std::optional<int> ProgramRun::wait(std::chrono::milliseconds limit)
{
    // The child is asked about before the clock, so even a limit of 0 makes one check and reaps a
    // child that has ended.
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (m_pid > 0) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            if (WIFEXITED(status))
                m_status = WEXITSTATUS(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

bool ProgramRun::running()
{
    // An empty result can also mean death by a signal; the process id, cleared on reaping, tells
    // the two apart.
    return !wait(std::chrono::milliseconds(0)) && m_pid > 0;
}

void ProgramRun::stop(int signal)
{
    if (m_pid <= 0)
        return;
    endProcess(m_pid, signal, std::chrono::seconds(20));
    m_pid = -1;
}

void ProgramRun::kill()
{
    stop(SIGKILL);
}

std::string ProgramRun::read(const std::string& name) const
{
    std::ifstream file(m_folder + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ProgramRun::output() const
{
    return read("stdout.txt");
}

std::string ProgramRun::errors() const
{
    return read("stderr.txt");
}

} // namespace testsupport
