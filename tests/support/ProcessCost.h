#pragma once
// What a running process costs, summed over its threads (/proc/<pid>/task):
// CPU time from the scheduler's nanosecond count (the tick-based times of
// /proc/<pid>/stat are too coarse for an idle service) and context switches;
// and its resident memory with its peak.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TimeFactor.h"

namespace testsupport {

// Calls f with the /proc folder of every thread of the process.
template <typename F>
void forEachThread(pid_t pid, F f)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            f(tasks + "/" + entry->d_name);
    closedir(dir);
}

inline double cpuSeconds(pid_t pid)
{
    unsigned long long total = 0;
    forEachThread(pid, [&](const std::string& task) {
        std::ifstream schedstat(task + "/schedstat");
        unsigned long long ns = 0;
        if (schedstat >> ns)
            total += ns;
    });
    return static_cast<double>(total) / 1e9;
}

// Switches whose line in /proc/<pid>/task/<tid>/status starts with `kind`
// ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches").
inline long long contextSwitches(pid_t pid, const std::string& kind)
{
    long long total = 0;
    forEachThread(pid, [&](const std::string& task) {
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(kind + ":", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
    });
    return total;
}

// The write system calls the calling thread has made so far, as the kernel
// counts them (/proc/thread-self/io); -1 when it cannot be read.
inline long threadWriteCalls()
{
    std::ifstream io("/proc/thread-self/io");
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscw:")
            return value;
    }
    return -1;
}

// A memory figure of the process in KiB from /proc/<pid>/status: "VmRSS",
// or "VmHWM" for its peak resident size; -1 when it cannot be read.
inline long long memoryKb(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(line.find(':') + 1));
    return -1;
}

// Whether a peak says anything of the code: under the thread checker every
// allocation also grows the checker's own memory.
inline constexpr bool kPeaksAreMeaningful = !kThreadChecked;

// Starts the peak (VmHWM) of the process afresh from its current size.
inline bool resetPeakMemory(pid_t pid)
{
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    return static_cast<bool>(refs.flush());
}

// How far the peak resident size of this process grew since construction
// (the peak started afresh then), in KiB.
class PeakGrowth {
public:
    PeakGrowth() : m_reset(resetPeakMemory(getpid())), m_before(memoryKb(getpid(), "VmHWM")) {}
    bool ready() const { return m_reset && m_before > 0; }
    long long kib() const { return memoryKb(getpid(), "VmHWM") - m_before; }

private:
    bool m_reset;
    long long m_before;
};

} // namespace testsupport
