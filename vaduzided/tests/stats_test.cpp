// Samplers on fixture copies of /proc files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "Paths.h"
#include "Stats.h"
#include "inspector_env.h"

using namespace Vaduzided;
using inspector_test::sandboxDir;

namespace {

// Points one /proc path at a fixture for the length of a test.
class FixturePath {
public:
    // The reference must outlive this object, because the destructor writes the old value back
    // through it. m_saved copies the path before the body redirects it, so restoring works even if
    // a test assigns the path again meanwhile.
    FixturePath(std::string& path, const std::string& name, const std::string& content)
        : m_path(path), m_saved(path)
    {
        sandboxDir().write(name, content);
        m_path = sandboxDir().file(name);
    }
    ~FixturePath() { m_path = m_saved; }

private:
    std::string& m_path;
    std::string m_saved;
};

CPU::CpuInfoLine line(const std::string& name, uint32_t user, uint32_t idle)
{
    CPU::CpuInfoLine l;
    l.name = name;
    l.user = user;
    l.idle = idle;
    return l;
}

} // namespace

TEST(InspectorStats, CpuUsageFromTwoSnapshots)
{
    const std::vector<CPU::CpuInfoLine> first = {line("total", 100, 100), line("0", 50, 50), line("1", 50, 50)};
    // Per row, the change in user against the change in user plus idle: total 0 of 100, core 0 100
    // of 100, core 1 0 of 0.
    const std::vector<CPU::CpuInfoLine> second = {line("total", 100, 200), line("0", 150, 50), line("1", 50, 50)};
    const std::vector<float> usage = CPU::compare(first, second);
    ASSERT_EQ(usage.size(), 3u);
    EXPECT_FLOAT_EQ(usage[0], 0.0f);    // only idle advanced
    EXPECT_FLOAT_EQ(usage[1], 100.0f);  // only user advanced
    EXPECT_FLOAT_EQ(usage[2], 0.0f);    // nothing moved: no division by zero

    // Counters that wrapped around 32 bits still give the difference.
    const std::vector<float> wrapped = CPU::compare({line("total", 0xFFFFFFF0u, 0)}, {line("total", 0x10, 0x20)});
    // Unsigned subtraction gives 0x10 - 0xFFFFFFF0 = 0x20, so user and idle both advanced by 32,
    // and 32 of 64 is 50 percent.
    EXPECT_FLOAT_EQ(wrapped[0], 50.0f);
}

TEST(InspectorStats, SnapshotAndNameFromProcFiles)
{
    // The values differ by column, so a shifted field shows up: idle is the fourth number and
    // guest_nice the tenth. The intr and ctxt lines must not add rows.
    FixturePath stat(paths().procStat, "stat",
                     "cpu  10 1 2 300 4 5 6 7 8 9\ncpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 1 1 1 1 1 1 1 1 1 1\n"
                     "intr 12345\nctxt 99\n");
    const auto lines = CPU::takeSnapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "total");
    EXPECT_EQ(lines[0].idle, 300u);
    EXPECT_EQ(lines[0].guest_nice, 9u);
    EXPECT_EQ(lines[1].name, "0");
    EXPECT_EQ(lines[1].guest_nice, 10u);
    EXPECT_EQ(lines[2].name, "1");

    {
        // The inner scope puts the original path back before the next fixture reuses the same file
        // name.
        FixturePath info(paths().procCpuinfo, "cpuinfo", "processor\t: 0\nmodel name\t: ARMv7 Processor rev 10\n");
        EXPECT_EQ(CPU::readName(), "ARMv7 Processor rev 10");
    }
    FixturePath info(paths().procCpuinfo, "cpuinfo", "processor\t: 0\nHardware\t: board\n");
    EXPECT_EQ(CPU::readName(), "Undefined");
    // The stat fixture still restores the original path at the end of the test, since it saved
    // that at construction.
    paths().procStat = sandboxDir().file("no-such-stat");
    EXPECT_TRUE(CPU::takeSnapshot().empty());
}

TEST(InspectorStats, MemoryFromMeminfo)
{
    {
        FixturePath meminfo(paths().procMeminfo, "meminfo",
                            "MemTotal:        1000000 kB\nMemFree:          100000 kB\nMemAvailable:     250000 kB\n");
        // The second value comes from MemAvailable, not from the smaller MemFree.
        EXPECT_EQ(Memory::stats(), std::make_pair(1000000u, 250000u));
    }
    FixturePath meminfo(paths().procMeminfo, "meminfo", "MemFree:          100000 kB\n");
    // MemFree alone is no fallback: without the other two lines both values are zero.
    EXPECT_EQ(Memory::stats(), std::make_pair(0u, 0u));
}

TEST(InspectorStats, MountsKeepOrderBlanksAndDuplicates)
{
    const std::string blankDir = sandboxDir().file("usb stick");
    // The directory has to exist, or its entry would be dropped like /no/such/mount below.
    mkdir(blankDir.c_str(), 0755);
    std::string escaped = blankDir;
    // Blanks separate the fields of a mounts line, so one inside a path is written as octal 040
    // after a backslash.
    escaped.replace(escaped.find(' '), 1, "\\040");
    FixturePath mounts(paths().procMounts, "mounts",
                       "rootfs / rootfs rw 0 0\n"
                       "proc /proc proc rw 0 0\n"
                       "/dev/sdb1 " + escaped + " vfat rw 0 0\n"
                       "/dev/gone /no/such/mount ext4 rw 0 0\n"
                       "/dev/root / ext4 rw 0 0\n");
    const auto disks = Disks::mounts();
    ASSERT_EQ(disks.size(), 3u);  // proc has no blocks, the missing mount fails
    EXPECT_EQ(disks[0].device, "rootfs");
    EXPECT_EQ(disks[1].mountPoint, blankDir);
    // Both entries for / survive, in file order.
    EXPECT_EQ(disks[2].device, "/dev/root");
    struct statvfs root;
    ASSERT_EQ(statvfs("/", &root), 0);
    // The cast widens before multiplying, so the product cannot overflow a 32-bit type.
    EXPECT_EQ(disks[2].total, static_cast<uint64_t>(root.f_bsize) * root.f_blocks);
    EXPECT_EQ(disks[2].used, disks[2].total - disks[2].free);
}
