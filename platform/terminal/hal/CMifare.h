#pragma once
// The terminal's RC663 contactless chip as a platform device. Here the chip
// is a backend; without one the device cannot be opened.
#include <cstdint>
#include <string>

namespace hal {

class CMifare {
public:
    bool open();
    uint8_t readReg(uint8_t reg);
    bool writeReg(uint8_t reg, uint8_t value);
    std::string readFIFO(size_t count);
    size_t writeFIFO(const std::string& bytes);
    // Transmits the FIFO with EMD suppression; true once reception ended.
    bool EMDTransmit();

private:
    bool m_opened = false;
};

} // namespace hal
