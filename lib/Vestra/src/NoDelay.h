#pragma once
// TCP_NODELAY on a process's connections to a broker. With Nagle's algorithm
// (the default) a small packet waits while an earlier one is unacknowledged,
// and the peer delays its acknowledgement by some 40 ms: every QoS 2
// exchange, whose packets answer one another, would wait that long. Paho
// opens its sockets itself and sets no option on them, so the connections
// are found by their peer port among the process's descriptors.
#include <string>

namespace NoDelay {

// The port of a broker URL ("[scheme://]host:port"), 0 when it names none.
int urlPort(const std::string& url);

// The peer port of a TCP socket, 0 when it has none.
int peerPort(int fd);

// Sets TCP_NODELAY on every TCP connection of the process to that port.
void sendWithoutDelayTo(int port);

} // namespace NoDelay
