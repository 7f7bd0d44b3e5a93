#pragma once
// Operation packets over a serial line of the terminal.
#include "CTransport.h"
#include "hal/CSerial.h"

namespace nfc {

class NOLVEX_EXPORT CTransportSerial : public CTransport {
public:
    explicit CTransportSerial(hal::CSerial::SerialPorts port);

    bool send(const uint8_t* data, uint32_t length) override;
    uint32_t recv(uint8_t* buffer, uint32_t maximum) override;
    bool setRecvTimeout(uint32_t ms) override;
    bool setSpeed(ESpeed speed) override;

private:
    hal::CSerial m_serial;
};

} // namespace nfc
