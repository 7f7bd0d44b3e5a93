#pragma once
// Operation packets over the local socket "/tmp/.nfc" of a server program.
#include <memory>
#include <sys/types.h>

#include "CTransport.h"

namespace nfc {

class NOLVEX_EXPORT CTransportSocket : public CTransport {
public:
    CTransportSocket();
    ~CTransportSocket() override;

    bool send(const uint8_t* data, uint32_t length) override;
    uint32_t recv(uint8_t* buffer, uint32_t maximum) override;
    bool setRecvTimeout(uint32_t ms) override;
    bool setSpeed(ESpeed) override { return false; }

    // Launches the server program unless it answers already (then 1 and the
    // line "startServer: Orsine is already ran."); the child's pid or -1.
    static pid_t startServer();
    static bool waitForServerStarted(uint32_t ms);

private:
    struct Channel;
    std::unique_ptr<Channel> m_channel;
};

} // namespace nfc
