#pragma once
// A real FTP server (pyftpdlib) on a free loopback port, anonymous or with
// any user, writing below a private folder and logging every command it
// receives in order.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "FreePort.h"
#include "ProcessEnd.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "WaitFor.h"

namespace testsupport {

class FtpServer {
public:
    FtpServer() : m_port(freeLoopbackPort())
    {
        mkdir(m_dir.file("root").c_str(), 0755);
        const char* source = std::getenv("ULVO_SOURCE_DIR");
        m_pid = std::stoi(runCommand("/usr/bin/python3 " + std::string(source ? source : ".")
                                     + "/tests/support/ftp_server.py " + std::to_string(m_port) + " "
                                     + m_dir.file("root") + " " + m_dir.file("commands")
                                     + " >/dev/null 2>&1 & echo $!"));
        const std::string probe = "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", "
                                  + std::to_string(m_port) + "), 1)' 2>/dev/null && echo up";
        for (int i = 0; i < 200; ++i) {
            if (runCommand(probe) == "up\n")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "FTP server did not start";
    }
    // The server is no child of the test (the command's shell started it):
    // waitpid cannot see it, so it is signalled and watched until it is gone
    // or a zombie, and killed after 10 s.
    ~FtpServer()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        const auto gone = [this] {
            std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
            std::string line;
            return !std::getline(stat, line) || line.compare(line.rfind(')') + 2, 1, "Z") == 0;
        };
        if (!waitFor(gone, std::chrono::seconds(10)))
            ::kill(m_pid, SIGKILL);
    }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // The writable folder "up", with "user[:password]" when given.
    std::string url(const std::string& user = "") const
    {
        return "ftp://" + user + (user.empty() ? "" : "@") + "127.0.0.1:" + std::to_string(m_port) + "/up";
    }
    std::string root() const { return m_dir.file("root"); }
    std::string commands() const { return m_dir.read("commands"); }

private:
    TempDir m_dir;
    uint16_t m_port;
    pid_t m_pid = -1;
};

} // namespace testsupport
