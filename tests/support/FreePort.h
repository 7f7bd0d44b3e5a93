#pragma once
#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free when asked (bound and released).
uint16_t freeLoopbackPort();
// Whether anything takes connections on 127.0.0.1:port now.
bool listening(uint16_t port);

} // namespace testsupport
