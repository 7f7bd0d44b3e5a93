/*
 * Runs a copy of a program as a child process and collects what it prints in files that can be
 * searched while it runs. start() forks the child and stores its pid in m_pid, which returns to -1
 * once the child is reaped. wait(), run() and signal() learn of the end through running(), which
 * also reaps the child and keeps its exit code in m_status.
 */
#include "ProgramCopy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "WaitFor.h"

namespace testsupport {

ProgramCopy::ProgramCopy(const std::string& binary, const std::string& name) : m_name(name)
{
    std::filesystem::copy_file(binary, path());
}

ProgramCopy::~ProgramCopy()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void ProgramCopy::start(const std::vector<std::string>& args, const std::vector<std::string>& prefix)
{
    // The prefix comes first: {"timeout", "5"} with args {"-v"} runs timeout 5 <copy> -v, and
    // m_pid is then the prefix's process.
    std::vector<std::string> all = prefix;
    all.push_back(path());
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = m_dir.file("stdout");
    const std::string err = m_dir.file("stderr");
    m_status = -1;
    // Emptied before the start, so nothing of an earlier run is read as this one's.
    m_dir.write("stdout", "");
    m_dir.write("stderr", "");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // A failure here or in execvp reaches the caller as exit code 126 or 127. _exit keeps the
        // child from flushing the test's buffers or running its exit handlers.
        if (chdir(m_dir.path().c_str()) != 0)
            _exit(126);
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

bool ProgramCopy::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid)
        return true;
    // Exit code 3 gives 3; death by a signal gives -1.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return false;
}

int ProgramCopy::wait(std::chrono::milliseconds limit)
{
    // A child past the limit is killed and reaped, and also gives -1.
    if (!waitFor([&] { return !running(); }, limit, std::chrono::milliseconds(20))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return -1;
    }
    return m_status;
}

int ProgramCopy::run(const std::vector<std::string>& args, std::chrono::milliseconds limit)
{
    start(args);
    return wait(limit);
}

int ProgramCopy::signal(int number, std::chrono::milliseconds limit)
{
    // With m_pid at -1, kill would signal every process the user may signal.
    if (m_pid > 0)
        kill(m_pid, number);
    return wait(limit);
}

bool ProgramCopy::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const
{
    return waitFor([&] { return output().find(text) != std::string::npos; }, limit, std::chrono::milliseconds(20));
}

bool ProgramCopy::waitForErrors(const std::string& text, std::chrono::milliseconds limit) const
{
    return waitFor([&] { return errors().find(text) != std::string::npos; }, limit, std::chrono::milliseconds(20));
}

} // namespace testsupport
