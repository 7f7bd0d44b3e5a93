// The RC663's own commands: EEPROM loads, MIFARE keys and authentication,
// random numbers and low-power card detection, all through one runner.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "HwRc663.h"

namespace {

constexpr uint8_t REG_COMMAND = 0x00;
constexpr uint8_t REG_IRQ0 = 0x06;
constexpr uint8_t REG_IRQ1 = 0x07;
constexpr uint8_t REG_IRQ0_EN = 0x08;
constexpr uint8_t REG_IRQ1_EN = 0x09;
constexpr uint8_t REG_ERROR = 0x0A;
constexpr uint8_t REG_STATUS = 0x0B;
constexpr uint8_t REG_TIMER_CONTROL = 0x0E;
constexpr uint8_t REG_T0_CONTROL = 0x0F;
constexpr uint8_t REG_T1_CONTROL = 0x14;
constexpr uint8_t REG_T3_RELOAD_HI = 0x1F;
constexpr uint8_t REG_T3_RELOAD_LO = 0x20;
constexpr uint8_t REG_T4_CONTROL = 0x23;
constexpr uint8_t REG_T4_RELOAD_HI = 0x24;
constexpr uint8_t REG_T4_RELOAD_LO = 0x25;
constexpr uint8_t REG_RCV = 0x38;
constexpr uint8_t REG_RX_ANA = 0x39;
constexpr uint8_t REG_LPCD_Q_MIN = 0x3F;
constexpr uint8_t REG_LPCD_Q_MAX = 0x40;
constexpr uint8_t REG_LPCD_I_MIN = 0x41;
constexpr uint8_t REG_LPCD_RESULT_Q = 0x43;

constexpr uint8_t CMD_IDLE = 0x00;
constexpr uint8_t CMD_LPCD = 0x01;
constexpr uint8_t CMD_LOAD_KEY = 0x02;
constexpr uint8_t CMD_MF_AUTHENT = 0x03;
constexpr uint8_t CMD_LOAD_REG = 0x0C;
constexpr uint8_t CMD_LOAD_PROTOCOL = 0x0D;
constexpr uint8_t CMD_LOAD_KEY_E2 = 0x0E;
constexpr uint8_t CMD_READ_RANDOM = 0x1C;
constexpr uint8_t CMD_SOFT_RESET = 0x1F;
constexpr uint8_t STANDBY = 0x80;

constexpr uint16_t OPTION_KEEP_FIFO = 0x0080;
constexpr uint16_t OPTION_START_TIMERS = 0x0010;

// How long the low-power detection's timer 4 may take to report running.
constexpr uint32_t TIMER4_START_LIMIT_MS = 1000;

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_HW, code); }

bool enabledBeforeStart(uint8_t command)
{
    return (command & STANDBY) || command == CMD_LOAD_REG || command == CMD_LOAD_PROTOCOL ||
           command == CMD_SOFT_RESET;
}

uint16_t stopTimers(HwRc663* hw) { return rc663Modify(hw, REG_TIMER_CONTROL, 0xCF, 0x03); }

// Collects the answer of a command until an awaited flag is set and the
// FIFO is empty.
uint16_t collectAnswer(HwRc663* hw, uint8_t mask0, uint8_t mask1, uint8_t* scratch, uint16_t scratchSize,
                       uint16_t* received)
{
    const uint8_t awaited0 = uint8_t((mask0 & ~0x40) | 0x10);
    for (;;) {
        uint16_t n = 0;
        if (const uint16_t s = rc663ReadFifo(hw, uint16_t(scratchSize - *received), scratch + *received, &n))
            return s;
        *received = uint16_t(*received + n);
        uint8_t irq0 = 0, irq1 = 0;
        if (const uint16_t s = rc663Read(hw, REG_IRQ0, &irq0))
            return s;
        if (const uint16_t s = rc663Read(hw, REG_IRQ1, &irq1))
            return s;
        if (n == 0 && ((irq0 & awaited0) || (irq1 & mask1)))
            return 0;
    }
}

} // namespace

uint16_t rc663ExecuteCommand(HwRc663* block, uint8_t command, uint16_t option, uint8_t mask0, uint8_t mask1,
                             const uint8_t* parameters, uint16_t parameterLength, uint16_t answerCapacity,
                             uint8_t* answer, uint16_t* answerLength)
{
    if (option & 0xC000)
        return status(RL_INTERNAL);
    if (answerLength)
        *answerLength = 0;
    uint8_t* scratch = nullptr;
    uint16_t scratchSize = 0;
    rc663GetScratch(block, &scratch, &scratchSize);
    if (parameterLength > scratchSize)
        return status(RL_BUFFER_OVERFLOW);

    if (const uint16_t s = rc663Write(block, REG_COMMAND, CMD_IDLE))
        return s;
    if (!(option & OPTION_KEEP_FIFO))
        if (const uint16_t s = rc663FlushFifo(block))
            return s;
    if (const uint16_t s = rc663Write(block, REG_IRQ0, 0x7F))
        return s;
    if (const uint16_t s = rc663Write(block, REG_IRQ1, 0x7F))
        return s;
    if (parameterLength) {
        std::memmove(scratch, parameters, parameterLength);
        uint16_t written = 0;
        if (const uint16_t s = rc663WriteFifo(block, scratch, parameterLength, &written))
            return s;
    }
    mask0 = uint8_t(mask0 | 0x10);
    const bool early = enabledBeforeStart(command);
    if (early) {
        if (const uint16_t s = rc663Modify(block, REG_IRQ0_EN, 0x80, mask0))
            return s;
        if (const uint16_t s = rc663Modify(block, REG_IRQ1_EN, 0x80, uint8_t(0x40 | mask1)))
            return s;
    }
    if (option & OPTION_START_TIMERS)
        if (const uint16_t s = rc663Modify(block, REG_TIMER_CONTROL, 0xFF, 0x33))
            return s;
    if (const uint16_t s = rc663Write(block, REG_COMMAND, command))
        return s;
    uint8_t irq1 = 0;
    const bool stopIdle = (command & STANDBY) || command == CMD_SOFT_RESET;
    if (const uint16_t s = rc663WaitIrq(block, !early, stopIdle, mask0, mask1, nullptr, &irq1))
        return s;

    if ((mask1 & 0x02) && (irq1 & 0x02)) {
        if (const uint16_t s = rc663Write(block, REG_COMMAND, CMD_IDLE))
            return s;
        if (const uint16_t s = rc663FlushFifo(block))
            return s;
        if (const uint16_t s = stopTimers(block))
            return s;
        return status(RL_NO_RESPONSE);
    }

    if (answer && answerLength) {
        uint16_t received = 0;
        if (const uint16_t s = collectAnswer(block, mask0, mask1, scratch, scratchSize, &received))
            return s;
        if (received > answerCapacity)
            return status(RL_BUFFER_OVERFLOW);
        std::memcpy(answer, scratch, received);
        *answerLength = received;
    } else if (const uint16_t s = rc663FlushFifo(block)) {
        return s;
    }

    uint8_t error = 0;
    if (const uint16_t s = rc663Read(block, REG_ERROR, &error))
        return s;
    uint8_t code = RL_OK;
    if (error & 0x08)
        code = RL_INTERNAL;
    else if (error & 0x20)
        code = RL_BUFFER_OVERFLOW;
    else if ((error & 0x80) || ((error & 0x40) && command != CMD_LOAD_PROTOCOL))
        code = RL_READ_WRITE;
    if (option & OPTION_START_TIMERS)
        if (const uint16_t s = stopTimers(block))
            return s;
    return status(code);
}

uint16_t rc663LoadProtocol(HwRc663* block, uint8_t txProtocol, uint8_t rxProtocol)
{
    if (rxProtocol > 0x40 || txProtocol > 0x20)
        return status(RL_INVALID_PARAMETER);
    const uint8_t parameters[2] = {rxProtocol, txProtocol};
    return rc663ExecuteCommand(block, CMD_LOAD_PROTOCOL, 0, 0, 0, parameters, 2, 0, nullptr, nullptr);
}

uint16_t rc663LoadReg(HwRc663* block, uint16_t address, uint8_t firstRegister, uint8_t count)
{
    if (count == 0 || address <= 0x00BF || uint32_t(address) + count > 0x1800 || firstRegister + count > 0x80)
        return status(RL_INVALID_PARAMETER);
    const uint8_t parameters[4] = {uint8_t(address >> 8), uint8_t(address), firstRegister, count};
    return rc663ExecuteCommand(block, CMD_LOAD_REG, 0, 0, 0, parameters, 4, 0, nullptr, nullptr);
}

uint16_t rc663LoadKey(HwRc663* block, const uint8_t* key)
{
    return rc663ExecuteCommand(block, CMD_LOAD_KEY, 0, 0, 0, key, 6, 0, nullptr, nullptr);
}

uint16_t rc663LoadKeyE2(HwRc663* block, uint8_t keyIndex)
{
    return rc663ExecuteCommand(block, CMD_LOAD_KEY_E2, 0, 0, 0, &keyIndex, 1, 0, nullptr, nullptr);
}

uint16_t rc663MfAuthent(HwRc663* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* uid)
{
    if (keyType != 0x0A && keyType != 0x0B)
        return status(RL_INVALID_PARAMETER);
    if (const uint16_t s = rc663Write(block, REG_T0_CONTROL, 0x98))
        return s;
    if (const uint16_t s = rc663Write(block, REG_T1_CONTROL, 0x92))
        return s;
    const uint8_t parameters[6] = {uint8_t(keyType == 0x0A ? 0x60 : 0x61), blockNumber, uid[0], uid[1], uid[2], uid[3]};
    if (const uint16_t s = rc663ExecuteCommand(block, CMD_MF_AUTHENT, 0, 0x04, 0x02, parameters, 6, 0, nullptr, nullptr))
        return s;
    uint8_t chipStatus = 0;
    if (const uint16_t s = rc663Read(block, REG_STATUS, &chipStatus))
        return s;
    return (chipStatus & 0x20) ? 0 : status(RL_AUTH_FAILED);
}

uint16_t rc663MfcAuthenticate(void* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* key,
                              const uint8_t* uid)
{
    HwRc663* hw = static_cast<HwRc663*>(block);
    if (const uint16_t s = rc663LoadKey(hw, key))
        return s;
    return rc663MfAuthent(hw, blockNumber, keyType, uid);
}

uint16_t rc663MfcAuthenticateKeyNo(void* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                   uint16_t keyVersion, const uint8_t* uid)
{
    HwRc663* hw = static_cast<HwRc663*>(block);
    if (keyVersion != 0)
        return status(RL_INVALID_PARAMETER);
    if ((keyType == 0x0A && keyNumber > 127) || (keyType == 0x0B && keyNumber > 126) ||
        (keyType != 0x0A && keyType != 0x0B))
        return status(RL_INVALID_PARAMETER);
    if (const uint16_t s = rc663LoadKeyE2(hw, uint8_t(keyNumber * 2 + (keyType == 0x0B ? 1 : 0))))
        return s;
    return rc663MfAuthent(hw, blockNumber, keyType, uid);
}

uint16_t rc663ReadRandom(HwRc663* block, uint16_t count, uint8_t* out)
{
    uint8_t local[512];
    uint16_t received = 0;
    const uint16_t s = rc663ExecuteCommand(block, CMD_READ_RANDOM, 0, 0x10, 0, nullptr, 0, sizeof local, local, &received);
    if (s == status(RL_BUFFER_OVERFLOW))
        if (const uint16_t f = rc663FlushFifo(block))
            return f;
    const uint16_t n = std::min(count, received);
    if (n)
        std::memcpy(out, local, n);
    return 0;
}

uint16_t rc663Lpcd(HwRc663* block, uint8_t mode, uint8_t iReference, uint8_t qReference, uint16_t powerDownTime,
                   uint16_t detectionTime)
{
    const bool keepReferences = (mode & 0x40) != 0;
    if (!keepReferences && (iReference < 1 || iReference > 62 || qReference < 1 || qReference > 62))
        return status(RL_INVALID_PARAMETER);
    uint8_t command = CMD_LPCD;
    uint8_t mask1 = 0;
    uint16_t option = 0;
    switch (mode & 0x0F) {
    case 0: {
        static constexpr uint8_t writes[4][2] = {
            {REG_T3_RELOAD_HI, 0x00}, {REG_T3_RELOAD_LO, 0x10}, {REG_T4_RELOAD_HI, 0x00}, {REG_T4_RELOAD_LO, 0x05}};
        for (const auto& w : writes)
            if (const uint16_t s = rc663Write(block, w[0], w[1]))
                return s;
        if (const uint16_t s = rc663Write(block, REG_T4_CONTROL, (mode & 0x80) ? 0xF8 : 0xD8))
            return s;
        mask1 = 0x32;
        option = OPTION_START_TIMERS;
        break;
    }
    case 1:
    case 2: {
        const float product = std::ceil(float(detectionTime) * 13.56f);
        if (product - 1 > 65535.0f)
            return status(RL_INVALID_PARAMETER);
        const uint16_t t3 = uint16_t(product - 1);
        if (const uint16_t s = rc663Write(block, REG_T3_RELOAD_HI, uint8_t(t3 >> 8)))
            return s;
        if (const uint16_t s = rc663Write(block, REG_T3_RELOAD_LO, uint8_t(t3)))
            return s;
        const uint32_t doubled = 2u * powerDownTime;
        if (doubled - 1 > 65535u)
            return status(RL_INVALID_PARAMETER);
        const uint16_t t4 = uint16_t(doubled - 1);
        if (const uint16_t s = rc663Write(block, REG_T4_RELOAD_HI, uint8_t(t4 >> 8)))
            return s;
        if (const uint16_t s = rc663Write(block, REG_T4_RELOAD_LO, uint8_t(t4)))
            return s;
        if (const uint16_t s = rc663Write(block, REG_T4_CONTROL, (mode & 0x80) ? 0xFD : 0xDD))
            return s;
        command = CMD_LPCD | STANDBY;
        mask1 = (mode & 0x0F) == 1 ? 0x30 : 0x32;
        option = (mode & 0x0F) == 1 ? 0 : OPTION_START_TIMERS;
        break;
    }
    default:
        return status(RL_INVALID_PARAMETER);
    }
    if (const uint16_t s = rc663Write(block, REG_LPCD_RESULT_Q, 0x40))
        return s;
    if (!keepReferences) {
        const uint8_t qMin = uint8_t((qReference - 2) | ((iReference + 2) & 0x30) << 2);
        const uint8_t qMax = uint8_t((qReference + 2) | ((iReference + 2) & 0x0C) << 4);
        const uint8_t iMin = uint8_t((iReference - 2) | ((iReference + 2) & 0x03) << 6);
        if (const uint16_t s = rc663Write(block, REG_LPCD_Q_MIN, qMin))
            return s;
        if (const uint16_t s = rc663Write(block, REG_LPCD_Q_MAX, qMax))
            return s;
        if (const uint16_t s = rc663Write(block, REG_LPCD_I_MIN, iMin))
            return s;
    }
    if (const uint16_t s = rc663Modify(block, REG_RCV, 0xFF, 0x40))
        return s;
    uint8_t rxAna = 0;
    if (const uint16_t s = rc663Read(block, REG_RX_ANA, &rxAna))
        return s;
    if (const uint16_t s = rc663Write(block, REG_RX_ANA, 0x03))
        return s;
    // Timer 4 must report running before the detection starts; a chip that
    // never does is given up on instead of waited for without end.
    CDeadline limit;
    limit.startMs(TIMER4_START_LIMIT_MS);
    for (;;) {
        uint8_t t4 = 0;
        if (const uint16_t s = rc663Read(block, REG_T4_CONTROL, &t4))
            return s;
        if (t4 & 0x80)
            break;
        if (limit.expired())
            return status(RL_INTERFACE);
    }
    const uint16_t result = rc663ExecuteCommand(block, command, option, 0, mask1, nullptr, 0, 0, nullptr, nullptr);
    if (const uint16_t s = rc663Write(block, REG_RX_ANA, rxAna))
        return s;
    if (const uint16_t s = rc663Modify(block, REG_RCV, 0xBF, 0x00))
        return s;
    if (const uint16_t s = rc663Modify(block, REG_T4_CONTROL, 0x7F, 0x40))
        return s;
    if (result != 0 && rlCode(result) != RL_NO_RESPONSE)
        return result;
    uint8_t irq1 = 0;
    if (const uint16_t s = rc663Read(block, REG_IRQ1, &irq1))
        return s;
    return (irq1 & 0x20) ? 0 : status(RL_NO_RESPONSE);
}
