#include "FreePort.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

struct PortRange {
    unsigned first;
    unsigned last;
};

// Outgoing connections of every process take their local ports from here.
PortRange ephemeralRange()
{
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    unsigned last = 0;
    if (file >> first >> last && first <= last)
        return {first, last};
    return {32768, 60999}; // the kernel's default
}

// Above the well-known and the commonly registered ports, below the
// ephemeral range.
PortRange serverRange()
{
    constexpr unsigned kFirst = 20000;
    constexpr unsigned kLast = 32767;
    const PortRange ephemeral = ephemeralRange();
    const unsigned last = ephemeral.first > kFirst ? std::min(kLast, ephemeral.first - 1) : 0;
    if (last < kFirst)
        throw std::runtime_error("the ephemeral port range " + std::to_string(ephemeral.first) + "-"
                                 + std::to_string(ephemeral.last) + " leaves no test ports from "
                                 + std::to_string(kFirst));
    return {kFirst, last};
}

// errno of a bind to the wildcard address of the family (0: bound), without
// SO_REUSEADDR, so that a port with a listener, a bound socket or a closed
// connection still waiting (TIME_WAIT) on any address counts as taken.
int bindError(int family, uint16_t port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (family == AF_INET6) {
        const int off = 0; // both families: a port taken for IPv4 fails too
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

bool bindable(uint16_t port)
{
    const int error = bindError(AF_INET6, port);
    if (error == 0 || error == EADDRINUSE)
        return error == 0;
    return bindError(AF_INET, port) == 0; // no IPv6 here
}

// The port's lock file, locked for this process; -1 when another process
// holds it.
int lockPort(uint16_t port)
{
    const std::string path = std::string(kPortLockDir) + "/" + std::to_string(port);
    // Opened without O_CREAT first: a sticky /tmp refuses O_CREAT on another
    // user's file (protected_regular). flock needs no write access.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0 && errno == EEXIST)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        throw std::runtime_error("cannot open the port lock " + path + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void makeLockDir()
{
    // Shared by every user's tests, as /tmp is.
    if (::mkdir(kPortLockDir, 01777) == 0)
        ::chmod(kPortLockDir, 01777); // past the umask
}

// The ports this process holds. Their lock files stay open (and locked)
// until the process ends; a child that execs closes them (O_CLOEXEC), one
// that only forks shares them and takes its own ports past them.
class PortBook {
public:
    uint16_t take()
    {
        std::lock_guard lock(m_mutex);
        const unsigned size = m_range.last - m_range.first + 1;
        for (unsigned tried = 0; tried < size; ++tried) {
            const auto port = static_cast<uint16_t>(m_range.first + m_next++ % size);
            if (m_held.count(port))
                continue;
            const int fd = lockPort(port);
            if (fd < 0)
                continue;
            if (!bindable(port)) { // another program has it
                ::close(fd);
                continue;
            }
            m_held.insert(port);
            return port;
        }
        throw std::runtime_error("no free test port in " + std::to_string(m_range.first) + "-"
                                 + std::to_string(m_range.last));
    }

private:
    PortRange m_range = serverRange();
    // Processes start at different places, so they seldom try the same lock.
    unsigned m_next = static_cast<unsigned>(::getpid()) * 7919u;
    std::mutex m_mutex;
    std::set<uint16_t> m_held;
};

PortBook& portBook()
{
    static PortBook* book = [] {
        makeLockDir();
        return new PortBook; // never destroyed: the locks last as long as the process
    }();
    return *book;
}

// Inodes of the TCP sockets listening on port, any address.
std::set<unsigned long> listenerInodes(uint16_t port)
{
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line); // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                  >> inode))
                continue;
            const auto colon = local.rfind(':');
            constexpr const char* kListen = "0A";
            if (state == kListen && colon != std::string::npos
                && std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

} // namespace

uint16_t freeLoopbackPort()
{
    return portBook().take();
}

bool listening(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return open;
}

bool listensOn(pid_t pid, uint16_t port)
{
    const std::set<unsigned long> inodes = listenerInodes(port);
    if (inodes.empty())
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        const std::string link = fds + "/" + entry->d_name;
        unsigned long inode = 0;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0
            && std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace testsupport
