#include "HwRc663.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t REG_COMMAND = 0x00;
constexpr uint8_t REG_FIFO_CONTROL = 0x02;
constexpr uint8_t REG_FIFO_LENGTH = 0x04;
constexpr uint8_t REG_IRQ0 = 0x06;
constexpr uint8_t REG_IRQ1 = 0x07;
constexpr uint8_t REG_IRQ0_EN = 0x08;
constexpr uint8_t REG_IRQ1_EN = 0x09;
constexpr uint8_t REG_ERROR = 0x0A;
constexpr uint8_t REG_RX_BIT_CTRL = 0x0C;
constexpr uint8_t REG_RX_COLL = 0x0D;
constexpr uint8_t REG_TIMER_CONTROL = 0x0E;
constexpr uint8_t REG_T0_CONTROL = 0x0F;
constexpr uint8_t REG_T0_RELOAD_HI = 0x10;
constexpr uint8_t REG_T0_RELOAD_LO = 0x11;
constexpr uint8_t REG_T0_COUNTER_HI = 0x12;
constexpr uint8_t REG_T0_COUNTER_LO = 0x13;
constexpr uint8_t REG_T1_CONTROL = 0x14;
constexpr uint8_t REG_T1_RELOAD_HI = 0x15;
constexpr uint8_t REG_T1_RELOAD_LO = 0x16;
constexpr uint8_t REG_T1_COUNTER_HI = 0x17;
constexpr uint8_t REG_T1_COUNTER_LO = 0x18;
constexpr uint8_t REG_DRV_MODE = 0x28;
constexpr uint8_t REG_TX_DATA_NUM = 0x2E;

constexpr uint8_t CMD_IDLE = 0x00;
constexpr uint8_t CMD_TRANSCEIVE = 0x07;

constexpr uint8_t IRQ0_RX = 0x04;
constexpr uint8_t IRQ1_TIMER1 = 0x02;
constexpr uint8_t IRQ1_GLOBAL = 0x40;

// Polls between two looks at the sanity deadline.
constexpr uint32_t POLLS_PER_CLOCK_READ = 1000;
constexpr uint32_t SANITY_MARGIN_MS = 1000;
constexpr uint32_t GUARD_TIME_US = 500;

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_HW, code); }

HwRc663* rc663(void* block) { return static_cast<HwRc663*>(block); }

// Starts the sanity deadline at the exchange timeout in milliseconds + 1 s.
uint16_t startSanityDeadline(HwRc663* hw)
{
    uint16_t timeoutMs = 0;
    if (const uint16_t s = rc663GetConfig(hw, CFG_TIMEOUT_MS, &timeoutMs); s && rlCode(s) != RL_PARAMETER_OVERFLOW)
        return s;
    hw->sanity.startMs(uint32_t(timeoutMs) + SANITY_MARGIN_MS);
    return 0;
}

bool sanityCheckDue(uint32_t round) { return round % POLLS_PER_CLOCK_READ == 0; }

// The transmit area of an exchange: behind the receive start when both
// buffers are the same storage.
void txArea(HwRc663* hw, uint8_t** area, uint16_t* size)
{
    if (hw->txBuffer == hw->rxBuffer) {
        *area = hw->txBuffer + hw->rxStart;
        *size = uint16_t(hw->txSize - hw->rxStart);
    } else {
        *area = hw->txBuffer;
        *size = hw->txSize;
    }
}

uint16_t readWord(HwRc663* hw, uint8_t high, uint8_t low, uint16_t* value)
{
    uint8_t h = 0, l = 0;
    if (const uint16_t s = rc663Read(hw, high, &h))
        return s;
    if (const uint16_t s = rc663Read(hw, low, &l))
        return s;
    *value = uint16_t(h << 8 | l);
    return 0;
}

uint16_t writeWord(HwRc663* hw, uint8_t high, uint8_t low, uint16_t value)
{
    if (const uint16_t s = rc663Write(hw, high, uint8_t(value >> 8)))
        return s;
    return rc663Write(hw, low, uint8_t(value));
}

// The error register decides the code of a finished reception.
uint16_t receptionCode(HwRc663* hw, uint8_t irq0, uint8_t irq1, uint16_t space, uint16_t* received, uint8_t* code)
{
    if ((irq1 & IRQ1_TIMER1) && !(irq0 & IRQ0_RX)) {
        *code = RL_NO_RESPONSE;
        return 0;
    }
    uint8_t error = 0;
    if (const uint16_t s = rc663Read(hw, REG_ERROR, &error))
        return s;
    if (error & 0x08)
        *code = RL_INTERNAL;
    else if (error & 0x20)
        *code = RL_BUFFER_OVERFLOW;
    else if (error & 0x40)
        *code = RL_READ_WRITE;
    else if ((error & 0x10) && hw->layer4Frame != 1)
        *code = RL_FRAMING;
    else if (error & 0x04) {
        uint8_t collision = 0;
        if (const uint16_t s = rc663Read(hw, REG_RX_COLL, &collision))
            return s;
        const uint8_t position = (collision & 0x80) ? uint8_t(collision & 0x7F) : 63;
        uint16_t bytes = position / 8;
        const uint8_t bits = position % 8;
        *code = RL_COLLISION;
        if (bytes > space) {
            bytes = space;
            *code = RL_BUFFER_OVERFLOW;
        } else if (bits) {
            if (bytes < space)
                ++bytes;
            else
                *code = RL_BUFFER_OVERFLOW;
        }
        *received = bytes;
        hw->additionalInfo = bits;
    } else if (error & 0x02)
        *code = RL_PROTOCOL;
    else if (error & 0x01)
        *code = RL_INTEGRITY;
    else {
        uint8_t bitCtrl = 0;
        if (const uint16_t s = rc663Read(hw, REG_RX_BIT_CTRL, &bitCtrl))
            return s;
        hw->additionalInfo = bitCtrl & 0x07;
        *code = hw->additionalInfo ? RL_OK_INCOMPLETE_BYTE : RL_OK;
    }
    return 0;
}

uint16_t exchange(void* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                  uint16_t* rxLength)
{
    HwRc663* hw = rc663(block);
    if (option & ~XCHG_BUFFER_MASK)
        return status(RL_INVALID_PARAMETER);
    if (rxLength)
        *rxLength = 0;
    if (!(option & XCHG_BUFFER_LAST))
        hw->txLength = 0;
    if (!tx)
        txLength = 0;

    uint8_t* txBuf = nullptr;
    uint16_t txSpace = 0;
    txArea(hw, &txBuf, &txSpace);
    const bool buffering = (option & XCHG_BUFFER_FIRST) != 0;
    const bool throughBuffer = buffering || hw->busMode == 1 || hw->busMode == 2;
    if (throughBuffer) {
        if (uint32_t(hw->txLength) + txLength > txSpace) {
            hw->txLength = 0;
            return status(RL_BUFFER_OVERFLOW);
        }
        if (txLength)
            std::memcpy(txBuf + hw->txLength, tx, txLength);
        hw->txLength = uint16_t(hw->txLength + txLength);
        if (buffering)
            return 0;
    }
    const uint16_t unbuffered = throughBuffer ? 0 : txLength;
    // A frame that does not fit the FIFO pre-load would go on air cut short:
    // it is refused before the chip is touched.
    if (uint32_t(hw->txLength) + unbuffered > hw->maxPrecached) {
        hw->txLength = 0;
        return status(RL_BUFFER_OVERFLOW);
    }

    const bool empty = hw->txLength == 0 && unbuffered == 0;
    if (empty)
        if (const uint16_t s = rc663Modify(hw, REG_TX_DATA_NUM, 0xF7, 0x00))
            return s;
    if (const uint64_t wait = hw->guard.remainingUs())
        if (const uint16_t s = hwWait(hw, HW_UNIT_US, uint16_t(std::min<uint64_t>(wait, 0xFFFF))))
            return s;
    if (const uint16_t s = rc663Write(hw, REG_COMMAND, CMD_IDLE))
        return s;
    if (const uint16_t s = rc663FlushFifo(hw))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_IRQ0, 0x7F))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_IRQ1, 0x7F))
        return s;

    // Pre-load the whole frame.
    uint16_t written = 0;
    if (hw->txLength) {
        const uint16_t s = rc663WriteFifo(hw, txBuf, hw->txLength, &written);
        if (s || written != hw->txLength) {
            hw->txLength = 0;
            return s ? s : status(RL_BUFFER_OVERFLOW);
        }
    }
    if (unbuffered) {
        const uint16_t s = rc663WriteFifo(hw, tx, unbuffered, &written);
        if (s || written != unbuffered) {
            hw->txLength = 0;
            return s ? s : status(RL_BUFFER_OVERFLOW);
        }
    }

    hw->rxLength = 0;
    uint8_t* rxArea = hw->rxBuffer + hw->rxStart;
    const uint16_t rxSpace = uint16_t(hw->rxSize - hw->rxStart);

    if (const uint16_t s = rc663Write(hw, REG_IRQ0_EN, IRQ0_RX))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_IRQ1_EN, IRQ1_TIMER1))
        return s;
    hw->txLength = 0;
    if (empty)
        if (const uint16_t s = rc663Modify(hw, REG_TX_DATA_NUM, 0xFF, 0x08))
            return s;
    if (const uint16_t s = rc663Write(hw, REG_T0_CONTROL, 0x98))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_T1_CONTROL, 0x92))
        return s;

    uint8_t irq0 = 0, irq1 = 0;
    auto* chip = dynamic_cast<CRC663Base*>(hw->device);
    if (hw->layer4Frame && chip && chip->emdTransmit()) {
        if (const uint16_t s = rc663Read(hw, REG_IRQ1, &irq1))
            return s;
    } else {
        if (const uint16_t s = rc663Write(hw, REG_COMMAND, CMD_TRANSCEIVE))
            return s;
        if (const uint16_t s = startSanityDeadline(hw))
            return s;
        for (uint32_t round = 0;; ++round) {
            if (sanityCheckDue(round) && hw->sanity.expired())
                return status(RL_INTERFACE);
            if (const uint16_t s = rc663Read(hw, REG_IRQ0, &irq0))
                return s;
            if (irq0 & IRQ0_RX)
                break;
            if (const uint16_t s = rc663Read(hw, REG_IRQ1, &irq1))
                return s;
            if (irq1 & IRQ1_TIMER1)
                break;
        }
    }
    if (!(irq1 & IRQ1_TIMER1))
        hw->guard.startUs(GUARD_TIME_US);
    if (hw->shadow[CFG_TX_LAST_BITS])
        if (const uint16_t s = rc663SetConfig(hw, CFG_TX_LAST_BITS, 0))
            return s;

    uint16_t received = 0;
    for (;;) {
        uint16_t n = 0;
        if (const uint16_t s = rc663ReadFifo(hw, uint16_t(rxSpace - received), rxArea + received, &n))
            return s;
        if (n == 0)
            break;
        received = uint16_t(received + n);
    }

    if (const uint16_t s = rc663Read(hw, REG_IRQ1, &irq1))
        return s;
    if (const uint16_t s = rc663Read(hw, REG_IRQ0, &irq0))
        return s;
    uint8_t code = RL_OK;
    if (const uint16_t s = receptionCode(hw, irq0, irq1, rxSpace, &received, &code))
        return s;

    if (const uint16_t s = rc663Write(hw, REG_COMMAND, CMD_IDLE))
        return s;
    if (const uint16_t s = rc663FlushFifo(hw))
        return s;
    hw->rxLength = uint16_t(hw->rxStart + received);
    if (rx)
        *rx = hw->rxBuffer;
    if (rxLength)
        *rxLength = hw->rxLength;

    const uint16_t timingMode = hw->shadow[CFG_TIMING_MODE];
    if ((timingMode & 0xFF) == 1) {
        uint32_t us = 0;
        if (const uint16_t s = rc663MeasureTiming(hw, code, &us))
            return s;
        if (timingMode >> 8 == 1)
            hw->measuredUs = us;
        else
            hw->measuredUs = uint64_t(hw->measuredUs) + us > 0xFFFFFFFFu ? 0xFFFFFFFFu : hw->measuredUs + us;
    }
    return status(code);
}

uint16_t writeRegister(void* block, uint8_t reg, uint8_t value) { return rc663Write(rc663(block), reg, value); }
uint16_t readRegister(void* block, uint8_t reg, uint8_t* value) { return rc663Read(rc663(block), reg, value); }

uint16_t fieldOn(void* block)
{
    HwRc663* hw = rc663(block);
    if (const uint16_t s = rc663Modify(hw, REG_COMMAND, uint8_t(~0x40), 0x00))
        return s;
    return rc663Modify(hw, REG_DRV_MODE, 0xFF, 0x08);
}

uint16_t fieldOff(void* block)
{
    HwRc663* hw = rc663(block);
    if (const uint16_t s = rc663Modify(hw, REG_DRV_MODE, 0xF1, 0x01))
        return s;
    return rc663Modify(hw, REG_COMMAND, 0xFF, 0x40);
}

uint16_t wait(void* block, uint8_t unit, uint16_t duration)
{
    HwRc663* hw = rc663(block);
    if (unit > HW_UNIT_MS)
        return status(RL_INVALID_PARAMETER);
    if (const uint16_t s = rc663SetTimeout(hw, unit, duration))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_T0_CONTROL, 0x08))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_T1_CONTROL, 0x02))
        return s;
    uint8_t control = 0;
    if (const uint16_t s = rc663Read(hw, REG_TIMER_CONTROL, &control))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_IRQ1, 0x7F))
        return s;
    const uint8_t started = uint8_t(control | 0x33);
    if (const uint16_t s = rc663Write(hw, REG_TIMER_CONTROL, started))
        return s;
    if (const uint16_t s = rc663WaitIrq(hw, true, false, 0x00, IRQ1_TIMER1, nullptr, nullptr))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_TIMER_CONTROL, uint8_t(started & 0xCF)))
        return s;
    const uint8_t timeoutOption = hw->timeoutUnit == HW_UNIT_MS ? CFG_TIMEOUT_MS : CFG_TIMEOUT_US;
    return rc663SetTimeout(hw, hw->timeoutUnit, hw->shadow[timeoutOption]);
}

uint16_t fieldReset(void* block)
{
    HwRc663* hw = rc663(block);
    if (const uint16_t s = wait(hw, HW_UNIT_US, GUARD_TIME_US))
        return s;
    if (const uint16_t s = fieldOff(hw))
        return s;
    if (const uint16_t s = wait(hw, HW_UNIT_MS, hw->fieldOffTime))
        return s;
    return fieldOn(hw);
}

} // namespace

const HwOperations g_hwRc663Operations = {
    exchange,   writeRegister, readRegister, rc663ApplyProtocolSettings, rc663SetConfig,
    rc663GetConfig, rc663MfcAuthenticateKeyNo, rc663MfcAuthenticate, fieldOn, fieldOff, fieldReset, wait};

uint16_t hwInitRc663(HwRc663* block, uint32_t blockSize, void* bus, const LoadRegDescriptor* descriptor,
                     uint8_t* txBuffer, uint16_t txSize, uint8_t* rxBuffer, uint16_t rxSize)
{
    if (!block || blockSize != sizeof(HwRc663))
        return status(RL_INVALID_BLOCK);
    if (txSize == 0 || rxSize == 0 || !txBuffer || !rxBuffer)
        return status(RL_INVALID_PARAMETER);
    CReaderBase* device = block->device;
    *block = HwRc663{};
    block->device = device;
    block->bus = bus;
    block->loadRegDescriptor = descriptor;
    block->txBuffer = txBuffer + 1;
    block->txSize = uint16_t(txSize - 1);
    block->rxBuffer = rxBuffer + 1;
    block->rxSize = uint16_t(rxSize - 1);
    block->fieldOffTime = 5;
    block->fieldRecoveryTime = 3;
    block->maxPrecached = 255;
    block->cardType = CARD_TYPE_ISO14443A;
    block->id = rlBlockId(RL_COMP_HW, HW_IMPL_RC663);
    if (auto* chip = dynamic_cast<CRC663Base*>(device)) {
        chip->loadBoardDefaultRegisters(0, block->typeA, HwRc663::TABLE_ENTRIES);
        chip->loadBoardDefaultRegisters(1, block->typeB, HwRc663::TABLE_ENTRIES);
        chip->loadCustomRegisters(0, block->typeA, HwRc663::TABLE_ENTRIES);
        chip->loadCustomRegisters(1, block->typeB, HwRc663::TABLE_ENTRIES);
    }
    return 0;
}

uint16_t rc663Write(HwRc663* block, uint8_t reg, uint8_t value)
{
    return block->device && block->device->writeReg(reg, value) ? 0 : status(RL_INTERFACE);
}

uint16_t rc663Read(HwRc663* block, uint8_t reg, uint8_t* value)
{
    return block->device && block->device->readReg(reg, value) ? 0 : status(RL_INTERFACE);
}

uint16_t rc663Modify(HwRc663* block, uint8_t reg, uint8_t keep, uint8_t set)
{
    uint8_t value = 0;
    if (const uint16_t s = rc663Read(block, reg, &value))
        return s;
    return rc663Write(block, reg, uint8_t((value & keep) | set));
}

uint16_t rc663WriteFifo(HwRc663* block, const uint8_t* bytes, uint16_t count, uint16_t* written)
{
    *written = 0;
    uint8_t low = 0;
    if (const uint16_t s = rc663Read(block, REG_FIFO_LENGTH, &low))
        return s;
    int free = 255 - low;
    if (block->fifoMode == 1) {
        uint8_t control = 0;
        if (const uint16_t s = rc663Read(block, REG_FIFO_CONTROL, &control))
            return s;
        free = 512 - (low + 256 * (control & 3));
    }
    free = std::max(free, 0);
    const uint16_t n = uint16_t(std::min<int>(count, free));
    if (n)
        block->device->writeFIFO(bytes, n);
    *written = n;
    return n < count ? status(RL_BUFFER_OVERFLOW) : 0;
}

uint16_t rc663ReadFifo(HwRc663* block, uint16_t room, uint8_t* bytes, uint16_t* read)
{
    *read = 0;
    uint8_t low = 0;
    if (const uint16_t s = rc663Read(block, REG_FIFO_LENGTH, &low))
        return s;
    uint16_t waiting = low;
    if (waiting == 0 && block->fifoMode == 1) {
        uint8_t control = 0;
        if (const uint16_t s = rc663Read(block, REG_FIFO_CONTROL, &control))
            return s;
        waiting = uint16_t(256 * (control & 3));
    }
    const uint16_t n = std::min(waiting, room);
    if (n)
        block->device->readFIFO(bytes, n);
    *read = n;
    if (waiting > room) {
        if (const uint16_t s = rc663FlushFifo(block))
            return s;
        return status(RL_BUFFER_OVERFLOW);
    }
    return 0;
}

uint16_t rc663FlushFifo(HwRc663* block) { return rc663Modify(block, REG_FIFO_CONTROL, 0xFF, 0x10); }

uint16_t rc663WaitIrq(HwRc663* block, bool enable, bool stopIdle, uint8_t mask0, uint8_t mask1, uint8_t* flags0,
                      uint8_t* flags1)
{
    if (mask0 == 0 && mask1 == 0)
        return status(RL_INTERNAL);
    if (enable) {
        if (const uint16_t s = rc663Write(block, REG_IRQ0_EN, uint8_t(mask0 | 0x80)))
            return s;
        if (const uint16_t s = rc663Write(block, REG_IRQ1_EN, uint8_t(mask1 | 0x40)))
            return s;
    }
    if (const uint16_t s = startSanityDeadline(block))
        return s;
    uint8_t irq1 = 0;
    for (uint32_t round = 0;; ++round) {
        if (sanityCheckDue(round) && block->sanity.expired())
            return status(RL_INTERFACE);
        if (const uint16_t s = rc663Read(block, REG_IRQ1, &irq1))
            return s;
        if (irq1 & IRQ1_GLOBAL)
            break;
    }
    if (stopIdle)
        while (rlCode(rc663Write(block, REG_COMMAND, CMD_IDLE)) == RL_NO_RESPONSE) {
        }
    if (const uint16_t s = rc663Write(block, REG_IRQ0_EN, enable ? 0x80 : uint8_t(mask0 & 0x80)))
        return s;
    if (const uint16_t s = rc663Write(block, REG_IRQ1_EN, uint8_t(mask1 & 0x80)))
        return s;
    if (flags1)
        *flags1 = irq1;
    return flags0 ? rc663Read(block, REG_IRQ0, flags0) : 0;
}

uint16_t rc663SetTimeout(HwRc663* block, uint8_t unit, uint16_t value)
{
    uint16_t reload0 = 0, reload1 = 0;
    if (unit == HW_UNIT_MS) {
        reload0 = 13560;
        reload1 = value ? uint16_t(value - 1) : 0;
    } else {
        uint16_t delay = 0;
        if (const uint16_t s = rc663FrameDelay(block->cardType, block->shadow[CFG_RX_RATE],
                                               block->shadow[CFG_SUBCARRIER], true, &delay))
            return s;
        const float t = float(uint32_t(value) + delay);
        const float cycles = t * 13.56f;
        if (cycles <= 65535.0f) {
            reload0 = uint16_t(std::ceil(cycles) - 1);
        } else {
            reload0 = 0x0080;
            reload1 = uint16_t(std::ceil(t / 9.44f) - 1);
        }
    }
    if (const uint16_t s = writeWord(block, REG_T0_RELOAD_HI, REG_T0_RELOAD_LO, reload0))
        return s;
    return writeWord(block, REG_T1_RELOAD_HI, REG_T1_RELOAD_LO, reload1);
}

uint16_t rc663MeasureTiming(HwRc663* block, uint8_t code, uint32_t* microseconds)
{
    uint16_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
    if (const uint16_t s = readWord(block, REG_T0_RELOAD_HI, REG_T0_RELOAD_LO, &r0))
        return s;
    if (const uint16_t s = readWord(block, REG_T1_RELOAD_HI, REG_T1_RELOAD_LO, &r1))
        return s;
    if (code != RL_NO_RESPONSE)
        if (const uint16_t s = readWord(block, REG_T0_COUNTER_HI, REG_T0_COUNTER_LO, &c0))
            return s;
    if (const uint16_t s = readWord(block, REG_T1_COUNTER_HI, REG_T1_COUNTER_LO, &c1))
        return s;
    const float cycles = float(uint16_t(r1 - c1)) * float(r0) + float(uint16_t(r0 - c0));
    float us = std::ceil(cycles / 13.56f);
    if (code != RL_NO_RESPONSE) {
        uint16_t delay = 0;
        if (const uint16_t s = rc663FrameDelay(block->cardType, block->shadow[CFG_RX_RATE],
                                               block->shadow[CFG_SUBCARRIER], false, &delay))
            return s;
        us = std::max(0.0f, us - float(delay)); // a time below the frame delay counts as 0
    }
    *microseconds = uint32_t(us);
    return 0;
}

void rc663GetScratch(HwRc663* block, uint8_t** area, uint16_t* size)
{
    if (block->txBuffer != block->rxBuffer) {
        const uint16_t rxFree = uint16_t(block->rxSize - block->rxStart);
        const uint16_t txFree = uint16_t(block->txSize - block->txLength);
        if (txFree < rxFree) {
            *area = block->rxBuffer + block->rxStart;
            *size = rxFree;
        } else {
            *area = block->txBuffer + block->txLength;
            *size = txFree;
        }
        return;
    }
    const uint32_t used = uint32_t(block->rxStart) + block->txLength;
    const uint16_t total = std::max(block->txSize, block->rxSize);
    if (used == 0) {
        *area = block->txBuffer;
        *size = total;
    } else {
        *area = block->txBuffer + used;
        *size = used < total ? uint16_t(total - used) : 0;
    }
}
