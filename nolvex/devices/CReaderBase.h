#pragma once
// The contactless front-end chip as the hardware layer programs it, register
// by register. Each chip driver derives from it.
#include <cstdint>

class CReaderBase {
public:
    // Codes of the last init.
    enum InitStatus : uint32_t { INIT_FAILED = 0, INIT_DETECTED = 1, INIT_NO_DEVICE = 2 };

    virtual ~CReaderBase();
    // Opens the underlying device (once) and probes the chip.
    virtual bool init() = 0;
    virtual bool writeReg(uint8_t reg, uint8_t value) = 0;
    virtual bool readReg(uint8_t reg, uint8_t* value) = 0;
    virtual bool writeFIFO(const uint8_t* data, uint32_t length) = 0;
    virtual bool readFIFO(uint8_t* buffer, uint32_t length) = 0;
    // Resets the chip and probes it again.
    virtual bool reset() = 0;

    uint32_t status() const { return m_status; }

protected:
    CReaderBase() = default;

    // End a probe: log the text (information or error level), keep the code.
    bool reportSuccess(const char* text, uint32_t code);
    bool reportFailure(const char* text, uint32_t code);

    // Opens the device with open() while the opened flag is 0; true when the
    // device is open afterwards.
    template <typename Open>
    bool openOnce(Open open)
    {
        if (m_opened == 0 && open())
            m_opened = 1;
        return m_opened != 0;
    }

    uint32_t m_status = INIT_FAILED;
    uint32_t m_opened = 0;
};
