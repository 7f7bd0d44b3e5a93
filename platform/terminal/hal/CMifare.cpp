/*
 * Forwards calls to the installed chip backend, converting between byte vectors and strings, and
 * gives a failure value until open has succeeded.
 */
#include "hal/CMifare.h"

#include "PlatformHooks.h"

namespace hal {
namespace {

// Looked up anew on each call, so once the hook is gone calls fail even on an opened device.
platform::MifareBackend* chip() { return platform::hooks().mifare; }

} // namespace

bool CMifare::open()
{
    m_opened = chip() && chip()->open();
    return m_opened;
}

uint8_t CMifare::readReg(uint8_t reg)
{
    // The 0 returned without a chip looks the same as a register holding 0.
    return m_opened && chip() ? chip()->readReg(reg) : 0;
}

bool CMifare::writeReg(uint8_t reg, uint8_t value)
{
    return m_opened && chip() && chip()->writeReg(reg, value);
}

std::string CMifare::readFIFO(size_t count)
{
    if (!m_opened || !chip())
        return {};
    const auto bytes = chip()->readFIFO(count);
    return std::string(bytes.begin(), bytes.end());
}

size_t CMifare::writeFIFO(const std::string& bytes)
{
    if (!m_opened || !chip())
        return 0;
    return chip()->writeFIFO(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool CMifare::EMDTransmit()
{
    return m_opened && chip() && chip()->emdTransmit();
}

} // namespace hal
