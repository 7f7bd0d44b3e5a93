#include "CRC663Spi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Log.h"
#include "Rc663Registers.h"

namespace {

// The device takes a FIFO read length as one byte.
constexpr uint32_t FIFO_READ_CHUNK = 255;

} // namespace

bool CRC663Spi::init()
{
    const bool opened = openOnce([this] {
        const bool ok = m_device.open();
        if (!ok)
            nfc::logError("Cannot open CMifare device!\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ok;
    });
    if (!opened)
        return reportFailure("RC663: Can't open underlying device", INIT_NO_DEVICE);
    m_cache.clear();
    if (!versionAccepted(m_device.readReg(REG_VERSION)))
        return reportFailure("RC663: No answer or chip version mismatch", INIT_FAILED);
    return reportSuccess("RC663 is detected", INIT_DETECTED);
}

bool CRC663Spi::writeReg(uint8_t reg, uint8_t value)
{
    if (m_cache.holds(reg, value))
        return true;
    m_cache.set(reg, value);
    return m_device.writeReg(reg, value);
}

bool CRC663Spi::readReg(uint8_t reg, uint8_t* value)
{
    if (!m_cache.get(reg, value))
        *value = m_device.readReg(reg);
    return true;
}

bool CRC663Spi::writeFIFO(const uint8_t* data, uint32_t length)
{
    m_scratch.assign(reinterpret_cast<const char*>(data), length);
    return m_device.writeFIFO(m_scratch) == length;
}

bool CRC663Spi::readFIFO(uint8_t* buffer, uint32_t length)
{
    // In chunks, so that a read of the 512-byte FIFO does not wrap.
    uint32_t done = 0;
    while (done < length) {
        const uint32_t chunk = std::min(length - done, FIFO_READ_CHUNK);
        const std::string bytes = m_device.readFIFO(chunk);
        const uint32_t n = std::min<uint32_t>(chunk, uint32_t(bytes.size()));
        std::memcpy(buffer + done, bytes.data(), n);
        done += n;
        if (n < chunk)
            break;
    }
    return true;
}
