/*
 * Wraps the system's address lookup and socket queries for IPv4 and IPv6 alike, keeping no state
 * between calls. The address getters and the text and port readers meet in sockaddr_storage, which
 * has room for either family.
 */
#include "TCPSocket.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <unistd.h>

namespace TCPSocket {

AddrInfoList resolve(const std::string& host, uint16_t port, bool passive)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive)
        hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    // The lookup takes the port as text. Its failure codes are its own rather than errno values,
    // so gai_strerror words them, not throwError.
    const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (result != 0 || list == nullptr)
        throw std::runtime_error(std::string("Cannot resolve ") + host + ": " + gai_strerror(result));
    return AddrInfoList(list);
}

void throwError(int error)
{
    throw std::runtime_error(std::strerror(error));
}

std::string hostText(const sockaddr_storage& address)
{
    // Sized for the longest IPv6 text with its terminator, so IPv4 fits too; the zero fill makes
    // an unhandled family return "".
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    return text;
}

uint16_t portOf(const sockaddr_storage& address)
{
    // Ports are stored in network byte order: the bytes 1F 90 become 8080.
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

sockaddr_storage peerAddress(int socket)
{
    sockaddr_storage address{};
    // In: the buffer's capacity; out: the length of the address written.
    socklen_t length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return address;
}

sockaddr_storage localAddress(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return address;
}

void closeSocket(int socket)
{
    // Descriptor 0 is valid, so only negative values are skipped.
    if (socket >= 0)
        ::close(socket);
}

} // namespace TCPSocket
