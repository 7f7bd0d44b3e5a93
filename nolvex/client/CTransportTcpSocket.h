#pragma once
// Operation packets over TCP to a server program at a host and port.
#include <memory>
#include <string>
#include <sys/types.h>

#include "CTransport.h"

namespace nfc {

class NOLVEX_EXPORT CTransportTcpSocket : public CTransport {
public:
    CTransportTcpSocket(const std::string& host, uint16_t port);
    ~CTransportTcpSocket() override;

    bool send(const uint8_t* data, uint32_t length) override;
    uint32_t recv(uint8_t* buffer, uint32_t maximum) override;
    bool setRecvTimeout(uint32_t ms) override;
    bool setSpeed(ESpeed) override { return false; }

    // Launches the server program for the port on this host unless it
    // answers on 127.0.0.1 already (then 1); the child's pid or -1.
    static pid_t startServer(uint16_t port);
    static bool waitForServerStarted(uint16_t port, uint32_t ms);

private:
    struct Channel;
    std::unique_ptr<Channel> m_channel;
};

} // namespace nfc
