#pragma once
// Operation packets to an operation server that the transport owns and runs
// on the caller's thread: a client's send returns once the server's answer
// lies in the exchange buffer. Not synchronised; one thread at a time.
#include <memory>
#include <string>

#include "CTransport.h"

namespace nfc {

class CServer;

class NOLVEX_EXPORT CTransportLocal : public CTransport {
public:
    CTransportLocal();
    ~CTransportLocal() override;

    bool send(const uint8_t* data, uint32_t length) override;
    // Never waits: 0 when no bytes are waiting.
    uint32_t recv(uint8_t* buffer, uint32_t maximum) override;
    bool setRecvTimeout(uint32_t ms) override;
    // A new server for the front end on this serial device; its hardware is
    // started before its first request.
    bool setMifareDevice(const std::string& path) override;

private:
    struct Exchange;
    std::unique_ptr<Exchange> m_exchange;
};

} // namespace nfc
