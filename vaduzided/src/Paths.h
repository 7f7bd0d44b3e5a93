#pragma once
// The system files the inspector reads and edits. Defaults are the real
// locations; tests point them at fixture copies.
#include <string>

namespace Vaduzided {

struct Paths {
    std::string journaldConf = "/etc/systemd/journald.conf";
    std::string rsyslogRule = "/etc/rsyslog.d/redirect.conf";
    std::string serialNumber = "/etc/serialnumber";
    std::string timezone = "/etc/timezone";
    std::string procStat = "/proc/stat";
    std::string procCpuinfo = "/proc/cpuinfo";
    std::string procMeminfo = "/proc/meminfo";
    std::string procMounts = "/proc/mounts";
    // RAM folder of the log exports.
    std::string exportFolder = "/dev/shm";
    // Ends of the last uploaded windows.
    std::string lastTimestamp = "./lastTimestamp.txt";
    std::string lastRemoteTimestamp = "./lastRemoteTimestamp.txt";
    // Empty: the system's local journal; else a journal folder to measure.
    std::string journalDirectory;
};

// The process-wide paths; change them only before the Manager starts.
Paths& paths();

} // namespace Vaduzided
