#pragma once
// The terminal's four SAM slots (0 to 3): presence and answer to reset, raw
// TPDUs, host authentication with a clear key, and closing a slot.
#include <cstdint>
#include <string>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CMifareSAM {
public:
    enum ClockParam : uint32_t { CLOCK_DEFAULT = 0, CLOCK_FAST = 1 };

    explicit CMifareSAM(CProtocolExt& packet);
    virtual ~CMifareSAM();
    CMifareSAM(const CMifareSAM&) = delete;
    CMifareSAM& operator=(const CMifareSAM&) = delete;

    virtual Status getLastError() const;

    // Resets the SAM when its slot is not active; the ATR's historical bytes.
    bool isSAMPresent(uint8_t slot, std::string* atr);
    bool sendBytes(uint8_t slot, const std::string& tpdu, std::string* answer);
    bool hostAuthOnClearKey(uint8_t slot, const std::string& key);
    bool closeSAM(uint8_t slot);
    bool setMasterKeyIndex(uint32_t index);
    bool setClockingParams(ClockParam clock);

private:
    CProtocolExt& m_packet;
    Status m_status = OK;
    uint32_t m_masterKeyIndex = 0;
    ClockParam m_clock = CLOCK_FAST;
};

} // namespace nfc
