/*
 * Wraps the system journal: usage is read through libsystemd, while extracts, flushing, vacuuming
 * and restarts run journalctl or systemctl as child processes. The setters share setKey, which
 * rewrites one key of the daemon's configuration file and nothing more, so a caller has to follow
 * them with restart() for the values to take effect. Apart from logs(), which throws when its tool
 * does not start, failures are logged and returned as a plain value.
 */
#include "Journald.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <systemd/sd-journal.h>

#include "Helpers.h"
#include "Log.h"
#include "Paths.h"
#include "Process.h"

namespace Vaduzided::Journald {

namespace {

// Returned in place of a byte count, so callers need no error path; set against a limit of
// megabytes it comes to 0 percent.
constexpr uint64_t kUnknownUsage = 50;

// Runs a journalctl or systemctl command whose only result is success.
bool runTool(const std::vector<std::string>& argv, const char* failure)
{
    if (Process::run(argv).ok())
        return true;
    log(Log::Error, "%s", failure);
    return false;
}

bool setKey(const char* key, const std::string& value, const char* failure)
{
    // The leading ".*" also takes in a "#", so for SystemMaxUse both "#SystemMaxUse=" and
    // "SystemMaxUse=100M" match and are replaced as whole lines.
    const std::string pattern = std::string(".*") + key + "=.*$";
    if (Helpers::setValue(pattern, std::string(key) + "=" + value, paths().journaldConf))
        return true;
    log(Log::Error, "%s", failure);
    return false;
}

// Closes the journal when it leaves scope.
struct JournalHandle {
    sd_journal* journal = nullptr;
    ~JournalHandle()
    {
        if (journal)
            sd_journal_close(journal);
    }
};

} // namespace

void log(int level, const char* format, ...)
{
    // The prefix becomes part of the format string, so it must not contain a percent sign. The
    // level is one of Log's, not a LogLevel: inside this namespace a bare Error would name the
    // syslog severity.
    const std::string prefixed = std::string("[Vaduzided::Journald] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(static_cast<Log::Level>(level), prefixed.c_str(), args);
    va_end(args);
}

uint64_t diskUsage()
{
    JournalHandle handle;
    const std::string& folder = paths().journalDirectory;
    const int rc = folder.empty() ? sd_journal_open(&handle.journal, 0)
                                  : sd_journal_open_directory(&handle.journal, folder.c_str(), 0);
    if (rc < 0) {
        // Leaves the destructor nothing to close after a failed open.
        handle.journal = nullptr;
        log(Log::Error, "Could not open journal");
        return kUnknownUsage;
    }
    uint64_t bytes = 0;
    if (sd_journal_get_usage(handle.journal, &bytes) < 0) {
        log(Log::Error, "Could not get journal usage");
        return kUnknownUsage;
    }
    return bytes;
}

std::string cutLine(std::size_t maxBytes)
{
    return "-- Cut: the range holds more than " + std::to_string(maxBytes) +
           " bytes; ask for a shorter one from the time of the line above --\n";
}

std::string logs(const DateTime& since, const DateTime& until, const std::string& unit, LogLevel level,
                 const std::string& file, unsigned boot, std::size_t maxBytes)
{
    // A default DateTime marks an open end, so each bound is compared with it before its option is
    // added.
    const DateTime none;
    std::vector<std::string> argv = {"journalctl", "--no-pager"};
    if (since != none)
        argv.push_back("--since=" + since.toString("%Y-%m-%d %H:%M:%S"));
    if (until != none)
        argv.push_back("--until=" + until.toString("%Y-%m-%d %H:%M:%S"));
    if (!unit.empty())
        argv.push_back("--unit=" + unit);
    argv.push_back("--priority=" + std::to_string(static_cast<unsigned>(level)));
    if (boot != 0)
        argv.push_back("--boot=" + std::to_string(boot));
    if (!file.empty())
        argv.push_back("--file=" + file);

    std::string shown;
    // The joined text is for the log line only; the process gets the vector, so blanks inside an
    // argument do not split it.
    for (const auto& a : argv)
        shown += (shown.empty() ? "" : " ") + a;
    log(Log::Info, "Collecting logs using `%s`...", shown.c_str());

    // The closing line is paid for out of the limit, so text and line together stay within
    // maxBytes. For 1048576 the line takes 106 bytes and leaves 1048470 for output. A limit no
    // longer than the line gives 0 rather than a wrapped difference.
    const std::string cut = cutLine(maxBytes);
    Process::Result result = Process::run(argv, true, maxBytes > cut.size() ? maxBytes - cut.size() : 0);
    if (!result.started)
        throw std::runtime_error("journalctl could not be started: " + std::string(std::strerror(result.error)));
    if (result.cut) {
        log(Log::Warning, "The logs asked for hold more than %zu bytes: the answer is cut.", maxBytes);
        // Drops the half line at the end: "a\nbc" becomes "a\n". Without a line break nothing
        // whole was read, and only the closing line is returned.
        const std::size_t lineEnd = result.output.rfind('\n');
        result.output.resize(lineEnd == std::string::npos ? 0 : lineEnd + 1);
        return result.output + cut;
    }
    if (result.status != 0) {
        log(Log::Error, "Could not get logs : binary exited with %d", result.status);
        return {};
    }
    // The output is a member of a local object, so without the move it would be copied on return.
    return std::move(result.output);
}

bool flush()
{
    return runTool({"journalctl", "--flush", "--rotate"}, "Could not flush journal");
}

bool restart()
{
    log(Log::Info, "Restarting Journald...");
    return runTool({"systemctl", "restart", "systemd-journald"}, "Could not restart Journald");
}

bool vacuumTime(const DateTime& oldest)
{
    // journalctl wants an age, not a point in time. A difference of 3600.7 seconds gives "3600s";
    // one that is not positive gives "0s", since casting a negative double to an unsigned type is
    // undefined.
    const double seconds = DateTime::diff(DateTime::currentDateTime(), oldest);
    const uint32_t s = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
    return runTool({"journalctl", "--vacuum-time=" + std::to_string(s) + "s"}, "Could not vaccum-time journal");
}

bool vacuumSize(uint32_t megabytes)
{
    return runTool({"journalctl", "--vacuum-size=" + std::to_string(megabytes) + "M"},
                   "Could not vaccum-size journal");
}

bool enableSyslogForwarding()
{
    return setKey("ForwardToSyslog", "yes", "Could not enable syslog forwarding");
}

bool disableSyslogForwarding()
{
    return setKey("ForwardToSyslog", "no", "Could not disable syslog forwarding");
}

bool setMaxDiskUsage(uint32_t megabytes)
{
    log(Log::Debug, "Setting max journald disk usage...");
    return setKey("SystemMaxUse", std::to_string(megabytes) + "M", "Could not set max journald disk usage");
}

bool setMaxLevelStore(uint32_t level)
{
    return setKey("MaxLevelStore", std::to_string(level), "Could not set log level");
}

bool setMaxLevelSyslog(uint32_t level)
{
    return setKey("MaxLevelSyslog", std::to_string(level), "Could not set max syslog level");
}

bool setSystemMaxFileSize(uint32_t megabytes)
{
    return setKey("SystemMaxFileSize", std::to_string(megabytes) + "M", "Could not set max journal file size");
}

} // namespace Vaduzided::Journald
