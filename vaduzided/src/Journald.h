#pragma once
// The system journal: its disk usage, extracts through journalctl, the keys
// of the journal daemon's configuration file, flush, vacuum and restart.
// Tools are started by name with argument vectors (see Process).
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "DateTime.h"

namespace Vaduzided::Journald {

// Syslog severities (RFC 5424), passed to journalctl and the config keys.
enum LogLevel : unsigned {
    Emergency = 0,
    Alert = 1,
    Critical = 2,
    Error = 3,
    Warning = 4,
    Notice = 5,
    Informational = 6,
    Debug = 7,
};

// Bytes used by the journal (the configured folder, else the local
// journal); 50 when it cannot be read.
uint64_t diskUsage();

// journalctl's output for the window (a default DateTime is no bound), the
// unit (one argument, never read by a shell), the priority, the boot (0: all)
// and the file pattern (journalctl expands its wildcards). Empty on failure;
// throws std::runtime_error when journalctl cannot be started. At most
// maxBytes: past them the text ends with its last whole line and a line
// saying it was cut.
constexpr std::size_t MaxLogsBytes = 1u << 20;
std::string logs(const DateTime& since, const DateTime& until, const std::string& unit, LogLevel level,
                 const std::string& file, unsigned boot, std::size_t maxBytes = MaxLogsBytes);
// The line a cut text of logs() ends with.
std::string cutLine(std::size_t maxBytes);

bool flush();
bool restart();
bool vacuumTime(const DateTime& oldest);
bool vacuumSize(uint32_t megabytes);

bool enableSyslogForwarding();
bool disableSyslogForwarding();
bool setMaxDiskUsage(uint32_t megabytes);
bool setMaxLevelStore(uint32_t level);
bool setMaxLevelSyslog(uint32_t level);
bool setSystemMaxFileSize(uint32_t megabytes);

void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace Vaduzided::Journald
