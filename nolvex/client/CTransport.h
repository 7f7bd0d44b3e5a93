#pragma once
// The channel that carries operation packets between a client and an
// operation server.
#include <cstdint>
#include <string>

#include "Export.h"
#include "Status.h"

namespace nfc {

class NOLVEX_EXPORT CTransport {
public:
    enum ESpeed { SPEED_230400 = 0, SPEED_115200 = 1 };

    virtual ~CTransport();

    virtual bool isOpened() { return m_opened; }
    virtual bool send(const uint8_t* data, uint32_t length) = 0;
    // Bytes read into buffer within the receive time-out; 0 for none or a failure.
    virtual uint32_t recv(uint8_t* buffer, uint32_t maximum) = 0;
    virtual bool setRecvTimeout(uint32_t ms) = 0;
    virtual bool setSpeed(ESpeed speed);
    virtual bool setMifareDevice(const std::string& path);

    Status getLastError() const { return m_lastError; }

protected:
    CTransport() = default;

    Status m_lastError = OK;
    bool m_opened = false;
};

} // namespace nfc
