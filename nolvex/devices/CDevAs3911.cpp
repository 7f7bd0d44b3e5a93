#include "CDevAs3911.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "As3911Registers.h"
#include "CDeadline.h"
#include "Log.h"

namespace {

const char* const SPI_PATH = "/dev/spidev3.0";
const char* const IRQ_VALUE_PATH = "/sys/class/gpio/gpio12/value";
const char* const GPIO_EXPORT_PATH = "/sys/class/gpio/export";
constexpr int SPI_MODE = 1;
constexpr uint32_t SPI_SPEED_HZ = 10000000;

constexpr uint8_t READ_BIT = 0x40;
constexpr uint8_t FIFO_LOAD = 0x80;
constexpr uint8_t FIFO_READ = 0xBF;
constexpr uint8_t COMMAND_BITS = 0xC0;

constexpr uint8_t REG_IO_CONF2 = 0x01;
constexpr uint8_t REG_IO_CONF1 = 0x00;
constexpr uint8_t REG_RX_CONF2 = 0x0B;
constexpr uint8_t REG_RX_CONF3 = 0x0C;
constexpr uint8_t REG_ANT_CAL_TARGET = 0x22;
constexpr uint8_t REG_ANT_CAL_DISPLAY = 0x23;
constexpr uint8_t REG_IDENTITY = 0x3F;
constexpr uint8_t CMD_CALIBRATE_ANTENNA = 0x18;

const char* versionText(uint8_t identity)
{
    switch (identity) {
    case 9: return "AS3911B version 2.0";
    case 10: return "AS3911B version 3.1";
    case 11: return "AS3911B version 3.3";
    case 12: return "AS3911B version 4.0";
    default: return nullptr;
    }
}

// A file of the GPIO interface opened in a mode; false when it cannot be.
bool opens(const char* path, int mode)
{
    hal::CFile file(path);
    return file.setMode(mode) && file.open();
}

} // namespace

CDevAs3911::CDevAs3911() : m_spi(SPI_PATH), m_irq(IRQ_VALUE_PATH) {}

bool CDevAs3911::exportIrqPin()
{
    if (opens(IRQ_VALUE_PATH, hal::CFile::MODE_READ))
        return true;
    hal::CFile exporter(GPIO_EXPORT_PATH);
    if (!exporter.setMode(hal::CFile::MODE_WRITE) || !exporter.open() || !exporter.write("12"))
        return false;
    exporter.close();
    // The kernel creates the value file a moment later; do not wait forever.
    CDeadline deadline;
    deadline.startMs(EXPORT_WAIT_MS);
    while (!opens(IRQ_VALUE_PATH, hal::CFile::MODE_READWRITE)) {
        if (deadline.expired())
            return false;
        sleepMs(1);
    }
    return true;
}

bool CDevAs3911::init()
{
    if (!exportIrqPin())
        return reportFailure("AS3911B: Can't export IRQ pin", INIT_NO_DEVICE);
    if (!openOnce([this] { return m_spi.open(); }))
        return reportFailure("AS3911B: Can't open underlying device", INIT_NO_DEVICE);
    if (!m_irq.isOpened() && !(m_irq.setMode(hal::CFile::MODE_READ) && m_irq.open()))
        return reportFailure("AS3911B: Can't open IRQ value file", INIT_NO_DEVICE);
    if (!m_spi.setMode(SPI_MODE)) {
        nfc::logError("SPI setMode error: %s", std::strerror(errno));
        return reportFailure("AS3911B: config error", INIT_FAILED);
    }
    if (!m_spi.setSpeed(SPI_SPEED_HZ)) {
        nfc::logError("SPI setSpeed error: %s", std::strerror(errno));
        return reportFailure("AS3911B: config error", INIT_FAILED);
    }
    return probe();
}

bool CDevAs3911::probe()
{
    uint8_t identity = 0;
    if (!readReg(REG_IDENTITY, &identity))
        return reportFailure("AS3911B: No answer", INIT_FAILED);
    const char* version = versionText(identity);
    if (!version)
        return reportFailure("AS3911B: chip version mismatch", INIT_FAILED);
    nfc::logInfo("%s", version);

    directCommand(ams::SetDefault);
    updateReg(REG_IO_CONF2, 0, 0x81);
    uint8_t value = 0;
    if (!readReg(REG_RX_CONF2, &value) || value != 0x1A)
        return reportFailure("AS3911B: RxConf2 register value mismatch", INIT_FAILED);
    if (!readReg(REG_RX_CONF3, &value) || value != 0xD8)
        return reportFailure("AS3911B: RxConf3 register value mismatch", INIT_FAILED);
    writeReg(REG_OP_CONTROL, 0xC0);
    writeReg(REG_IO_CONF1, 0x0F);
    sleepMs(5);

    nfc::logInfo("Calibrate antenna...");
    sleepMs(100);
    writeReg(REG_ANT_CAL_TARGET, 0x80);
    directCommand(CMD_CALIBRATE_ANTENNA);
    sleepMs(100);
    readReg(REG_ANT_CAL_DISPLAY, &value);
    nfc::logInfo("Calibrate antenna...done");
    return reportSuccess("AS3911B is detected", INIT_DETECTED);
}

bool CDevAs3911::transfer()
{
    if (m_spi.transfer(m_tx, &m_rx))
        return true;
    nfc::logError("SPI transfer failed: %s", std::strerror(errno));
    return false;
}

bool CDevAs3911::frame(uint8_t head, const uint8_t* data, uint32_t count)
{
    m_tx.assign(1, char(head));
    if (data)
        m_tx.append(reinterpret_cast<const char*>(data), count);
    else
        m_tx.append(count, char(0xAA));
    return transfer();
}

bool CDevAs3911::writeReg(uint8_t reg, uint8_t value) { return frame(reg & 0x3F, &value, 1); }

bool CDevAs3911::readReg(uint8_t reg, uint8_t* value)
{
    if (!frame((reg & 0x3F) | READ_BIT, nullptr, 1))
        return false;
    *value = uint8_t(m_rx[1]);
    return true;
}

bool CDevAs3911::writeRegs(uint8_t reg, const uint8_t* values, uint32_t count)
{
    if (count + 1 > MAX_FRAME) {
        nfc::logError("Requested too long continuous write, req = %u, max = %u", count + 1, MAX_FRAME);
        return false;
    }
    return frame(reg & 0x3F, values, count);
}

bool CDevAs3911::readRegs(uint8_t reg, uint8_t* values, uint32_t count)
{
    if (count + 1 > MAX_FRAME) {
        nfc::logError("Requested too long continuous read, req = %u, max = %u", count + 1, MAX_FRAME);
        return false;
    }
    if (!frame((reg & 0x3F) | READ_BIT, nullptr, count))
        return false;
    std::memcpy(values, m_rx.data() + 1, count);
    return true;
}

bool CDevAs3911::writeFIFO(const uint8_t* data, uint32_t length)
{
    if (length + 1 > MAX_FRAME) {
        nfc::logError("Requested too long FIFO write, req = %u, max = %u", length + 1, MAX_FRAME);
        return false;
    }
    return frame(FIFO_LOAD, data, length);
}

bool CDevAs3911::readFIFO(uint8_t* buffer, uint32_t length)
{
    if (length + 1 > MAX_FRAME) {
        nfc::logError("Requested too long FIFO read, req = %u, max = %u", length + 1, MAX_FRAME);
        return false;
    }
    if (!frame(FIFO_READ, nullptr, length))
        return false;
    std::memcpy(buffer, m_rx.data() + 1, length);
    return true;
}

bool CDevAs3911::updateReg(uint8_t reg, uint8_t clear, uint8_t set)
{
    uint8_t value = 0;
    if (!readReg(reg, &value))
        return false;
    return writeReg(reg, uint8_t((value & ~clear) | set));
}

bool CDevAs3911::directCommand(uint8_t code)
{
    m_tx.assign(1, char(COMMAND_BITS | (code & 0x3F)));
    return transfer();
}

bool CDevAs3911::directCommands(const uint8_t* codes, uint32_t count)
{
    if (count > MAX_COMMANDS) {
        nfc::logError("Too many consequence commands requested, req = %u, max = %u", count, MAX_COMMANDS);
        return false;
    }
    m_tx.clear();
    for (uint32_t i = 0; i < count; ++i)
        m_tx.push_back(char(COMMAND_BITS | (codes[i] & 0x3F)));
    return transfer();
}

bool CDevAs3911::irqPinHigh()
{
    std::string value;
    return m_irq.seek(0, SEEK_SET) && m_irq.read(&value, 1) && value == "1";
}

void CDevAs3911::sleepUs(uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

void CDevAs3911::sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
