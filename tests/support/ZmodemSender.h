#pragma once
// The ZMODEM sending peer (sim/zmodem/sender.js, zmodem.js under Node) on
// the master side of a pseudo-terminal: offers files once the receiver's
// ZRINIT arrives. Its log has "zrinit" (flags), "offer" (offset or
// skipped), "sent" and "end" events.
#include "ZmodemPeer.h"

#include <optional>
#include <utility>

namespace testsupport {

class ZmodemSender : public ZmodemPeer {
public:
    struct File {
        File(std::string p, std::optional<std::string> n = std::nullopt, std::optional<unsigned> m = std::nullopt)
            : path(std::move(p)), name(std::move(n)), mode(m)
        {
        }
        std::string path;
        std::optional<std::string> name;  // offered name; default: base name of path
        std::optional<unsigned> mode;     // offered mode bits; default: the file's
    };
    struct Options {
        bool resume = false;     // ask the receiver to continue files it holds
        long cancelAfter = -1;   // cancel once this many bytes of a file went out
        int pauseMs = 0;         // wait before each offer after the first and before the end
    };

    // wait() gives 0 complete, 3 cancelled by us, 2 error or cancelled by
    // the receiver. The log is written to logPath.
    ZmodemSender(int lineFd, const std::vector<File>& files, const std::string& logPath, Options options);
    ZmodemSender(int lineFd, const std::vector<File>& files, const std::string& logPath)
        : ZmodemSender(lineFd, files, logPath, Options{})
    {
    }
};

} // namespace testsupport
