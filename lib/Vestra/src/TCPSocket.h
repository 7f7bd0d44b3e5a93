#pragma once
// Socket helpers shared by TCPClient and TCPServer.
#include <memory>
#include <string>
#include <netdb.h>
#include <sys/socket.h>

namespace TCPSocket {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves host and port for a stream socket of any family; throws
// std::runtime_error when the name cannot be resolved. `passive` asks for
// an address to listen on.
AddrInfoList resolve(const std::string& host, uint16_t port, bool passive);

// Throws std::runtime_error with the text of `error` (an errno value).
[[noreturn]] void throwError(int error);

// The numeric host text of an IPv4 or IPv6 socket address; empty otherwise.
std::string hostText(const sockaddr_storage& address);
uint16_t portOf(const sockaddr_storage& address);

// The socket's peer / local address; an empty one (no family) on failure,
// which hostText and portOf turn into "" and 0.
sockaddr_storage peerAddress(int socket);
sockaddr_storage localAddress(int socket);

// close(2) that tolerates -1.
void closeSocket(int socket);

} // namespace TCPSocket
