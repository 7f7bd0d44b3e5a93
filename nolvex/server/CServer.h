#pragma once
// The operation server: owns the contactless hardware and the reader-library
// facade, reads one request packet from its transport, runs the handler of
// its operation code and sends the answer back. Single-threaded: it runs on
// the thread that calls serve.
#include <memory>
#include <string>

#include "CProtocolExt.h"
#include "CTransport.h"

namespace nfc {

struct OperationState;

class CServer {
public:
    // Nothing touches the hardware until the first request.
    CServer(CTransport& transport, const std::string& devicePath);
    virtual ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // Serves one request whose bytes wait in the transport.
    void serve();
    // Runs the handler of the request the main packet object holds.
    Status dispatch();

private:
    bool startHardware();

    CTransport& m_transport;
    CProtocolExt m_packet;
    CProtocol m_peek;
    std::unique_ptr<OperationState> m_state;
};

} // namespace nfc
