#pragma once
// The RC663 through the platform's contactless device.
#include <string>

#include "CRC663Base.h"
#include "hal/CMifare.h"

class CRC663Spi : public CRC663Base {
public:
    bool init() override;
    bool writeReg(uint8_t reg, uint8_t value) override;
    bool readReg(uint8_t reg, uint8_t* value) override;
    bool writeFIFO(const uint8_t* data, uint32_t length) override;
    bool readFIFO(uint8_t* buffer, uint32_t length) override;
    bool emdTransmit() override { return m_device.EMDTransmit(); }

private:
    hal::CMifare m_device;
    std::string m_scratch;
};
