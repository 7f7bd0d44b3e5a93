#pragma once
// A zmodem.js peer (a script of sim/zmodem run by Node) on the master side
// of a pseudo-terminal, with its event log of one JSON object per line.
#include <chrono>
#include <exception>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class ZmodemPeer {
public:
    ~ZmodemPeer();
    ZmodemPeer(const ZmodemPeer&) = delete;
    ZmodemPeer& operator=(const ZmodemPeer&) = delete;

    // Exit status once it ended, or -1 when it still runs after timeout
    // (stretched by the test time factor; it is then stopped) or was killed
    // by a signal.
    int wait(std::chrono::milliseconds timeout);
    // Why it ended as it did, for a failure message: the time-out, exit
    // status or signal, then its standard error and its event log.
    std::string report() const;

    // The event log: one JSON object per line.
    std::string log() const;
    std::vector<std::string> logLines() const;

    // Path of a script in sim/zmodem, from ULVO_SOURCE_DIR.
    static std::string script(const std::string& name);

    // A simulator whose peer cannot start (zmodem.js not installed) ends its
    // test program here, saying why, with this status: the test would
    // otherwise only time out waiting for the transfer, far from the cause.
    static constexpr int kNoPeerStatus = 70;
    [[noreturn]] static void endWithout(const std::string& who, const std::exception& failure);

protected:
    // Starts node with the script and args; the line goes in as descriptor
    // 3 (Node resets the terminal settings of its standard descriptors on
    // exit, which would change the other side's line) and "--fd 3 --log
    // logPath" are added.
    ZmodemPeer(const std::string& scriptName, int lineFd, const std::string& logPath,
               const std::vector<std::string>& args);

private:
    std::string m_logPath;
    std::string m_errorsPath;  // Node's standard error
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_outcome = "still running";
};

} // namespace testsupport
