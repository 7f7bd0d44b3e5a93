#pragma once
// Base of every secure access module object: the SAM's slot channel, its
// answer to reset and the logical channel in use.
#include "Common/ISO7816.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class SAM {
public:
    enum Type : int {
        Unknown = 0,  // a SAM this layer does not know
        Mifare = 1,   // MIFARE SAM
    };

    // ISO 7816 transmission protocol number T.
    enum Protocol : int {
        T0 = 0,
        T1 = 1,
    };

    SAM(std::shared_ptr<ISO7816> iso7816, const std::vector<uint8_t>& atr, Type type);
    virtual ~SAM() = default;

    static std::shared_ptr<SAM> make(std::shared_ptr<ISO7816> iso7816, const std::vector<uint8_t>& atr,
                                     Type type);

    virtual int slot() const;
    virtual Type type() const;
    virtual std::vector<uint8_t> atr() const;
    virtual bool check();
    // The plain SAM needs no protocol and parameter selection.
    virtual bool setDefaultPPS();
    // ISO 7816-3 PPS request for `protocol`, with PPS1 when `pps1` is given;
    // succeeds when the card echoes the request.
    virtual bool setPPS(Protocol protocol, const uint8_t* pps1);

    uint8_t logicalChannel() const { return m_logicalChannel; }
    void setLogicalChannel(uint8_t channel) { m_logicalChannel = channel & 3; }
    std::shared_ptr<ISO7816> iso7816() const { return m_iso7816; }

protected:
    std::shared_ptr<ISO7816> m_iso7816;
    Type m_type;
    std::vector<uint8_t> m_atr;
    uint8_t m_logicalChannel = 0;
};

} // namespace NFC
