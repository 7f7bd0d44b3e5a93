#pragma once
// Runs a program from a folder of its own: the folder holds a symbolic link
// to the binary, the program is started through that link (so a program that
// works in its own folder works there), with standard output and standard
// error captured in files of the folder. The program is killed with the object.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ProgramRun {
public:
    // binary: the program's path; folder: where the link is made (it must exist).
    ProgramRun(const std::string& binary, const std::string& folder);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Starts the program with the arguments (after its name); false when it
    // cannot be started.
    bool start(const std::vector<std::string>& arguments);
    // Waits for the end: the exit status, or nothing after the time limit
    // (or when killed by a signal).
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    void stop(int signal);  // sends the signal and reaps the process (SIGKILL after 20 s)
    void kill();

    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far
    const std::string& folder() const { return m_folder; }
    pid_t pid() const { return m_pid; }  // -1 when not running

private:
    std::string read(const std::string& name) const;

    std::string m_folder;
    std::string m_link;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

} // namespace testsupport
