#pragma once
// The control socket of the simulator programs: a Unix stream socket taking
// one command a line, each answered by the program's handler.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

namespace sim {

// Listens on path (an old socket there is replaced); -1 on failure.
inline int listenOn(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path.c_str());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Answers one client's command lines until it closes or stop is set.
inline void serveClient(int client, const volatile std::sig_atomic_t& stop,
                        const std::function<std::string(const std::string&)>& answer)
{
    std::string buffer;
    char chunk[256];
    for (ssize_t n; !stop && (n = read(client, chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, size_t(n));
        for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            const std::string reply = answer(buffer.substr(0, end));
            buffer.erase(0, end + 1);
            if (write(client, reply.data(), reply.size()) < 0)
                return;
        }
    }
}

// Serves the clients of listener (or just waits when it is -1) until stop is
// set, then closes it and removes path.
inline void serveControl(int listener, const std::string& path, const volatile std::sig_atomic_t& stop,
                         const std::function<std::string(const std::string&)>& answer)
{
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (listener < 0) {
            usleep(100 * 1000);
        } else if (poll(&p, 1, 100) > 0) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serveClient(client, stop, answer);
                close(client);
            }
        }
    }
    if (listener >= 0) {
        close(listener);
        unlink(path.c_str());
    }
}

} // namespace sim
