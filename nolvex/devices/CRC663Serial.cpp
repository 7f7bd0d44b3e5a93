#include "CRC663Serial.h"

#include <cstring>

#include "Log.h"
#include "Rc663Registers.h"

namespace {

constexpr int SPEED_115200 = 1;
constexpr int SPEED_921600 = 3;
constexpr uint8_t REG_SERIAL_SPEED = 0x3B;
constexpr uint8_t SERIAL_SPEED_921600 = 0x1C;
constexpr uint8_t RTS_CHIP = 0;

} // namespace

CDeferredSerial::CDeferredSerial(CDevSerial* line) : m_line(line)
{
    m_tx.reserve(1024);
    m_rx.reserve(1024);
}

CDeferredSerial::~CDeferredSerial() { flush(); }

void CDeferredSerial::drop()
{
    m_tx.clear();
    m_writes = 0;
    m_reads = 0;
}

bool CDeferredSerial::queueWrite(uint8_t reg, uint8_t value, bool deferred)
{
    m_tx.push_back(char(reg & 0x7F));
    m_tx.push_back(char(value));
    ++m_writes;
    return deferred || flush();
}

bool CDeferredSerial::queueRead(uint8_t reg, uint8_t* value)
{
    m_tx.push_back(char(reg | 0x80));
    ++m_reads;
    if (!flush(value)) {
        nfc::logError("Read reg error!");
        return false;
    }
    return true;
}

bool CDeferredSerial::readFifo(uint8_t* buffer, uint32_t length)
{
    m_tx.append(length, char(m_fifoRegister | 0x80));
    m_reads += length;
    if (!flush(buffer)) {
        nfc::logError("Read FIFO error");
        return false;
    }
    return true;
}

bool CDeferredSerial::flush(uint8_t* buffer)
{
    if (m_tx.empty())
        return true;
    const uint32_t expected = m_writes + m_reads;
    if (m_rx.size() < expected)
        m_rx.resize(expected);
    bool ok = m_line && m_line->exchange(reinterpret_cast<const uint8_t*>(m_tx.data()), uint32_t(m_tx.size()),
                                         RTS_CHIP, reinterpret_cast<uint8_t*>(m_rx.data()), expected);
    if (ok) {
        for (uint32_t i = 0; i < m_writes; ++i)
            if (m_rx[i] != m_tx[2 * i]) {
                nfc::logError("Write echo is wrong!");
                ok = false;
                break;
            }
    }
    if (ok && buffer && m_reads)
        std::memcpy(buffer, m_rx.data() + m_writes, m_reads);
    drop();
    return ok;
}

bool CRC663Serial::readVersionAt(int speedIndex)
{
    m_line->setSpeed(speedIndex);
    uint8_t version = 0;
    return m_writer.queueRead(REG_VERSION, &version) && versionAccepted(version);
}

bool CRC663Serial::init()
{
    if (!openOnce([this] { return m_line && m_line->open(); }))
        return reportFailure("RC663: Can't open underlying device", INIT_NO_DEVICE);
    m_cache.clear();
    m_writer.drop();
    if (!readVersionAt(SPEED_115200) && !readVersionAt(SPEED_921600))
        return reportFailure("RC663: No answer or chip version mismatch", INIT_FAILED);
    if (!m_writer.queueWrite(REG_SERIAL_SPEED, SERIAL_SPEED_921600, false))
        return reportFailure("RC663: Can't change speed", INIT_FAILED);
    return reportSuccess("RC663 is detected", INIT_DETECTED);
}

bool CRC663Serial::writeReg(uint8_t reg, uint8_t value)
{
    if (m_cache.holds(reg, value))
        return true;
    m_line->setSpeed(SPEED_921600);
    const bool cacheable = CRegCache::isCacheable(reg);
    m_cache.set(reg, value);
    return m_writer.queueWrite(reg, value, cacheable);
}

bool CRC663Serial::readReg(uint8_t reg, uint8_t* value)
{
    if (m_cache.get(reg, value))
        return true;
    m_line->setSpeed(SPEED_921600);
    return m_writer.queueRead(reg, value);
}

bool CRC663Serial::writeFIFO(const uint8_t* data, uint32_t length)
{
    m_line->setSpeed(SPEED_921600);
    for (uint32_t i = 0; i < length; ++i)
        m_writer.queueWrite(0x05, data[i], true);
    return true;
}

bool CRC663Serial::readFIFO(uint8_t* buffer, uint32_t length)
{
    m_line->setSpeed(SPEED_921600);
    return m_writer.readFifo(buffer, length);
}
