#pragma once
// A TCP stream socket to a host (numeric address or name) and port.
#include <cstdint>
#include <string>

#include "tfc/CSocket.h"

namespace tfc {

class CTcpSocket : public CSocket {
public:
    CTcpSocket() = default;
    bool connectToHost(const std::string& host, uint16_t port);
};

} // namespace tfc
