#pragma once
// A program copied into a private folder and started there, for services
// that find their settings file beside their own binary (Qt reads the
// program's folder from /proc/self/exe, so a symbolic link would point back
// to the build folder). Standard output and error go to files in the folder.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "TempDir.h"

namespace testsupport {

class ProgramCopy {
public:
    // Copies binary into the folder under the name `name`.
    ProgramCopy(const std::string& binary, const std::string& name);
    ~ProgramCopy();
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    const TempDir& dir() const { return m_dir; }
    std::string path() const { return m_dir.file(m_name); }

    // Starts the copy with its folder as working folder; `prefix` runs in
    // front of it (e.g. {"unshare", "-m", ...}).
    void start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});
    // Runs to the end (at most `limit`) and returns the exit status, -1 when
    // it had to be killed or died of a signal.
    int run(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running();
    // Sends the signal and waits (at most `limit`) for the exit status.
    int signal(int number, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the end (at most `limit`); the exit status or -1.
    int wait(std::chrono::milliseconds limit);

    std::string output() const { return m_dir.read("stdout"); }
    std::string errors() const { return m_dir.read("stderr"); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool waitForErrors(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    TempDir m_dir;
    std::string m_name;
    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace testsupport
