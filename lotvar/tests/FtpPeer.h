#pragma once
// vsftpd as the second real FTP server beside testsupport::FtpServer, and
// a whole-file reader.
#include <csignal>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// vsftpd in the foreground (run as root: it chroots into its folder and
// writes as the "ftp" user); uploads land below root()/up.
class VsftpdPeer {
public:
    VsftpdPeer() : m_port(testsupport::freeLoopbackPort())
    {
        // vsftpd refuses a writable anonymous root; only "up" is writable.
        mkdir(m_dir.file("root").c_str(), 0555);
        mkdir(m_dir.file("root/up").c_str(), 0755);
        mkdir(m_dir.file("empty").c_str(), 0755);
        chmod(m_dir.path().c_str(), 0755);
        testsupport::runCommand("chown ftp '" + m_dir.file("root/up") + "'");
        m_dir.write("vsftpd.conf", "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port="
                                       + std::to_string(m_port)
                                       + "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                                         "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                                         "no_anon_password=YES\nseccomp_sandbox=NO\nlog_ftp_protocol=YES\n"
                                         // No network namespace per session: on a busy machine the
                                         // kernel may take many seconds to make one.
                                         "isolate=NO\nisolate_network=NO\n"
                                         "xferlog_enable=YES\nxferlog_std_format=NO\npasv_address=127.0.0.1\n"
                                         "anon_root="
                                       + m_dir.file("root") + "\nsecure_chroot_dir=" + m_dir.file("empty")
                                       + "\nvsftpd_log_file=" + m_dir.file("commands") + "\n");
        m_pid = std::stoi(testsupport::runCommand("/usr/sbin/vsftpd '" + m_dir.file("vsftpd.conf")
                                                  + "' >/dev/null 2>&1 & echo $!"));
        const std::string probe = "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", "
                                  + std::to_string(m_port) + "), 1)' 2>/dev/null && echo up";
        for (int i = 0; i < 200 && testsupport::runCommand(probe) != "up\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~VsftpdPeer()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    VsftpdPeer(const VsftpdPeer&) = delete;
    VsftpdPeer& operator=(const VsftpdPeer&) = delete;

    std::string url() const { return "ftp://127.0.0.1:" + std::to_string(m_port) + "/up"; }
    std::string root() const { return m_dir.file("root"); }
    std::string commands() const { return m_dir.read("commands"); }

private:
    testsupport::TempDir m_dir;
    uint16_t m_port;
    pid_t m_pid = -1;
};

} // namespace lotvartest
