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
    FtpServer()
    {
        mkdir(m_dir.file("root").c_str(), 0755);
        // Another program may take the port between its choice and the
        // server's bind: the server then ends, and starts again on another.
        for (int tried = 0; tried < 20; ++tried) {
            m_port = freeLoopbackPort();
            const char* source = std::getenv("ULVO_SOURCE_DIR");
            m_pid = std::stoi(runCommand("/usr/bin/python3 " + std::string(source ? source : ".")
                                         + "/tests/support/ftp_server.py " + std::to_string(m_port) + " "
                                         + m_dir.file("root") + " " + m_dir.file("commands")
                                         + " >/dev/null 2>&1 & echo $!"));
            // Its own listener, not whatever else took the port.
            const auto up = [this] { return listensOn(m_pid, m_port); };
            if (waitFor([&] { return up() || ended(); }, std::chrono::seconds(10)) && up())
                return;
            if (!ended())
                break;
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
        if (!waitFor([this] { return ended(); }, std::chrono::seconds(10)))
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
    // Gone, or a zombie where no init process reaps orphans.
    bool ended() const
    {
        std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.compare(line.rfind(')') + 2, 1, "Z") == 0;
    }

    TempDir m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

} // namespace testsupport
