#pragma once
// Samplers of processor load, memory and mounted file systems, read afresh
// from /proc at every call (paths from Paths, so tests use fixture copies).
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Vaduzided {

class CPU {
public:
    struct CpuInfoLine {
        std::string name;  // "total" for the aggregate line, else the core number
        uint32_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
                 guest = 0, guest_nice = 0;
    };

    CPU();
    virtual ~CPU() = default;

    // Takes a new measurement (blocks about sampleIntervalMs). Measurements
    // from several threads are taken one after the other.
    void updateUsage();
    float usage() const;
    std::vector<float> coreUsage() const;
    uint32_t coreCount() const { return numberOfCores; }
    std::string name() const { return modelName; }

    static std::vector<CpuInfoLine> takeSnapshot();
    // One usage in percent per line of `first`; a line whose counters did not
    // move gives 0.
    static std::vector<float> compare(const std::vector<CpuInfoLine>& first, const std::vector<CpuInfoLine>& second);
    static std::string readName();

private:
    mutable std::mutex m_lock;
    uint32_t sampleIntervalMs = 100;
    std::vector<CpuInfoLine> previousSnapshot;
    std::vector<CpuInfoLine> currentSnapshot;
    std::vector<float> coreUsages;
    float totalUsage = 0;
    uint32_t numberOfCores = 0;
    std::string modelName;
};

namespace Memory {
// MemTotal and MemAvailable in kB; a missing key leaves its number 0.
std::pair<uint32_t, uint32_t> stats();
} // namespace Memory

namespace Disks {
struct Stats {
    std::string device;
    std::string mountPoint;
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t used = 0;
};
// Mounted file systems with blocks, in /proc/mounts order.
std::vector<Stats> mounts();
} // namespace Disks

} // namespace Vaduzided
