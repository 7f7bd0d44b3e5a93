#include "InstanceLock.h"

#include "Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The process holding a lock on the file, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 4711 00:2a:1234 0 EOF"); 0 when not found.
long holderOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos)  // a waiter, not a holder
            continue;
        std::istringstream fields(line);
        std::string number, type, advisory, mode, place;
        long pid = 0;
        if (!(fields >> number >> type >> advisory >> mode >> pid >> place))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(place.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 && major == ::major(st.st_dev) &&
            minor == ::minor(st.st_dev) && inode == st.st_ino && pid != ::getpid())
            return pid;
    }
    return 0;
}

// A terminal's node, known without opening it: other devices (a USB
// printer opens once only) are never opened beside their user.
bool isTerminalNode(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned major = ::major(st.st_rdev);
    if (major >= 136 && major <= 143)  // pseudo-terminals, not in sysfs
        return true;
    char link[256] = {};
    const std::string subsystem =
        "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(::minor(st.st_rdev)) + "/subsystem";
    const ssize_t n = ::readlink(subsystem.c_str(), link, sizeof link - 1);
    const std::string target(link, n > 0 ? static_cast<size_t>(n) : 0);
    return target.size() >= 4 && target.compare(target.size() - 4, 4, "/tty") == 0;
}

int openPlace(const InstanceLock::Place& place)
{
    if (place.kind == InstanceLock::Place::Kind::SettingsFile)
        return ::open((place.path + InstanceLock::Suffix).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!isTerminalNode(place.path))
        return -1;
    // Non-blocking and never the controlling terminal: the open itself waits
    // for nothing and changes nothing on the line.
    return ::open(place.path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

InstanceLock::InstanceLock(const std::string& name, const std::vector<Place>& places)
{
    for (const Place& place : places) {
        const bool device = place.kind == Place::Kind::Device;
        const std::string shown = device ? place.path : place.path + Suffix;
        const int fd = openPlace(place);
        if (fd < 0) {
            // A device that is not there (yet), or not a terminal, is the
            // service's own to open and report.
            if (device)
                continue;
            m_problem = "could not open '" + shown + "': " + std::strerror(errno);
            break;
        }
        m_held.push_back(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            continue;
        if (errno != EWOULDBLOCK) {
            m_problem = "could not lock '" + shown + "': " + std::strerror(errno);
            break;
        }
        const long holder = holderOf(fd);
        m_problem = "'" + shown + "' is in use by " +
                    (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
                    " (another copy of " + name + ")";
        break;
    }
    if (!m_problem.empty())
        release();
}

InstanceLock::~InstanceLock()
{
    release();
}

void InstanceLock::release()
{
    for (const int fd : m_held)
        ::close(fd);
    m_held.clear();
}

int InstanceLock::refused(const InstanceLock& lock)
{
    Log::error("Not started: %s.", lock.problem().c_str());
    return 1;
}
