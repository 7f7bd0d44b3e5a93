#pragma once
// pyftpdlib (the inspector tests' server script) on a free loopback port:
// anonymous, writing into a private folder, logging every command.
#include <csignal>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "FreePort.h"
#include "Mosquitto.h"
#include "TempDir.h"

namespace lotvartest {

// The whole file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FtpPeer {
public:
    FtpPeer() : m_port(testsupport::freeLoopbackPort())
    {
        mkdir(m_dir.file("root").c_str(), 0755);
        const char* source = std::getenv("ULVO_SOURCE_DIR");
        const std::string command = "/usr/bin/python3 " + std::string(source ? source : ".")
                                    + "/vaduzided/tests/ftp_server.py " + std::to_string(m_port) + " "
                                    + m_dir.file("root") + " " + m_dir.file("commands") + " >/dev/null 2>&1 & echo $!";
        m_pid = std::stoi(testsupport::runCommand(command));
        const std::string probe = "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", "
                                  + std::to_string(m_port) + "), 1)' 2>/dev/null && echo up";
        for (int i = 0; i < 200 && testsupport::runCommand(probe) != "up\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FtpPeer()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    std::string url(const std::string& user = "") const
    {
        return "ftp://" + user + (user.empty() ? "" : "@") + "127.0.0.1:" + std::to_string(m_port) + "/up";
    }
    std::string root() const { return m_dir.file("root"); }
    std::string commands() const { return m_dir.read("commands"); }

private:
    testsupport::TempDir m_dir;
    uint16_t m_port;
    pid_t m_pid = -1;
};

} // namespace lotvartest
