#pragma once
// The ZMODEM receiving peer (sim/zmodem/receiver.js, zmodem.js under Node)
// on the master side of a pseudo-terminal; received files land in a folder.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class ZmodemReceiver {
public:
    struct Options {
        bool crc16 = false;     // advertise no CRC-32
        long cancelAfter = -1;  // cancel once this many bytes of a file came
        bool skip = false;      // skip every file offered
    };

    // Starts the receiver on lineFd (a pty master), writing files into
    // outDir and its event log next to them.
    ZmodemReceiver(int lineFd, const std::string& outDir, Options options);
    ZmodemReceiver(int lineFd, const std::string& outDir) : ZmodemReceiver(lineFd, outDir, Options{}) {}
    ~ZmodemReceiver();
    ZmodemReceiver(const ZmodemReceiver&) = delete;
    ZmodemReceiver& operator=(const ZmodemReceiver&) = delete;

    // Exit status once it ended (0 complete, 3 cancelled, 2 error), or -1
    // when it still runs after timeout (it is then stopped).
    int wait(std::chrono::milliseconds timeout);

    // The event log: one JSON object per line.
    std::string log() const;
    std::vector<std::string> logLines() const;

    // Path of the script, from ULVO_SOURCE_DIR.
    static std::string script();

private:
    std::string m_logPath;
    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace testsupport
