#include "CAs3911Protocol.h"

#include <algorithm>
#include <cstring>

#include "As3911Registers.h"
#include "CDeadline.h"
#include "Log.h"
#include "RlConventions.h"

namespace {

constexpr uint8_t REG_ISO14443A = 0x05;
constexpr uint8_t REG_MODE = 0x03;
constexpr uint8_t REG_BIT_RATE = 0x04;
constexpr uint8_t REG_AUX = 0x09;
constexpr uint8_t REG_MASK_RX_TIMER = 0x0E;
constexpr uint8_t REG_NRT1 = 0x0F;
constexpr uint8_t REG_NRT2 = 0x10;
constexpr uint8_t REG_TIMER_CONTROL = 0x11;
constexpr uint8_t REG_GPT1 = 0x12;
constexpr uint8_t REG_GPT2 = 0x13;
constexpr uint8_t REG_IRQ_MASK = 0x14;
constexpr uint8_t REG_IRQ = 0x17;
constexpr uint8_t REG_FIFO_STATUS = 0x1A;
constexpr uint8_t REG_COLLISION = 0x1C;
constexpr uint8_t REG_TX_BYTES1 = 0x1D;
constexpr uint8_t REG_TX_BYTES2 = 0x1E;
constexpr uint8_t REG_AD_OUT = 0x20;
constexpr uint8_t REG_AM_MOD_DEPTH_CONTROL = 0x24;
constexpr uint8_t REG_AM_DISPLAY = 0x25;
constexpr uint8_t REG_RFO_NORMAL = 0x27;
constexpr uint8_t REG_TIMER_DISPLAY = 0x2B;
constexpr uint8_t REG_AUX_DISPLAY = 0x30;

constexpr uint8_t CMD_MEASURE_AMPLITUDE = 0x13;
constexpr uint8_t CMD_CALIBRATE_MODULATION = 0x17;
constexpr uint8_t CMD_STOP = 0x20;

constexpr uint32_t IRQ_COLLISION = 0x04;
constexpr uint32_t IRQ_TX_END = 0x08;
constexpr uint32_t IRQ_RX_END = 0x10;
constexpr uint32_t IRQ_RX_START = 0x20;
constexpr uint32_t IRQ_WATER_LEVEL = 0x40;
constexpr uint32_t IRQ_NRT = 0x4000;
constexpr uint32_t IRQ_COMMAND_DONE = 0x8000;
constexpr uint32_t IRQ_HARD_FRAMING = 0x100000;
constexpr uint32_t IRQ_SOFT_FRAMING = 0x200000;
constexpr uint32_t IRQ_PARITY = 0x400000;
constexpr uint32_t IRQ_CRC = 0x800000;
constexpr uint32_t IRQ_ERRORS = 0xF00004;

constexpr uint8_t RX_ACTIVE = 0x08;
constexpr uint8_t FIELD_ON = 0x08;
constexpr uint8_t NRT_RUNNING = 0x04;

constexpr uint32_t FLAG_NO_RX_CRC = 0x01;
constexpr uint32_t FLAG_NO_TX_CRC = 0x10;

constexpr uint32_t FIFO_FIRST_LOAD = 96;
constexpr uint32_t FIFO_REFILL = 64;
constexpr uint32_t FIFO_DRAIN = 10;
constexpr uint32_t FIFO_COUNT_INVALID = 0x7F;

// Commands that end with the command-done interrupt.
bool acknowledged(uint8_t code)
{
    switch (code) {
    case 0x08: case 0x09: case 0x0A: case 0x13: case 0x17: case 0x18: case 0x19: case 0x1D: case 0x1E: case 0x1F:
        return true;
    default:
        return false;
    }
}

struct CardSettings {
    uint8_t mode;
    uint32_t maskReceiveCycles;
    uint32_t generalTimerCycles;
};

} // namespace

// ---- interrupts ----

bool CAs3911Irq::readWord(uint8_t reg, uint32_t* word)
{
    uint8_t bytes[3] = {};
    if (!m_device.readRegs(reg, bytes, 3))
        return false;
    *word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16;
    return true;
}

bool CAs3911Irq::writeWord(uint8_t reg, uint32_t word)
{
    const uint8_t bytes[3] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16)};
    return m_device.writeRegs(reg, bytes, 3);
}

bool CAs3911Irq::enable(uint32_t bits)
{
    uint32_t mask = 0;
    if (!readWord(REG_IRQ_MASK, &mask))
        return false;
    m_enabled |= bits;
    return writeWord(REG_IRQ_MASK, mask & ~bits);
}

bool CAs3911Irq::disable(uint32_t bits)
{
    uint32_t mask = 0;
    if (!readWord(REG_IRQ_MASK, &mask))
        return false;
    m_enabled &= ~bits;
    return writeWord(REG_IRQ_MASK, mask | bits);
}

bool CAs3911Irq::clear(uint32_t bits)
{
    uint32_t word = 0;
    const bool ok = readWord(REG_IRQ, &word);
    m_pending |= word & m_enabled;
    m_pending &= ~bits;
    return ok;
}

uint32_t CAs3911Irq::take(uint32_t bits)
{
    const uint32_t got = m_pending & bits;
    m_pending &= ~got;
    return got;
}

void CAs3911Irq::service()
{
    while (m_device.irqPinHigh()) {
        uint32_t word = 0;
        if (!readWord(REG_IRQ, &word))
            return;
        uint8_t display = 0;
        if (m_receiverCheck && m_device.readReg(REG_AUX_DISPLAY, &display) && !(display & RX_ACTIVE))
            word |= IRQ_RX_END;
        m_pending |= word & m_enabled;
        if (!(word & IRQ_NRT)) {
            m_nreRepeat = 0;
            continue;
        }
        if (m_nreRepeat < 2) {
            ++m_nreRepeat;
            continue;
        }
        // The timer keeps firing: stop its emv mode and flush the FIFO.
        uint8_t control = 0;
        if (m_device.readReg(REG_TIMER_CONTROL, &control)) {
            m_device.writeReg(REG_TIMER_CONTROL, uint8_t(control & ~0x02));
            m_device.directCommand(ams::ClearFifo);
            m_device.writeReg(REG_TIMER_CONTROL, control);
        }
    }
}

uint32_t CAs3911Irq::waitFor(uint32_t bits, uint32_t timeoutMs)
{
    CDeadline deadline;
    deadline.startMs(timeoutMs);
    for (;;) {
        service();
        if (const uint32_t got = take(bits))
            return got;
        if (deadline.expired())
            break;
        m_device.sleepUs(20);
    }
    nfc::logError("Sanity timeout (%u ms) is expired", timeoutMs);
    return 0;
}

bool CAs3911Irq::executeCommand(uint8_t code, uint8_t resultReg, uint32_t timeoutMs, uint8_t* result)
{
    bool ok = true;
    if (acknowledged(code)) {
        ok = enable(IRQ_COMMAND_DONE);
        take(IRQ_COMMAND_DONE);
        ok = m_device.directCommand(code) && ok;
        ok = waitFor(IRQ_COMMAND_DONE, timeoutMs) != 0 && ok;
        ok = disable(IRQ_COMMAND_DONE) && ok;
    } else {
        ok = m_device.directCommand(code);
        m_device.sleepMs(timeoutMs);
    }
    if (result)
        ok = m_device.readReg(resultReg, result) && ok;
    return ok;
}

// ---- modulation ----

bool CAs3911Modulation::adjust()
{
    uint8_t level = 0, amplitude = 0;
    if (!m_device.readReg(REG_RFO_NORMAL, &level))
        return false;
    bool ok = m_irq.executeCommand(CMD_MEASURE_AMPLITUDE, REG_AD_OUT, 60, &amplitude);
    ok = m_irq.executeCommand(CMD_MEASURE_AMPLITUDE, REG_AD_OUT, 60, &amplitude) && ok;
    const int moved = int(amplitude) - int(m_lastAmplitude);
    if (moved > m_threshold || moved < -int(m_threshold)) {
        m_lastAmplitude = amplitude;
        ok = m_irq.executeCommand(CMD_CALIBRATE_MODULATION, REG_AM_DISPLAY, 60, nullptr) && ok;
        m_device.sleepUs(10);
    }
    return ok;
}

// ---- protocol ----

CAs3911Protocol::CAs3911Protocol(CDevAs3911& device) : m_device(device), m_irq(device), m_modulation(device, m_irq) {}

bool CAs3911Protocol::setNoResponseTime(uint32_t timeoutUs)
{
    const uint64_t cycles = uint64_t(timeoutUs) * 1356 / 100; // 13.56 carrier cycles per µs
    uint64_t steps = 0;
    uint8_t mode = 0;
    if (cycles < 0x3FFFC1) {
        steps = (cycles + 63) / 64;
        mode = 2;
    } else {
        steps = (cycles + 4095) / 4096;
        mode = 3;
    }
    steps = std::min<uint64_t>(steps, 0xFFFF);
    return m_device.updateReg(REG_TIMER_CONTROL, 0x03, mode) && m_device.writeReg(REG_NRT1, uint8_t(steps >> 8)) &&
           m_device.writeReg(REG_NRT2, uint8_t(steps));
}

bool CAs3911Protocol::setMaskReceiveTime(uint32_t cycles)
{
    uint8_t mode = 0;
    if (!m_device.readReg(REG_MODE, &mode))
        return false;
    return m_device.writeReg(REG_MASK_RX_TIMER, uint8_t((mode & 0x78) == 0 ? cycles >> 9 : cycles >> 6));
}

bool CAs3911Protocol::setGeneralTimer(uint32_t cycles)
{
    const uint32_t steps = cycles >> 3;
    return m_device.updateReg(REG_TIMER_CONTROL, 0xE0, 0) && m_device.writeReg(REG_GPT1, uint8_t(steps >> 8)) &&
           m_device.writeReg(REG_GPT2, uint8_t(steps));
}

bool CAs3911Protocol::waitTimerStopped()
{
    // A timer that never stops must not hang the reader.
    CDeadline deadline;
    deadline.startMs(TIMER_WAIT_MS);
    for (;;) {
        uint8_t display = 0;
        if (!m_device.readReg(REG_TIMER_DISPLAY, &display))
            return false;
        if (!(display & NRT_RUNNING))
            return true;
        if (deadline.expired())
            return false;
        m_device.sleepUs(50);
    }
}

bool CAs3911Protocol::transmit(const uint8_t* data, uint32_t length, uint32_t flags, uint8_t lastBits)
{
    static const uint8_t clear[2] = {ams::ClearFifo, ams::ClearSquelch};
    if (!m_device.directCommands(clear, 2))
        return false;
    if (length == 1 && (data[0] == 0x52 || data[0] == 0x26) && (flags & FLAG_NO_TX_CRC)) {
        // The type A short frames have commands of their own; the same byte
        // with a CRC (an ST slot marker) is an ordinary frame.
        return m_device.updateReg(REG_ISO14443A, 0, 0x01) &&
               m_device.directCommand(data[0] == 0x52 ? ams::TransmitWupa : ams::TransmitReqa);
    }
    // A split last byte (bit-oriented anticollision frames) is counted as
    // its valid bits beside the full bytes.
    const uint32_t full = lastBits && length ? length - 1 : length;
    if (!m_device.writeReg(REG_TX_BYTES1, uint8_t(full >> 5)) ||
        !m_device.writeReg(REG_TX_BYTES2, uint8_t(((full * 8) & 0xF8) | (lastBits & 7))))
        return false;
    uint32_t sent = std::min(length, FIFO_FIRST_LOAD);
    if (!m_device.writeFIFO(data, sent) ||
        !m_device.directCommand((flags & FLAG_NO_TX_CRC) ? ams::TransmitWithoutCrc : ams::TransmitWithCrc))
        return false;
    for (;;) {
        // Once everything is loaded the water level belongs to reception:
        // a fast answer's interrupt must be left for it.
        const uint32_t wanted = sent < length ? IRQ_WATER_LEVEL | IRQ_TX_END : IRQ_TX_END;
        const uint32_t bits = m_irq.waitFor(wanted, 200);
        if (bits & IRQ_TX_END)
            return true;
        if (!bits)
            return false;
        if (sent < length) {
            const uint32_t more = std::min(length - sent, FIFO_REFILL);
            if (!m_device.writeFIFO(data + sent, more))
                return false;
            sent += more;
        }
    }
}

uint16_t CAs3911Protocol::receive(uint8_t* buffer, uint32_t capacity, uint32_t* received)
{
    if (!buffer || !capacity || !received) {
        nfc::logError("No response is expected");
        return RL_INTERNAL;
    }
    uint32_t count = 0;
    bool overflow = false; // the chip lost bytes
    bool cut = false;      // the answer passed the capacity
    // Moves n FIFO bytes to the buffer; what passes the capacity is dropped.
    auto drain = [&](uint32_t n) {
        uint8_t chunk[FIFO_FIRST_LOAD + 3];
        if (!m_device.readFIFO(chunk, n))
            return false;
        const uint32_t room = capacity - count;
        if (n > room)
            cut = true;
        const uint32_t kept = std::min(n, room);
        std::memcpy(buffer + count, chunk, kept);
        count += kept;
        return true;
    };
    uint8_t status[2] = {};
    bool started = false, done = false;
    while (!done) {
        const uint32_t bits = m_irq.waitFor(IRQ_WATER_LEVEL | IRQ_RX_START | IRQ_RX_END | IRQ_NRT, started ? 50 : 6000);
        if (bits & IRQ_WATER_LEVEL) {
            uint8_t display = 0;
            while (m_device.readRegs(REG_FIFO_STATUS, status, 2) && m_device.readReg(REG_AUX_DISPLAY, &display) &&
                   (display & RX_ACTIVE)) {
                const uint32_t inFifo = status[0] & 0x7F;
                if (inFifo == 0 || inFifo == FIFO_COUNT_INVALID || !drain(std::min(inFifo, FIFO_DRAIN)))
                    break;
            }
            if (!(display & RX_ACTIVE))
                done = true;
        }
        if (bits & IRQ_RX_START) {
            m_irq.setReceiverCheck(true);
            started = true;
        }
        if ((bits & IRQ_NRT) && !started)
            return RL_NO_RESPONSE;
        if (bits & IRQ_RX_END)
            done = true;
        if (!done && !bits)
            return RL_INTERNAL;
    }

    if (!m_device.readRegs(REG_FIFO_STATUS, status, 2))
        return RL_INTERFACE;
    uint32_t errors = m_irq.take(IRQ_ERRORS);
    if (status[1] & 0x20)
        overflow = true;
    if (status[1] & 0x01)
        errors |= IRQ_SOFT_FRAMING;
    const bool incomplete = status[1] & 0x10;
    const uint32_t left = status[0] & 0x7F;
    if (left == FIFO_COUNT_INVALID)
        overflow = true;
    else if (left && !drain(left))
        return RL_INTERFACE;

    m_device.updateReg(REG_TIMER_CONTROL, 0x02, 0);
    static const uint8_t finish[2] = {ams::ClearFifo, CMD_STOP};
    m_device.directCommands(finish, 2);
    *received = count;

    if (errors & IRQ_COLLISION)
        return RL_COLLISION;
    if (errors & IRQ_HARD_FRAMING)
        return RL_FRAMING;
    if (errors & (IRQ_PARITY | IRQ_CRC))
        return RL_INTEGRITY;
    if (errors & IRQ_SOFT_FRAMING)
        return RL_PROTOCOL;
    if (overflow)
        return RL_INTEGRITY;
    if (cut)
        return RL_BUFFER_OVERFLOW; // as the other front ends report it
    return incomplete ? RL_OK_INCOMPLETE_BYTE : RL_OK;
}

uint16_t CAs3911Protocol::transceive(const uint8_t* data, uint32_t length, uint8_t* buffer, uint32_t capacity,
                                     uint32_t* received, uint32_t timeoutUs, uint32_t flags, uint8_t lastBits)
{
    const bool noRxCrc = flags & FLAG_NO_RX_CRC;
    if (!m_device.updateReg(REG_ISO14443A, 0x01, noRxCrc ? 0x01 : 0) ||
        !m_device.updateReg(REG_AUX, 0xC0, noRxCrc ? 0xC0 : 0))
        return RL_INTERFACE;
    m_modulation.adjust();
    if (!waitTimerStopped() || !setNoResponseTime(timeoutUs) || !m_irq.clear(CAs3911Irq::ALL) ||
        !m_irq.enable(CAs3911Irq::ALL))
        return RL_INTERFACE;
    transmit(data, length, flags, lastBits);
    const uint16_t status = receive(buffer, capacity, received);
    m_irq.disable(CAs3911Irq::ALL);
    m_irq.setReceiverCheck(false);
    return status;
}

uint16_t CAs3911Protocol::transceiveBuffer()
{
    // An answer may be asked to land behind what the buffer holds (chained
    // blocks); the start applies to this exchange only.
    uint16_t start = 0;
    lookup(CFG_RXBUF_START, &start);
    start = std::min<uint16_t>(start, BUFFER_SIZE - 1);
    m_config[CFG_RXBUF_START] = 0;
    m_config[CFG_RXBUF_SIZE] = BUFFER_SIZE;
    m_config[CFG_TXBUF_SIZE] = BUFFER_SIZE;
    uint16_t txCrc = 0, rxCrc = 0;
    lookup(CFG_TX_CRC, &txCrc);
    lookup(CFG_RX_CRC, &rxCrc);
    const uint32_t flags = (txCrc == 1 ? 0 : FLAG_NO_TX_CRC) | (rxCrc == 1 ? 0 : FLAG_NO_RX_CRC);
    uint16_t lastBits = 0;
    if (flags & FLAG_NO_TX_CRC)
        lookup(CFG_TX_LAST_BITS, &lastBits);
    uint32_t received = 0;
    const uint16_t status =
        transceive(m_txBuffer, m_txLength, m_rxBuffer + start, BUFFER_SIZE - start, &received, m_timeoutUs, flags,
                   uint8_t(lastBits & 7));
    m_rxLength = start + received;
    return status;
}

uint16_t CAs3911Protocol::exchange(uint16_t option, const uint8_t* data, uint16_t length, uint8_t** rx,
                                   uint16_t* rxLength)
{
    const bool append = option == XCHG_BUFFER_LAST || option == XCHG_BUFFER_CONT;
    const bool send = option == XCHG_DEFAULT || option == XCHG_BUFFER_LAST;
    if (!append && !send && option != XCHG_BUFFER_FIRST) {
        nfc::logError("Unsupport wOption: 0x%02x", option);
        return RL_INTERNAL;
    }
    const uint32_t start = append ? m_txLength : 0;
    if (start + length > BUFFER_SIZE)
        return RL_BUFFER_OVERFLOW; // the buffered bytes stay as they were
    if (length)
        std::memcpy(m_txBuffer + start, data, length);
    m_txLength = start + length;
    if (!send)
        return RL_OK;
    const uint16_t status = transceiveBuffer();
    if (rx)
        *rx = m_rxBuffer;
    if (rxLength)
        *rxLength = uint16_t(m_rxLength);
    return status;
}

uint16_t CAs3911Protocol::applyProtocolSettings(uint8_t cardType)
{
    bool ok = false;
    switch (cardType) {
    case CARD_TYPE_ISO14443A:
        ok = m_device.writeReg(REG_MODE, 0x08) && m_device.writeReg(REG_BIT_RATE, 0x00) &&
             m_device.writeReg(REG_ISO14443A, 0x00) && m_device.updateReg(REG_AUX, 0xE4, 0) &&
             setMaskReceiveTime(768) && setGeneralTimer(6780);
        break;
    case CARD_TYPE_ISO14443B:
        ok = m_device.writeReg(REG_MODE, 0x10) && m_device.writeReg(REG_BIT_RATE, 0x00) &&
             m_device.updateReg(REG_AUX, 0xE0, 0x20) && m_device.writeReg(REG_AM_MOD_DEPTH_CONTROL, 0x1C) &&
             setMaskReceiveTime(604) && setGeneralTimer(6780);
        break;
    default:
        nfc::logError("%s for Unknown Type", "applyProtocolSettings");
        return RL_INTERNAL;
    }
    if (!ok || !m_device.directCommand(ams::AnalogPreset))
        return RL_INTERFACE;
    return RL_OK;
}

uint16_t CAs3911Protocol::lookup(uint16_t key, uint16_t* value) const
{
    const auto it = m_config.find(key);
    if (it == m_config.end())
        return RL_INTERNAL;
    *value = it->second;
    return RL_OK;
}

uint16_t CAs3911Protocol::setConfig(uint16_t key, uint16_t value)
{
    switch (key) {
    case CFG_TIMEOUT_US:
        m_timeoutUs = value;
        break;
    case CFG_TIMEOUT_MS:
        m_timeoutUs = uint32_t(value) * 1000;
        break;
    case CFG_TXBUF_BYTE: {
        uint16_t offset = 0;
        lookup(CFG_TXBUF_OFFSET, &offset);
        if (offset >= BUFFER_SIZE)
            return RL_PARAMETER_OVERFLOW;
        m_txBuffer[offset] = uint8_t(value);
        break;
    }
    default:
        break;
    }
    m_config[key] = value;
    return RL_OK;
}

uint16_t CAs3911Protocol::getConfig(uint16_t key, uint16_t* value)
{
    switch (key) {
    case CFG_RX_LAST_BITS: {
        uint8_t collision = 0;
        if (!m_device.readReg(REG_COLLISION, &collision))
            return RL_INTERFACE;
        *value = (collision >> 1) & 7;
        return RL_OK;
    }
    case CFG_TIMEOUT_US:
        if (m_timeoutUs > 0xFFFF)
            return RL_PARAMETER_OVERFLOW;
        *value = uint16_t(m_timeoutUs);
        return RL_OK;
    case CFG_TIMEOUT_MS:
        *value = uint16_t(std::min<uint32_t>(m_timeoutUs / 1000, 0xFFFF));
        return RL_OK;
    case CFG_TXBUF_LENGTH:
        *value = uint16_t(m_txLength);
        return RL_OK;
    case CFG_RXBUF_SIZE: {
        // The room behind the receive start.
        uint16_t start = 0;
        if (lookup(key, value) != RL_OK)
            break;
        lookup(CFG_RXBUF_START, &start);
        *value = uint16_t(*value - std::min(start, *value));
        return RL_OK;
    }
    case CFG_TXBUF_BYTE: {
        uint16_t offset = 0;
        lookup(CFG_TXBUF_OFFSET, &offset);
        if (offset >= BUFFER_SIZE)
            return RL_PARAMETER_OVERFLOW;
        *value = m_txBuffer[offset];
        return RL_OK;
    }
    default:
        break;
    }
    if (lookup(key, value) != RL_OK) {
        nfc::logError("Unset config 0x%02X", key);
        return RL_INTERNAL;
    }
    return RL_OK;
}

uint16_t CAs3911Protocol::fieldOn()
{
    if (!m_device.updateReg(REG_OP_CONTROL, 0, FIELD_ON))
        return RL_INTERFACE;
    m_modulation.adjust();
    return RL_OK;
}

uint16_t CAs3911Protocol::fieldOff()
{
    uint8_t saved = 0;
    m_device.readReg(REG_RFO_NORMAL, &saved);
    m_device.writeReg(REG_RFO_NORMAL, 0xFF);
    const bool off = m_device.updateReg(REG_OP_CONTROL, FIELD_ON, 0);
    // Ramp the driver level back before restoring it.
    m_device.writeReg(REG_RFO_NORMAL, 0xFE);
    m_device.writeReg(REG_RFO_NORMAL, 0xFC);
    m_device.writeReg(REG_RFO_NORMAL, saved);
    return off ? RL_OK : RL_INTERFACE;
}

uint16_t CAs3911Protocol::fieldReset()
{
    m_device.sleepMs(1);
    if (const uint16_t status = fieldOff())
        return status;
    m_device.sleepMs(6);
    return fieldOn();
}

uint16_t CAs3911Protocol::wait(uint8_t unit, uint16_t time)
{
    if (unit == HW_UNIT_MS)
        m_device.sleepMs(time);
    else
        m_device.sleepUs(time);
    return RL_OK;
}
