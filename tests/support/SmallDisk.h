#pragma once
// A small tmpfs of its own for a settings file: filled up or remounted
// read-only, so that a test sees writes fail as on a full or read-only disk.
// Mounting needs the right to mount (root in the test run); without it the
// disk is not mounted and reason() tells why, for the test to skip.
#include <string>

namespace testsupport {

class SmallDisk {
public:
    explicit SmallDisk(size_t bytes = 256 * 1024);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    // Takes every free byte; false when the disk could not be filled.
    bool fill();
    // Gives the filling back.
    void empty();
    // Remounts read-only (true) or writable again (false).
    bool readOnly(bool on);

    enum class Failure { Full, ReadOnly };
    // Full or ReadOnly, as a test's table names the case.
    bool make(Failure failure) { return failure == Failure::Full ? fill() : readOnly(true); }

private:
    std::string m_path;
    std::string m_reason;
    bool m_mounted = false;
};

// "Full" or "ReadOnly": a trace's or a parameterised test's name.
inline const char* failureName(SmallDisk::Failure failure)
{
    return failure == SmallDisk::Failure::Full ? "Full" : "ReadOnly";
}

} // namespace testsupport
