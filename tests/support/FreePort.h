#pragma once
#include <cstdint>
#include <sys/types.h>

namespace testsupport {

// A TCP port for a server of the test on 127.0.0.1, free when asked and
// kept for this process until it ends. It lies below the kernel's ephemeral
// range, so no outgoing connection of any process takes it as its local port,
// and a lock file per port (kPortLockDir) keeps every other test process,
// of any build or user, from getting it too. Each call gives another port.
uint16_t freeLoopbackPort();
// Where the ports' locks are: one file per port, locked (flock) while a
// process holds the port. Scripts take their ports the same way.
inline constexpr const char* kPortLockDir = "/tmp/ulvo-test-ports";
// Whether anything takes connections on 127.0.0.1:port now.
bool listening(uint16_t port);
// Whether process pid holds a TCP socket listening on port: its own server
// answers there, not another process that took the port.
bool listensOn(pid_t pid, uint16_t port);

} // namespace testsupport
