#pragma once
// Sends standard error (file descriptor 2) to a private file while alive, so
// a test can read what was written there, e.g. the log's standard-error copy.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace testsupport {

class StderrCapture {
public:
    StderrCapture() : m_path(m_dir.file("stderr"))
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture (standard error goes back where it was) and returns
    // the lines written meanwhile, without their line ends.
    std::vector<std::string> lines()
    {
        restore();
        return read();
    }
    // The lines written so far, the capture going on: what a test waits on.
    std::vector<std::string> linesSoFar() const
    {
        std::fflush(stderr);
        return read();
    }

private:
    std::vector<std::string> read() const
    {
        std::ifstream in(m_path);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }

    TempDir m_dir;
    std::string m_path;
    int m_saved = -1;
};

} // namespace testsupport
