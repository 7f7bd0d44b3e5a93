#pragma once
// One copy of a service per settings file and device. A second copy started
// by mistake would share the first one's device (taking its answers) and
// rewrite its file; it has to stop before it touches either.
//
// Each place is locked with flock(2): a settings file by "<file>.instance"
// beside it (created when missing, never removed: removing it would let a
// third copy lock a new file while the second still holds the old one; not
// "<file>.lock", which Qt's settings take for a lock file of their own), a
// serial line by its device node itself. The locks go with the process, also
// when it is killed. The holder is named by its process id, as the kernel
// lists it in /proc/locks.
#include <string>
#include <vector>

class InstanceLock {
public:
    struct Place {
        enum class Kind {
            SettingsFile,  // locked by "<path>.instance"
            Device         // the node itself when it is a terminal (opening one changes nothing
                           // on it); other devices are left alone
        };
        Kind kind;
        std::string path;
    };

    // Takes every place's lock, in order; on the first one held elsewhere,
    // or that cannot be locked, the locks taken are released and problem()
    // says why: "'<path>' is in use by process <pid> (another copy of <name>)".
    InstanceLock(const std::string& name, const std::vector<Place>& places);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    explicit operator bool() const { return m_problem.empty(); }
    const std::string& problem() const { return m_problem; }

    static constexpr const char* Suffix = ".instance";

    static Place settingsFile(const std::string& path) { return {Place::Kind::SettingsFile, path}; }
    static Place device(const std::string& path) { return {Place::Kind::Device, path}; }

    // What a program does with a lock it could not take: logs the problem and
    // gives the exit status, 1. Meant as `if (!lock) return InstanceLock::refused(lock);`.
    static int refused(const InstanceLock& lock);

private:
    void release();

    std::vector<int> m_held;
    std::string m_problem;
};
