#pragma once
// Raw ISO 14443-3 frames to the card in the field, with chosen CRC, parity,
// bit count and time-out, and the wake-up and activation commands of type A
// and type B cards.
#include <cstdint>
#include <string>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CISOLayer3 {
public:
    // A frame and its number of valid bits (an incomplete last byte counts
    // its valid bits only).
    struct ExchangeData {
        std::string data;
        uint32_t bits = 0;
    };
    struct ExchangeParams {
        uint8_t txCrc = 0;
        uint8_t rxCrc = 0;
        uint8_t parity = 1;
        uint32_t timeoutMs = 0; // only the low 16 bits reach the front end
    };

    explicit CISOLayer3(CProtocolExt& packet);
    virtual ~CISOLayer3();
    CISOLayer3(const CISOLayer3&) = delete;
    CISOLayer3& operator=(const CISOLayer3&) = delete;

    virtual bool wupa() const;
    virtual bool wupb() const;
    virtual bool rats() const;
    virtual bool attrib() const;
    virtual Status getLastError() const;
    virtual bool transparentExchange(const ExchangeData& frame, ExchangeParams params, ExchangeData* answer) const;

private:
    CProtocolExt& m_packet;
    mutable Status m_status = OK;
};

} // namespace nfc
