#pragma once
// The ZMODEM receiving peer (sim/zmodem/receiver.js, zmodem.js under Node)
// on the master side of a pseudo-terminal; received files land in a folder.
#include "ZmodemPeer.h"

namespace testsupport {

class ZmodemReceiver : public ZmodemPeer {
public:
    struct Options {
        bool crc16 = false;     // advertise no CRC-32
        long cancelAfter = -1;  // cancel once this many bytes of a file came
        bool skip = false;      // skip every file offered
    };

    // Starts the receiver on lineFd (a pty master), writing files into
    // outDir and its event log next to them. wait() gives 0 complete,
    // 3 cancelled, 2 error.
    ZmodemReceiver(int lineFd, const std::string& outDir, Options options);
    ZmodemReceiver(int lineFd, const std::string& outDir) : ZmodemReceiver(lineFd, outDir, Options{}) {}

    // Path of the script, from ULVO_SOURCE_DIR.
    static std::string script() { return ZmodemPeer::script("receiver.js"); }
};

} // namespace testsupport
