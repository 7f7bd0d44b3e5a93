#include "NoDelay.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace NoDelay {

namespace {

// Whether a descriptor of this process is a socket, told by its link in
// /proc: a look-up of a path, not a call on the descriptor, which another
// thread may be closing meanwhile. A descriptor reused in between is taken
// only when it too is a socket to the broker's port, which wants the option
// as well.
bool isSocket(const char* name)
{
    static constexpr std::string_view prefix = "socket:[";
    const std::string path = std::string("/proc/self/fd/") + name;
    char target[64];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 && std::string_view(target, size_t(length)).substr(0, prefix.size()) == prefix;
}

} // namespace

int peerPort(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return 0;
}

int urlPort(const std::string& url)
{
    const size_t colon = url.rfind(':');
    if (colon == std::string::npos || colon + 1 >= url.size())
        return 0;
    const std::string digits = url.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::atoi(digits.c_str());
}

void sendWithoutDelayTo(int port)
{
    if (port <= 0)
        return;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return;
    const int own = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own || !isSocket(entry->d_name) || peerPort(fd) != port)
            continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    closedir(fds);
}

} // namespace NoDelay
