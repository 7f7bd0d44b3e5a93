#pragma once
// The AS3911B front end on its SPI bus; its interrupt line is read through
// the GPIO 12 value file.
#include <cstdint>
#include <string>

#include "CReaderBase.h"
#include "hal/CFile.h"
#include "hal/CSpiDevice.h"

namespace ams {
// Direct commands of the chip.
enum Command : uint8_t {
    SetDefault = 1,
    ClearFifo = 2,
    TransmitWithCrc = 4,
    TransmitWithoutCrc = 5,
    TransmitReqa = 6,
    TransmitWupa = 7,
    AnalogPreset = 12,
    Squelch = 20,
    ClearSquelch = 21,
};
} // namespace ams

class CDevAs3911 : public CReaderBase {
public:
    static constexpr uint32_t MAX_FRAME = 100;      // command byte and data of one SPI frame
    static constexpr uint32_t MAX_COMMANDS = 10;    // direct commands in one frame
    static constexpr uint32_t EXPORT_WAIT_MS = 1000;

    CDevAs3911();

    bool init() override;
    bool writeReg(uint8_t reg, uint8_t value) override;
    bool readReg(uint8_t reg, uint8_t* value) override;
    bool writeFIFO(const uint8_t* data, uint32_t length) override;
    bool readFIFO(uint8_t* buffer, uint32_t length) override;
    // The AS3911B is not reset through this slot.
    bool reset() override { return false; }

    bool writeRegs(uint8_t reg, const uint8_t* values, uint32_t count);
    bool readRegs(uint8_t reg, uint8_t* values, uint32_t count);
    // value = (value & ~clear) | set; fails when the read fails.
    bool updateReg(uint8_t reg, uint8_t clear, uint8_t set);
    bool directCommand(uint8_t code);
    bool directCommands(const uint8_t* codes, uint32_t count);
    bool irqPinHigh();
    void sleepUs(uint32_t us);
    void sleepMs(uint32_t ms);

private:
    bool exportIrqPin();
    bool probe();
    // One SPI frame: m_tx out, m_rx back.
    bool transfer();
    // The leading byte and n more (written from data, or 0xAA when reading).
    bool frame(uint8_t head, const uint8_t* data, uint32_t count);

    hal::CSpiDevice m_spi;
    hal::CFile m_irq;
    std::string m_tx;
    std::string m_rx;
};
