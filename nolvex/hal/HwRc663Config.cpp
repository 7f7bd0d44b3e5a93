// Card types, data rates and configuration options of the RC663 layer: the
// register values that make the front end speak each air interface.
#include <algorithm>
#include <cmath>
#include <utility>

#include "HwRc663.h"

namespace {

constexpr uint8_t REG_FIFO_CONTROL = 0x02;
constexpr uint8_t REG_WATER_LEVEL = 0x03;
constexpr uint8_t REG_STATUS = 0x0B;
constexpr uint8_t REG_RX_BIT_CTRL = 0x0C;
constexpr uint8_t REG_DRV_MODE = 0x28;
constexpr uint8_t REG_TX_AMP = 0x29;
constexpr uint8_t REG_TX_CRC = 0x2C;
constexpr uint8_t REG_RX_CRC = 0x2D;
constexpr uint8_t REG_TX_DATA_NUM = 0x2E;
constexpr uint8_t REG_TX_WAIT_CTRL = 0x31;
constexpr uint8_t REG_TX_WAIT_LO = 0x32;
constexpr uint8_t REG_FRAME_CON = 0x33;
constexpr uint8_t REG_RX_WAIT = 0x36;
constexpr uint8_t REG_SERIAL_SPEED = 0x3B;

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_HW, code); }
constexpr uint16_t INVALID = status(RL_INVALID_PARAMETER);
constexpr uint16_t UNSUPPORTED = status(RL_UNSUPPORTED_PARAMETER);
constexpr uint16_t USE_CONDITION = status(RL_USE_CONDITION);
constexpr uint16_t INTERNAL = status(RL_INTERNAL);
constexpr uint16_t OVERFLOW = status(RL_BUFFER_OVERFLOW);

HwRc663* rc663(void* block) { return static_cast<HwRc663*>(block); }

using Pair = std::pair<uint16_t, uint16_t>;
struct CardTypeDefaults {
    const Pair* pairs;
    size_t count;
};

constexpr Pair DEFAULTS_A[] = {{0, 1}, {1, 0}, {2, 0}, {6, 8}, {7, 120}, {9, 0}, {10, 0}, {13, 150}, {14, 0}, {12, 1}};
constexpr Pair DEFAULTS_B[] = {{0, 0},  {1, 1},   {2, 1},  {6, 8},   {7, 85}, {9, 0},
                               {10, 0}, {13, 150}, {14, 0}, {11, 17}, {12, 0}};
constexpr Pair DEFAULTS_FELICA[] = {{0, 0},  {1, 1},   {2, 1},  {6, 3},   {7, 0}, {9, 1},
                                    {10, 1}, {13, 150}, {14, 0}, {11, 23}, {12, 0}};
constexpr Pair DEFAULTS_15693[] = {{0, 0},  {1, 1},  {2, 1},   {6, 3},  {7, 0},   {9, 11},
                                   {10, 13}, {15, 0}, {13, 150}, {14, 0}, {11, 16}, {12, 1}};
constexpr Pair DEFAULTS_EPC[] = {{0, 0},   {1, 0},   {2, 0},  {6, 6},   {7, 302}, {9, 16},
                                 {10, 16}, {13, 150}, {14, 0}, {11, 16}, {12, 0}};
constexpr Pair DEFAULTS_18000[] = {{0, 0},  {1, 1},  {2, 1},   {6, 1},  {7, 0},   {9, 17},
                                   {10, 18}, {15, 1}, {13, 150}, {14, 0}, {11, 16}, {12, 0}};
constexpr Pair DEFAULTS_18092[] = {{0, 1},  {1, 1},   {2, 1},  {6, 3},   {7, 81}, {9, 0},
                                   {10, 0}, {13, 150}, {14, 0}, {11, 23}, {12, 1}};

template <size_t N>
constexpr CardTypeDefaults defaults(const Pair (&pairs)[N])
{
    return {pairs, N};
}
// Indexed by card type.
constexpr CardTypeDefaults CARD_TYPE_DEFAULTS[8] = {
    {nullptr, 0},           defaults(DEFAULTS_A),     defaults(DEFAULTS_B),     defaults(DEFAULTS_FELICA),
    defaults(DEFAULTS_15693), defaults(DEFAULTS_EPC), defaults(DEFAULTS_18000), defaults(DEFAULTS_18092)};

// The registers a protocol selection writes, in writing order.
constexpr uint8_t PROTOCOL_REGISTERS[15] = {0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
                                            0x30, 0x31, 0x33, 0x35, 0x37, 0x38, 0x39};
bool isReceptionRegister(uint8_t reg) { return reg == 0x2D || reg == 0x35 || reg == 0x37 || reg == 0x38 || reg == 0x39; }

using ProtocolTable = uint8_t[15];
constexpr ProtocolTable PROTOCOL_TABLES[17] = {
    {0x8E, 0x15, 0x11, 0x0A, 0x18, 0x18, 0x0F, 0x27, 0x00, 0xC0, 0xCF, 0x04, 0x3F, 0x12, 0x0A}, // T0
    {0x8E, 0x12, 0x11, 0x0A, 0x18, 0x18, 0x0F, 0x10, 0x00, 0xC0, 0xCF, 0x05, 0x3F, 0x12, 0x02}, // T1
    {0x8E, 0x12, 0x11, 0x0A, 0x18, 0x18, 0x0F, 0x08, 0x00, 0xC0, 0xCF, 0x06, 0x3F, 0x12, 0x0A}, // T2
    {0x8F, 0xDB, 0x11, 0x0A, 0x18, 0x18, 0x0F, 0x02, 0x00, 0xC0, 0xCF, 0x07, 0x3F, 0x12, 0x02}, // T3
    {0x8F, 0x11, 0x01, 0x0A, 0x7B, 0x7B, 0x08, 0x00, 0x00, 0x09, 0x05, 0x34, 0x3F, 0x12, 0x0A}, // T4
    {0x8F, 0x11, 0x01, 0x0A, 0x7B, 0x7B, 0x08, 0x00, 0x00, 0x01, 0x05, 0x35, 0x3F, 0x12, 0x02}, // T5
    {0x8F, 0x11, 0x01, 0x0A, 0x7B, 0x7B, 0x08, 0x00, 0x00, 0x01, 0x05, 0x36, 0x3F, 0x12, 0x09}, // T6
    {0x8F, 0x11, 0x01, 0x0A, 0x7B, 0x7B, 0x08, 0x00, 0x00, 0x01, 0x05, 0x37, 0x3F, 0x12, 0x02}, // T7
    {0x8F, 0x17, 0x01, 0x0A, 0x09, 0x09, 0x08, 0x00, 0x03, 0x80, 0x01, 0x05, 0x3F, 0x12, 0x02}, // T8
    {0x8F, 0x17, 0x01, 0x0A, 0x09, 0x09, 0x08, 0x00, 0x03, 0x80, 0x01, 0x06, 0x3F, 0x12, 0x02}, // T9
    {0x8F, 0x10, 0x01, 0x0A, 0x7B, 0x7B, 0x08, 0x00, 0x00, 0x88, 0x0F, 0x03, 0x44, 0x12, 0x06}, // T10
    {0x8F, 0x10, 0x01, 0x0A, 0x74, 0x7B, 0x18, 0x00, 0x00, 0x50, 0x0F, 0x03, 0x4E, 0x12, 0x06}, // T11
    {0x8F, 0x10, 0x01, 0x0A, 0x11, 0x91, 0x09, 0x00, 0x00, 0x80, 0x01, 0x04, 0x36, 0x12, 0x0A}, // T12
    {0x8F, 0x10, 0x01, 0x0A, 0x7B, 0x7B, 0x08, 0x00, 0x00, 0x88, 0x0F, 0x02, 0x44, 0x12, 0x06}, // T13
    {0x8F, 0x10, 0x01, 0x0A, 0x11, 0x91, 0x09, 0x00, 0x00, 0x80, 0x01, 0x05, 0x36, 0x12, 0x0A}, // T14
    {0x8F, 0x10, 0x01, 0x0A, 0x11, 0x91, 0x09, 0x00, 0x00, 0x80, 0x01, 0x03, 0x36, 0x12, 0x0A}, // T15
    {0x8F, 0x10, 0x01, 0x0A, 0x11, 0x91, 0x09, 0x00, 0x00, 0x80, 0x01, 0x04, 0x36, 0x12, 0x0A}, // T16
};

// Host serial-speed codes and their register 0x3B values.
constexpr uint8_t SERIAL_SPEEDS[12] = {0xFA, 0xEB, 0xDA, 0xCB, 0xAB, 0x9A, 0x7A, 0x74, 0x5A, 0x3A, 0x1C, 0x15};

constexpr int NO_TABLE = -1;
struct RateSelection {
    uint8_t txProtocol;
    int txTable;
    uint8_t rxProtocol;
    int rxTable;
};

// The protocol numbers and tables of a pair of rate codes, or an error.
uint16_t selectRates(uint8_t cardType, uint16_t tx, uint16_t rx, uint16_t sub, RateSelection* out)
{
    switch (cardType) {
    case CARD_TYPE_ISO14443A:
        if (tx > 3 || rx > 3)
            return INVALID;
        *out = {uint8_t(tx), int(tx), uint8_t(rx), int(rx)};
        return 0;
    case CARD_TYPE_ISO14443B:
        if (tx > 3 || rx > 3)
            return INVALID;
        *out = {uint8_t(4 + tx), int(4 + tx), uint8_t(4 + rx), int(4 + rx)};
        return 0;
    case CARD_TYPE_FELICA:
        if (tx != rx || (tx != 1 && tx != 2))
            return INVALID;
        *out = {uint8_t(7 + tx), int(7 + tx), uint8_t(7 + rx), NO_TABLE};
        return 0;
    case CARD_TYPE_ISO15693: {
        if (rx == 12 || rx == 14)
            return UNSUPPORTED;
        if (tx != 10 && tx != 11)
            return INVALID;
        const uint8_t txProtocol = tx == 10 ? 12 : 10;
        if (rx == 13 && sub <= 1)
            *out = {txProtocol, NO_TABLE, uint8_t(sub == 0 ? 10 : 12), 13};
        else if (rx == 15)
            *out = {txProtocol, NO_TABLE, 11, 10};
        else
            return INVALID;
        return 0;
    }
    case CARD_TYPE_EPC_UID:
        if (tx != 16 || rx != 16)
            return INVALID;
        *out = {13, 11, 13, NO_TABLE};
        return 0;
    case CARD_TYPE_ISO18000P3M3:
        if (tx != 17 || (sub != 1 && sub != 2) || (rx != 18 && rx != 19))
            return INVALID;
        if (rx == 18)
            *out = sub == 1 ? RateSelection{14, NO_TABLE, 14, 16} : RateSelection{14, NO_TABLE, 16, 14};
        else
            *out = sub == 1 ? RateSelection{14, NO_TABLE, 15, 15} : RateSelection{14, NO_TABLE, 17, 12};
        return 0;
    case CARD_TYPE_ISO18092_PASSIVE: {
        if (tx > 2 || rx > 2)
            return INVALID;
        static constexpr uint8_t numbers[3] = {0, 8, 9};
        *out = {numbers[tx], int(numbers[tx]), numbers[rx], int(numbers[rx])};
        return 0;
    }
    default:
        return INVALID;
    }
}

uint16_t writeIfChanged(HwRc663* hw, uint8_t reg, uint8_t keep, uint8_t set)
{
    uint8_t value = 0;
    if (const uint16_t s = rc663Read(hw, reg, &value))
        return s;
    const uint8_t changed = uint8_t((value & keep) | set);
    return changed == value ? 0 : rc663Write(hw, reg, changed);
}

// Options 0, 1, 2, 3 and 12: framing bits of the current card type.
uint16_t setFrameOption(HwRc663* hw, uint16_t option, uint16_t value)
{
    const uint8_t type = hw->cardType;
    switch (option) {
    case CFG_PARITY: {
        uint8_t bits = 0xC0;
        if (type == CARD_TYPE_ISO18092_PASSIVE)
            bits = uint8_t((hw->shadow[CFG_TX_RATE] == 0 ? 0x80 : 0) | (hw->shadow[CFG_RX_RATE] == 0 ? 0x40 : 0));
        return writeIfChanged(hw, REG_FRAME_CON, uint8_t(~bits), value ? bits : 0);
    }
    case CFG_TX_CRC:
    case CFG_RX_CRC: {
        const uint8_t reg = option == CFG_TX_CRC ? REG_TX_CRC : REG_RX_CRC;
        if (!value)
            return writeIfChanged(hw, reg, 0xFE, 0x00);
        if (type == CARD_TYPE_ISO18000P3M3)
            return writeIfChanged(hw, reg, 0x00, 0x7B);
        return writeIfChanged(hw, reg, 0xFF, 0x01);
    }
    case CFG_TX_LAST_BITS:
        if (value > 7)
            return INVALID;
        return rc663Modify(hw, REG_TX_DATA_NUM, 0xF8, uint8_t(value));
    case CFG_ASK100: {
        uint8_t bits = 0x07;
        if (value) {
            const uint16_t tx = hw->shadow[CFG_TX_RATE];
            if (type == CARD_TYPE_ISO14443A) {
                if (tx > 3)
                    return INTERNAL;
                bits = tx == 3 ? 0x87 : 0x86;
            } else if (type == CARD_TYPE_ISO18092_PASSIVE) {
                bits = tx == 0 ? 0x86 : 0x01;
            } else {
                bits = 0x01;
            }
        }
        return writeIfChanged(hw, REG_DRV_MODE, 0xF8, bits);
    }
    default:
        return INTERNAL;
    }
}

uint16_t setRxWait(HwRc663* hw, uint16_t value)
{
    const uint16_t rx = hw->shadow[CFG_RX_RATE];
    uint8_t reg = 0;
    if (rx <= 3) {
        reg = uint8_t(value);
    } else if (rx == 13 || rx == 16) {
        if (value > 31)
            return INVALID;
        reg = uint8_t(0x80 | value * 4);
    } else if (rx == 15 || rx == 18 || rx == 19) {
        if (value > 63)
            return INVALID;
        reg = uint8_t(0x80 | value * 2);
    } else {
        return INTERNAL;
    }
    return rc663Write(hw, REG_RX_WAIT, reg);
}

uint16_t setTxWait(HwRc663* hw, uint16_t microseconds)
{
    const uint16_t tx = hw->shadow[CFG_TX_RATE];
    float factor = 0;
    if (tx <= 3)
        factor = float(tx + 1) * 4.72f;
    else if (tx == 10 || tx == 11)
        factor = 9.44f;
    else if (tx == 16 || tx == 17)
        factor = 4.72f;
    else
        return INTERNAL;
    const uint32_t n = uint32_t(std::ceil(float(microseconds) / factor));
    const uint32_t units = n <= 8 ? 0 : n - 8;
    if (units >= 2048)
        return INVALID;
    if (const uint16_t s = rc663Modify(hw, REG_TX_WAIT_CTRL, 0xC7, uint8_t(0xC0 | ((units >> 8) & 0x07) << 3)))
        return s;
    return rc663Write(hw, REG_TX_WAIT_LO, uint8_t(units));
}

// Writes the fifteen protocol registers from the transmit and receive tables.
uint16_t writeProtocolRegisters(HwRc663* hw, int txTable, int rxTable)
{
    if (txTable == NO_TABLE && rxTable == NO_TABLE)
        return INTERNAL;
    for (int i = 0; i < 15; ++i) {
        const uint8_t reg = PROTOCOL_REGISTERS[i];
        const bool fromRx = (isReceptionRegister(reg) && rxTable != NO_TABLE) || txTable == NO_TABLE;
        uint8_t value = PROTOCOL_TABLES[size_t(fromRx ? rxTable : txTable) % 17][i];
        if (reg == REG_DRV_MODE) {
            uint8_t current = 0;
            if (const uint16_t s = rc663Read(hw, reg, &current))
                return s;
            value = uint8_t((value & 0xF7) | (current & 0x08)); // the field stays as it is
        }
        if (const uint16_t s = rc663Write(hw, reg, value))
            return s;
    }
    return 0;
}

uint16_t writeRegisterTable(HwRc663* hw, const RegisterTable* table)
{
    for (int i = 0; i < HwRc663::TABLE_ENTRIES && table[i].reg != 0; ++i)
        if (const uint16_t s = rc663Write(hw, uint8_t(table[i].reg), uint8_t(table[i].value)))
            return s;
    return 0;
}

uint16_t setStartSymbol(HwRc663* hw, uint16_t value)
{
    const uint8_t type = hw->cardType;
    if (type < CARD_TYPE_ISO15693 || type > CARD_TYPE_ISO18000P3M3)
        return USE_CONDITION;
    if (value > 7 || value == 3)
        return UNSUPPORTED;
    const bool fits = ((value == 1 || value == 2 || value == 4) && type == CARD_TYPE_EPC_UID) ||
                      (value == 5 && type == CARD_TYPE_ISO15693) ||
                      ((value == 6 || value == 7) && type == CARD_TYPE_ISO18000P3M3) || value == 0;
    if (!fits)
        return INVALID;
    static constexpr uint8_t bits[8] = {0, 3, 1, 0, 2, 3, 1, 2};
    if (const uint16_t s = rc663Modify(hw, REG_FRAME_CON, 0xFC, bits[value]))
        return s;
    hw->startSymbol = uint8_t(value);
    return 0;
}

uint16_t setEndSymbol(HwRc663* hw, uint16_t value)
{
    if (hw->cardType != CARD_TYPE_EPC_UID)
        return USE_CONDITION;
    if (value != 0 && value != 3)
        return INVALID;
    if (const uint16_t s = rc663Modify(hw, REG_FRAME_CON, 0xF3, value == 3 ? 0x0C : 0x00))
        return s;
    hw->endSymbol = uint8_t(value);
    return 0;
}

uint16_t setFifoMode(HwRc663* hw, uint16_t value)
{
    if (value > 1)
        return INVALID;
    if (const uint16_t s = rc663Write(hw, REG_FIFO_CONTROL, value ? 0x14 : 0x90))
        return s;
    if (const uint16_t s = rc663Write(hw, REG_WATER_LEVEL, value ? 0xFF : 0xFE))
        return s;
    if (!value)
        hw->maxPrecached = std::min<uint16_t>(hw->maxPrecached, 255);
    hw->fifoMode = uint8_t(value);
    return 0;
}

// Options 0 to 16 that go to the chip; the shadow keeps the value on success.
uint16_t setChipOption(HwRc663* hw, uint16_t option, uint16_t value)
{
    switch (option) {
    case CFG_PARITY:
    case CFG_TX_CRC:
    case CFG_RX_CRC:
    case CFG_TX_LAST_BITS:
    case CFG_ASK100:
        return setFrameOption(hw, option, value);
    case CFG_RX_LAST_BITS:
        return UNSUPPORTED;
    case CFG_RX_ALIGN:
        if (value > 7)
            return INVALID;
        return rc663Modify(hw, REG_RX_BIT_CTRL, 0x8F, uint8_t(value << 4));
    case CFG_RX_WAIT:
        return setRxWait(hw, value);
    case CFG_TX_WAIT_US:
        return setTxWait(hw, value);
    case CFG_CLEAR_AFTER_COLLISION:
        return rc663Modify(hw, REG_RX_BIT_CTRL, 0x7F, value ? 0x00 : 0x80);
    case CFG_TX_RATE:
        if (hw->cardType == CARD_TYPE_FELICA)
            return rc663SetDataRates(hw, value, value, hw->shadow[CFG_SUBCARRIER]);
        if (hw->cardType == CARD_TYPE_ISO18092_PASSIVE)
            hw->shadow[CFG_ASK100] = value == 0 ? 1 : 0;
        return rc663SetDataRates(hw, value, hw->shadow[CFG_RX_RATE], hw->shadow[CFG_SUBCARRIER]);
    case CFG_RX_RATE:
        if (hw->cardType == CARD_TYPE_FELICA)
            return rc663SetDataRates(hw, value, value, hw->shadow[CFG_SUBCARRIER]);
        return rc663SetDataRates(hw, hw->shadow[CFG_TX_RATE], value, hw->shadow[CFG_SUBCARRIER]);
    case CFG_MOD_INDEX:
        if (value > 31)
            return INVALID;
        return rc663Modify(hw, REG_TX_AMP, 0xE0, uint8_t(value));
    case CFG_TIMEOUT_US:
    case CFG_TIMEOUT_MS: {
        const uint8_t unit = option == CFG_TIMEOUT_MS ? HW_UNIT_MS : HW_UNIT_US;
        if (const uint16_t s = rc663SetTimeout(hw, unit, value))
            return s;
        hw->timeoutUnit = unit;
        return 0;
    }
    case CFG_SUBCARRIER:
        if (hw->cardType != CARD_TYPE_ISO15693 && hw->cardType != CARD_TYPE_ISO18000P3M3)
            return USE_CONDITION;
        return rc663SetDataRates(hw, hw->shadow[CFG_TX_RATE], hw->shadow[CFG_RX_RATE], value);
    case CFG_TIMING_MODE: {
        const uint8_t high = uint8_t(value >> 8), low = uint8_t(value);
        if (high > 1 || low > 2)
            return INVALID;
        if (low == 2)
            return UNSUPPORTED;
        hw->measuredUs = 0;
        return 0;
    }
    default:
        return UNSUPPORTED;
    }
}

} // namespace

uint16_t rc663FrameDelay(uint8_t cardType, uint16_t rxCode, uint16_t subcarrier, bool extra, uint16_t* microseconds)
{
    uint16_t value = 0, term = 0;
    switch (cardType) {
    case CARD_TYPE_ISO14443A: {
        static constexpr uint16_t delays[4] = {17, 49, 45, 42};
        value = delays[std::min<uint16_t>(rxCode, 3)];
        term = 15;
        break;
    }
    case CARD_TYPE_ISO14443B:
        term = 15;
        break;
    case CARD_TYPE_FELICA:
        value = rxCode == 1 ? 322 : rxCode == 2 ? 165 : 0;
        break;
    case CARD_TYPE_ISO15693:
        value = rxCode == 13 ? 193 : rxCode == 15 ? 89 : 0;
        term = rxCode == 13 ? 120 : 60;
        break;
    case CARD_TYPE_EPC_UID:
        value = 61;
        break;
    case CARD_TYPE_ISO18000P3M3:
        if (rxCode == 18)
            value = subcarrier == 1 ? 75 : 11;
        else if (rxCode == 19)
            value = subcarrier == 1 ? 121 : 47;
        else
            return INTERNAL;
        break;
    case CARD_TYPE_ISO18092_PASSIVE:
        value = rxCode == 0 ? 17 : rxCode == 1 ? 322 : rxCode == 2 ? 165 : 0;
        term = rxCode == 0 ? 15 : 0;
        break;
    default:
        return INTERNAL;
    }
    *microseconds = uint16_t(value + (extra ? term : 0));
    return 0;
}

uint16_t rc663SetDataRates(HwRc663* hw, uint16_t txCode, uint16_t rxCode, uint16_t subcarrier)
{
    RateSelection selection{};
    if (const uint16_t s = selectRates(hw->cardType, txCode, rxCode, subcarrier, &selection))
        return s;
    if (const uint16_t s = rc663LoadProtocol(hw, selection.txProtocol, selection.rxProtocol))
        return s;
    // The new codes are in force for the options re-applied below.
    const uint16_t oldTx = hw->shadow[CFG_TX_RATE], oldRx = hw->shadow[CFG_RX_RATE], oldSub = hw->shadow[CFG_SUBCARRIER];
    hw->shadow[CFG_TX_RATE] = txCode;
    hw->shadow[CFG_RX_RATE] = rxCode;
    hw->shadow[CFG_SUBCARRIER] = subcarrier;
    uint16_t s = 0;
    if (hw->loadRegMode) {
        const LoadRegDescriptor* d = hw->loadRegDescriptor;
        s = d ? rc663LoadReg(hw, uint16_t(d->addressHigh << 8 | d->addressLow), d->firstRegister, d->count)
              : status(RL_USE_CONDITION);
    } else {
        s = writeProtocolRegisters(hw, selection.txTable, selection.rxTable);
        if (!s)
            s = setFrameOption(hw, CFG_ASK100, hw->shadow[CFG_ASK100]);
        if (!s)
            s = setTxWait(hw, hw->shadow[CFG_TX_WAIT_US]);
    }
    for (uint16_t option : {CFG_PARITY, CFG_TX_CRC, CFG_RX_CRC, CFG_TX_LAST_BITS})
        if (!s)
            s = setFrameOption(hw, option, hw->shadow[option]);
    if (!s && hw->cardType == CARD_TYPE_ISO14443A)
        s = writeRegisterTable(hw, hw->typeA);
    if (!s && hw->cardType == CARD_TYPE_ISO14443B)
        s = writeRegisterTable(hw, hw->typeB);
    if (s) {
        hw->shadow[CFG_TX_RATE] = oldTx;
        hw->shadow[CFG_RX_RATE] = oldRx;
        hw->shadow[CFG_SUBCARRIER] = oldSub;
    }
    return s;
}

uint16_t rc663ApplyProtocolSettings(void* block, uint8_t cardType)
{
    HwRc663* hw = rc663(block);
    if (cardType) {
        hw->cardType = cardType;
        hw->timeoutUnit = HW_UNIT_US;
    }
    if (hw->cardType < CARD_TYPE_ISO14443A || hw->cardType > CARD_TYPE_ISO18092_PASSIVE)
        return INVALID;
    const CardTypeDefaults& list = CARD_TYPE_DEFAULTS[hw->cardType];
    if (cardType) {
        if (cardType == CARD_TYPE_ISO18000P3M3)
            hw->startSymbol = 7;
        static constexpr std::pair<uint8_t, uint8_t> timers[] = {{0x0F, 0x98}, {0x14, 0x92}, {0x19, 0x20},
                                                                 {0x1A, 0x03}, {0x1B, 0xFF}, {0x1E, 0x00}};
        for (const auto& [reg, value] : timers)
            if (const uint16_t s = rc663Write(hw, reg, value))
                return s;
        if (const uint16_t s = setFifoMode(hw, hw->fifoMode))
            return s;
        if (const uint16_t s = rc663Write(hw, REG_RX_BIT_CTRL, 0x80))
            return s;
        if (const uint16_t s = rc663Write(hw, 0x34, 0x00))
            return s;
        std::fill(hw->shadow, hw->shadow + 8, 0);
        for (size_t i = 0; i < list.count; ++i)
            hw->shadow[list.pairs[i].first] = list.pairs[i].second;
    }
    if (const uint16_t s = rc663SetDataRates(hw, hw->shadow[CFG_TX_RATE], hw->shadow[CFG_RX_RATE],
                                             hw->shadow[CFG_SUBCARRIER]))
        return s;
    for (size_t i = 0; i < list.count; ++i) {
        const uint16_t option = list.pairs[i].first;
        const bool byRates = option <= CFG_RX_CRC || option == CFG_TX_RATE || option == CFG_RX_RATE ||
                             option == CFG_SUBCARRIER;
        const bool otherUnit = (option == CFG_TIMEOUT_US && hw->timeoutUnit != HW_UNIT_US) ||
                               (option == CFG_TIMEOUT_MS && hw->timeoutUnit != HW_UNIT_MS);
        const bool fromEeprom = hw->loadRegMode && (option == CFG_RX_WAIT || option == CFG_TX_WAIT_US ||
                                                    option == CFG_MOD_INDEX || option == CFG_ASK100);
        if (byRates || otherUnit || fromEeprom)
            continue;
        if (const uint16_t s = rc663SetConfig(hw, option, hw->shadow[option]))
            return s;
    }
    return rc663SetConfig(hw, CFG_CRYPTO1_OFF, 1);
}

uint16_t rc663SetConfig(void* block, uint16_t option, uint16_t value)
{
    HwRc663* hw = rc663(block);
    if (option < HwRc663::SHADOW_OPTIONS) {
        const uint16_t s = setChipOption(hw, option, value);
        if (!s)
            hw->shadow[option] = value;
        return s;
    }
    switch (option) {
    case CFG_FIELD_OFF_TIME:
        if (value == 0)
            return INVALID;
        hw->fieldOffTime = value;
        return 0;
    case CFG_FIELD_RECOVERY_TIME:
        hw->fieldRecoveryTime = value;
        return 0;
    case CFG_START_SYMBOL:
        return setStartSymbol(hw, value);
    case CFG_END_SYMBOL:
        return setEndSymbol(hw, value);
    case CFG_CRYPTO1_OFF:
        return value ? writeIfChanged(hw, REG_STATUS, 0xDF, 0x00) : 0;
    case CFG_TXBUF_OFFSET:
        hw->additionalInfo = value;
        return 0;
    case CFG_RXBUF_START:
        if (value >= hw->rxSize - hw->rxStart)
            return OVERFLOW;
        hw->rxStart = value;
        return 0;
    case CFG_TXBUF_LENGTH:
        if (value > hw->txSize)
            return OVERFLOW;
        hw->txLength = value;
        return 0;
    case CFG_TXBUF_BYTE:
        if (hw->additionalInfo >= hw->txSize)
            return OVERFLOW;
        hw->txBuffer[hw->additionalInfo] = uint8_t(value);
        return 0;
    case CFG_MAX_PRECACHED:
        if (value > (hw->fifoMode ? 512 : 255))
            return INVALID;
        hw->maxPrecached = value;
        return 0;
    case CFG_BUS_MODE:
        if (value > 2)
            return INVALID;
        hw->busMode = uint8_t(value);
        return 0;
    case CFG_SERIAL_SPEED:
        if (value > 11)
            return INVALID;
        return rc663Write(hw, REG_SERIAL_SPEED, SERIAL_SPEEDS[value]);
    case CFG_FLAG_50:
        hw->flag50 = value ? 1 : 0;
        return 0;
    case CFG_IMPL_MODE:
        return setFifoMode(hw, value);
    case CFG_LOAD_REG_MODE:
        if (value && !hw->loadRegDescriptor)
            return USE_CONDITION;
        hw->loadRegMode = value ? 1 : 0;
        return 0;
    case CFG_LAYER4_FRAME:
        hw->layer4Frame = uint8_t(value);
        return 0;
    default:
        return UNSUPPORTED;
    }
}

uint16_t rc663GetConfig(void* block, uint16_t option, uint16_t* value)
{
    HwRc663* hw = rc663(block);
    switch (option) {
    case CFG_RX_LAST_BITS:
    case CFG_TXBUF_OFFSET:
        *value = hw->additionalInfo;
        return 0;
    case CFG_RX_ALIGN:
        return UNSUPPORTED;
    case CFG_TIMEOUT_US:
        if (hw->timeoutUnit == HW_UNIT_MS) {
            if (hw->shadow[CFG_TIMEOUT_MS] > 65)
                return status(RL_PARAMETER_OVERFLOW);
            *value = uint16_t(hw->shadow[CFG_TIMEOUT_MS] * 1000);
        } else {
            *value = hw->shadow[CFG_TIMEOUT_US];
        }
        return 0;
    case CFG_TIMEOUT_MS:
        *value = hw->timeoutUnit == HW_UNIT_MS ? hw->shadow[CFG_TIMEOUT_MS] : uint16_t(hw->shadow[CFG_TIMEOUT_US] / 1000);
        return 0;
    case CFG_TIMING_US:
        if (hw->measuredUs >= 65536)
            return status(RL_PARAMETER_OVERFLOW);
        *value = uint16_t(hw->measuredUs);
        hw->measuredUs = 0;
        return 0;
    case CFG_TIMING_MS: {
        const uint32_t measured = hw->measuredUs;
        hw->measuredUs = 0;
        if (measured > 65535000u)
            return status(RL_PARAMETER_OVERFLOW);
        *value = uint16_t(measured / 1000);
        return 0;
    }
    case CFG_FIELD_OFF_TIME:
        *value = hw->fieldOffTime;
        return 0;
    case CFG_FIELD_RECOVERY_TIME:
        *value = hw->fieldRecoveryTime;
        return 0;
    case CFG_START_SYMBOL:
        *value = hw->startSymbol;
        return 0;
    case CFG_END_SYMBOL:
        *value = hw->endSymbol;
        return 0;
    case CFG_CRYPTO1_OFF: {
        uint8_t reg = 0;
        if (const uint16_t s = rc663Read(hw, REG_STATUS, &reg))
            return s;
        *value = (reg & 0x20) ? 0 : 1;
        return 0;
    }
    case CFG_RXBUF_START:
        *value = hw->rxStart;
        return 0;
    case CFG_RXBUF_SIZE:
        *value = uint16_t(hw->rxSize - hw->rxStart);
        return 0;
    case CFG_TXBUF_SIZE:
        *value = hw->txSize;
        return 0;
    case CFG_TXBUF_LENGTH:
        *value = hw->txLength;
        return 0;
    case CFG_TXBUF_BYTE:
        if (hw->additionalInfo >= hw->txSize)
            return OVERFLOW;
        *value = hw->txBuffer[hw->additionalInfo];
        return 0;
    case CFG_MAX_PRECACHED:
        *value = hw->maxPrecached;
        return 0;
    case CFG_BUS_MODE:
        *value = hw->busMode;
        return 0;
    case CFG_SERIAL_SPEED: {
        uint8_t reg = 0;
        if (const uint16_t s = rc663Read(hw, REG_SERIAL_SPEED, &reg))
            return s;
        const uint8_t* found = std::find(SERIAL_SPEEDS, SERIAL_SPEEDS + 12, reg);
        if (found == SERIAL_SPEEDS + 12)
            return INTERNAL;
        *value = uint16_t(found - SERIAL_SPEEDS);
        return 0;
    }
    case CFG_FLAG_50:
        *value = hw->flag50;
        return 0;
    case CFG_IMPL_MODE:
        *value = hw->fifoMode;
        return 0;
    case CFG_LOAD_REG_MODE:
        *value = hw->loadRegMode;
        return 0;
    case CFG_LAYER4_FRAME:
        *value = hw->layer4Frame;
        return 0;
    default:
        if (option < HwRc663::SHADOW_OPTIONS) {
            *value = hw->shadow[option];
            return 0;
        }
        return UNSUPPORTED;
    }
}
