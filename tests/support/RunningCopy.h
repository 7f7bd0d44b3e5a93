#pragma once
// A running copy of a service as a second copy meets it: this process holds
// the lock of the settings file, taken as the service takes it. The second
// copy must end at once with status 1, naming this process, and leave the
// file as it was: same bytes, same modification time, no backup made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "InstanceLock.h"

namespace testsupport {

class RunningCopy {
public:
    explicit RunningCopy(std::string settingsFile)
        : m_file(std::move(settingsFile)), m_lock("test", {InstanceLock::settingsFile(m_file)}), m_text(text())
    {
        EXPECT_TRUE(m_lock) << m_lock.problem();
        ::stat(m_file.c_str(), &m_before);
    }

    // The words the second copy's refusal must hold.
    std::string holder() const { return "is in use by process " + std::to_string(::getpid()); }

    // The second copy's exit status and output (standard error and log).
    void expectRefused(int status, const std::string& output) const
    {
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("'" + m_file + ".instance' " + holder()), std::string::npos) << output;
        EXPECT_EQ(text(), m_text);
        struct stat after {};
        ::stat(m_file.c_str(), &after);
        EXPECT_EQ(after.st_mtim.tv_sec, m_before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, m_before.st_mtim.tv_nsec);
        EXPECT_FALSE(std::filesystem::exists(m_file + ".bak"));
    }

private:
    std::string text() const
    {
        std::ifstream in(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_file;
    InstanceLock m_lock;
    std::string m_text;
    struct stat m_before {};
};

} // namespace testsupport
