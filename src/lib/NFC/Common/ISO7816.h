#pragma once
// Channel to the card in one contact slot of the reader.
#include "Common/NFCDriver.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class ISO7816 {
public:
    ISO7816(std::shared_ptr<Driver> driver, int slot);

    int slot() const { return m_slot; }
    // Driver::SlotState of the slot.
    int state();
    bool powerOn(std::vector<uint8_t>* atr);
    bool powerOff();
    bool setCommSettings(const Driver::CommSettings& settings);
    // Raw bytes (PPS exchange); not logged.
    bool transceive(const std::vector<uint8_t>& send, std::vector<uint8_t>& received);
    // One APDU; command and response may be null. Logged both ways.
    bool exchangeAPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* command,
                      std::vector<uint8_t>* response, int& sw);
    // One T=0 command; data and response may be null. Logged both ways.
    bool exchangeTPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* command,
                      std::vector<uint8_t>* response, int& sw);
    std::shared_ptr<Driver> driver() const { return m_driver; }

private:
    std::shared_ptr<Driver> m_driver;
    int m_slot;
};

} // namespace NFC
