#pragma once
// A TCP client of the printer service that misbehaves on request: it sends
// requests without reading the replies, drips bytes, or just waits. A plain
// socket, independent of the classes under test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace dovreltest {

class TcpPeer {
public:
    // A small receive buffer makes the service's writes stall sooner.
    explicit TcpPeer(uint16_t port, int receiveBuffer = 0) : mPort(port)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    ~TcpPeer() { close(); }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    void close()
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

    // Sends `line` up to `count` times and reads nothing; stops early once
    // the service has taken no byte for `quietMs` or has gone.
    void flood(const std::string& line, int count, int quietMs = 1000)
    {
        for (int i = 0; i < count; ++i) {
            size_t sent = 0;
            while (sent < line.size()) {
                pollfd p{mFd, POLLOUT, 0};
                if (::poll(&p, 1, quietMs) <= 0 || (p.revents & (POLLERR | POLLHUP)))
                    return;
                const ssize_t n = ::send(mFd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                if (n > 0)
                    sent += size_t(n);
            }
        }
    }

    // The bytes one at a time, `pauseMs` apart, while the connection lasts.
    void drip(const std::string& bytes, int pauseMs)
    {
        for (const char c : bytes) {
            if (::send(mFd, &c, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }

    // The bytes the service has queued for this client and not yet sent
    // (from /proc/net/tcp); -1 once its end of the connection is no longer
    // established.
    long serviceBacklog() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&local), &length);
        char service[8], client[8];
        std::snprintf(service, sizeof service, "%04X", unsigned(mPort));
        std::snprintf(client, sizeof client, "%04X", unsigned(ntohs(local.sin_port)));
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, from, to, state, queues;
            fields >> slot >> from >> to >> state >> queues;
            if (from.substr(from.find(':') + 1) != service || to.substr(to.find(':') + 1) != client)
                continue;
            return state == "01" ? std::stol(queues.substr(0, queues.find(':')), nullptr, 16) : -1;
        }
        return -1;
    }

    // No more bytes from this side (a drip ends); the service sees the end.
    void endSending() const { ::shutdown(mFd, SHUT_WR); }

    void send(const std::string& text) const { ::send(mFd, text.data(), text.size(), MSG_NOSIGNAL); }

    // What arrives until the line is quiet for `quietMs`; the first byte may
    // take up to `firstMs`.
    std::string receive(int firstMs = 10000, int quietMs = 300) const
    {
        std::string text;
        char buffer[4096];
        for (int wait = firstMs;; wait = quietMs) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0)
                return text;
            const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return text;
            text.append(buffer, size_t(n));
        }
    }

    // True when the service ends the connection within `ms`; what it sends
    // on the way is dropped.
    bool endsWithin(int ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
        return false;
    }

private:
    uint16_t mPort;
    int mFd = -1;
};

} // namespace dovreltest
