#pragma once
// One export of a journal window: extract to a folder of its own in the RAM
// folder, zip, upload by FTP under a temporary name, rename on the server.
#include <functional>
#include <string>

#include "DateTime.h"
#include "Journald.h"

namespace Vaduzided::FtpLogs {

// The unit as it may appear in a file name: every character outside
// [A-Za-z0-9@._:-] becomes "_" ("system" when empty).
std::string fileNamePart(const std::string& unit);

// True only when the archive was uploaded. The temporary files are removed on
// every path. Throws when journalctl cannot be started. keepGoing (when
// given) is asked during the transfer: false cuts it short, as a failure.
bool upload(const std::string& url, const DateTime& since, const DateTime& until, const std::string& unit,
            Journald::LogLevel level, const std::string& file, unsigned boot,
            const std::function<bool()>& keepGoing = {});

} // namespace Vaduzided::FtpLogs
