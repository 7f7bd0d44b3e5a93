#include "Stats.h"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>

#include "Log.h"
#include "Paths.h"

namespace Vaduzided {

namespace {

void cpuLog(Log::Level level, const char* text)
{
    Log::print(level, std::string("[Vaduzided::CPU] ") + text);
}

void sleepMs(uint32_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// /proc/mounts writes a blank in a path as "\040".
std::string unescapeMountPoint(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "\\040") == 0) {
            result += ' ';
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

} // namespace

CPU::CPU()
{
    modelName = readName();
    updateUsage();
    numberOfCores = static_cast<uint32_t>(coreUsages.size());
}

void CPU::updateUsage()
{
    std::lock_guard guard(m_lock);
    cpuLog(Log::Debug, "Updating usage...");
    previousSnapshot = takeSnapshot();
    sleepMs(sampleIntervalMs);
    currentSnapshot = takeSnapshot();
    const std::vector<float> usages = compare(previousSnapshot, currentSnapshot);
    totalUsage = usages.empty() ? 0.0f : usages.front();
    coreUsages.assign(usages.empty() ? usages.end() : usages.begin() + 1, usages.end());
}

float CPU::usage() const
{
    std::lock_guard guard(m_lock);
    return totalUsage;
}

std::vector<float> CPU::coreUsage() const
{
    std::lock_guard guard(m_lock);
    return coreUsages;
}

std::vector<CPU::CpuInfoLine> CPU::takeSnapshot()
{
    cpuLog(Log::Debug, "Taking cpu snapshot...");
    std::vector<CpuInfoLine> lines;
    std::ifstream in(paths().procStat);
    for (std::string text; std::getline(in, text);) {
        if (text.find("cpu") == std::string::npos)
            continue;
        std::istringstream fields(text);
        CpuInfoLine line;
        fields >> line.name;
        line.name = line.name == "cpu" ? "total" : line.name.substr(std::min<size_t>(3, line.name.size()));
        fields >> line.user >> line.nice >> line.system >> line.idle >> line.iowait >> line.irq >> line.softirq >>
            line.steal >> line.guest >> line.guest_nice;
        lines.push_back(line);
    }
    return lines;
}

std::vector<float> CPU::compare(const std::vector<CpuInfoLine>& first, const std::vector<CpuInfoLine>& second)
{
    std::vector<float> usages;
    for (size_t i = 0; i < first.size() && i < second.size(); ++i) {
        const CpuInfoLine& a = first[i];
        const CpuInfoLine& b = second[i];
        const uint32_t busyTicks = (b.user - a.user) + (b.nice - a.nice) + (b.system - a.system) + (b.irq - a.irq) +
                                   (b.softirq - a.softirq) + (b.steal - a.steal) + (b.guest - a.guest) +
                                   (b.guest_nice - a.guest_nice);
        const float busy = static_cast<float>(busyTicks);
        const float idle = static_cast<float>(b.idle - a.idle) + static_cast<float>(b.iowait - a.iowait);
        const float all = idle + busy;
        usages.push_back(all > 0.0f ? busy * 100.0f / all : 0.0f);
    }
    return usages;
}

std::string CPU::readName()
{
    cpuLog(Log::Debug, "Reading model name...");
    std::ifstream in(paths().procCpuinfo);
    for (std::string line; std::getline(in, line);) {
        if (line.find("model name") == std::string::npos)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon + 2 > line.size())
            return "";
        return line.substr(colon + 2);
    }
    return "Undefined";
}

namespace Memory {

std::pair<uint32_t, uint32_t> stats()
{
    Log::debug("[Vaduzided::Memory] Reading /proc/meminfo ...");
    std::pair<uint32_t, uint32_t> result{0, 0};
    std::ifstream in(paths().procMeminfo);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        if (line.find("MemTotal") != std::string::npos)
            fields >> key >> result.first;
        else if (line.find("MemAvailable") != std::string::npos)
            fields >> key >> result.second;
    }
    return result;
}

} // namespace Memory

namespace Disks {

std::vector<Stats> mounts()
{
    Log::debug("[Vaduzided::Disks] Reading /proc/mounts ...");
    std::vector<Stats> result;
    std::ifstream in(paths().procMounts);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Stats entry;
        if (!(fields >> entry.device >> entry.mountPoint))
            continue;
        entry.mountPoint = unescapeMountPoint(entry.mountPoint);
        struct statvfs info;
        if (statvfs(entry.mountPoint.c_str(), &info) == 0) {
            entry.total = static_cast<uint64_t>(info.f_bsize) * info.f_blocks;
            entry.free = static_cast<uint64_t>(info.f_bsize) * info.f_bfree;
            entry.used = entry.total - entry.free;
        } else {
            Log::warning("Failed to get filesystem stats for '%s'", entry.mountPoint.c_str());
        }
        if (entry.total != 0)
            result.push_back(std::move(entry));
    }
    return result;
}

} // namespace Disks

} // namespace Vaduzided
