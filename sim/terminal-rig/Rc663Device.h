#pragma once
// The RC663 register model as the platform's contactless device. The device
// takes a FIFO read length as one byte, as the terminal's driver does.
#include <vector>

#include "PlatformHooks.h"
#include "rc663/Rc663.h"

namespace sim {

class Rc663Device : public platform::MifareBackend {
public:
    explicit Rc663Device(Rc663& chip) : m_chip(chip) {}
    bool open() override { return true; }
    uint8_t readReg(uint8_t reg) override { return m_chip.readReg(reg); }
    bool writeReg(uint8_t reg, uint8_t value) override
    {
        m_chip.writeReg(reg, value);
        return true;
    }
    std::vector<uint8_t> readFIFO(size_t count) override
    {
        std::vector<uint8_t> bytes(static_cast<uint8_t>(count));
        for (auto& b : bytes)
            b = m_chip.readReg(Rc663::REG_FIFO_DATA);
        return bytes;
    }
    size_t writeFIFO(const std::vector<uint8_t>& bytes) override
    {
        for (uint8_t b : bytes)
            m_chip.writeReg(Rc663::REG_FIFO_DATA, b);
        return bytes.size();
    }
    bool emdTransmit() override { return m_chip.emdTransmit(); }

private:
    Rc663& m_chip;
};

} // namespace sim
