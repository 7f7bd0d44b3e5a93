/*
 * Turns a failed broker connection into a sentence that names its cause. The URL is cut down to
 * host and port, the name is resolved, and one plain TCP connection is attempted without sending
 * anything; the resulting errno picks the wording.
 */
#include "BrokerReach.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace BrokerReach {

namespace {

struct Target {
    std::string host;
    std::string port = "1883";
};

// "[scheme://][user[:password]@]host[:port]" (an IPv6 host in brackets).
Target targetOf(const std::string& url)
{
    const size_t mark = url.find("://");
    std::string rest = url.substr(mark == std::string::npos ? 0 : mark + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the credentials, so one inside a password does no harm:
    // "user:p@ss@host:1884" leaves "host:1884".
    if (const size_t at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    Target target;
    size_t colon = std::string::npos;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        target.host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        // Searching from the closing bracket skips the colons of the address itself: "[::1]:1884"
        // has the bracket at 4, giving host "::1" and port "1884". Without a closing bracket the
        // default port stays.
        colon = close == std::string::npos ? close : rest.find(':', close);
    } else {
        colon = rest.find(':');
        target.host = rest.substr(0, colon);
    }
    if (colon != std::string::npos)
        target.port = rest.substr(colon + 1);
    return target;
}

// The errno of a connection to the address within the limit: 0 connected,
// ETIMEDOUT past the limit.
int tryConnect(const addrinfo& address, int limitMs)
{
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0)
        return errno;
    int error = 0;
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            // The socket turns writable when the attempt ends, well or badly, so SO_ERROR has to
            // tell which; it overwrites EINPROGRESS, with 0 on success.
            const int ready = poll(&wait, 1, limitMs);
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    close(fd);
    return error;
}

} // namespace

std::string failureCause(const std::string& url, std::chrono::milliseconds limit)
{
    const Target target = targetOf(url);
    // Host and port only: a password in the URL is never shown.
    const std::string shown = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                              ":" + target.port;
    // The zeroed family admits IPv4 and IPv6 alike.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int failed = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list); failed != 0)
        return "cannot resolve the broker's address " + shown + " (" + gai_strerror(failed) + ")";
    const int error = tryConnect(*list, static_cast<int>(limit.count()));
    freeaddrinfo(list);
    switch (error) {
    case 0:
        // The TCP connection succeeded, so the silence was in the protocol above it.
        return "no MQTT answer from " + shown + " in time";
    case ECONNREFUSED:
        return "connection refused by " + shown;
    case ETIMEDOUT:
        return "timed out connecting to " + shown;
    case EHOSTUNREACH:
    case ENETUNREACH:
        return shown + " unreachable (" + std::strerror(error) + ")";
    default:
        return "cannot connect to " + shown + " (" + std::strerror(error) + ")";
    }
}

} // namespace BrokerReach
