#include "CRC663Base.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "CDeadline.h"
#include "Log.h"
#include "hal/CIdent.h"

namespace {

constexpr uint8_t REG_COMMAND = 0x00;
constexpr uint8_t REG_FIFO_CONTROL = 0x02;
constexpr uint8_t CMD_IDLE = 0x00;
constexpr uint8_t CMD_WRITE_E2 = 0x08;
constexpr uint8_t CMD_READ_E2 = 0x0A;
constexpr uint8_t CMD_SOFT_RESET = 0x1F;
constexpr uint16_t CONFIG_ADDRESS = 0x00C0;
constexpr uint32_t IDLE_WAIT_MS = 1000;

const uint8_t NOT_CACHEABLE[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                 0x12, 0x13, 0x16, 0x17, 0x18, 0x1C, 0x1D, 0x21, 0x22, 0x23, 0x26, 0x27,
                                 0x34, 0x3A, 0x3B, 0x42, 0x43, 0x44, 0x45, 0x46, 0x49, 0x7F};
const uint8_t ALLOWED_CUSTOM[] = {0x28, 0x2B, 0x2C, 0x2D, 0x37, 0x38, 0x39};
const int CUSTOM_BOARDS[] = {1, 2, 4, 17};

using Defaults = std::vector<std::pair<uint8_t, uint8_t>>;
// Board defaults by board type, Type A then Type B.
const std::map<int, std::pair<Defaults, Defaults>> BOARD_DEFAULTS = {
    {7, {{{0x29, 0x15}, {0x37, 0x2F}, {0x39, 0x02}}, {{0x29, 0x0D}, {0x37, 0x3E}, {0x39, 0x02}}}},
    {11, {{{0x37, 0x4F}}, {{0x37, 0x4F}}}},
};

int boardType()
{
    hal::CIdent ident;
    ident.open();
    return ident.getBoardType();
}

template <typename T, size_t N>
bool contains(const T (&list)[N], T value)
{
    return std::find(list, list + N, value) != list + N;
}

} // namespace

bool CRegCache::isCacheable(uint8_t reg) { return !contains(NOT_CACHEABLE, reg); }

void CRegCache::clear() { std::fill(m_entries.begin(), m_entries.end(), Entry{}); }

bool CRegCache::get(uint8_t reg, uint8_t* value) const
{
    if (reg >= m_entries.size() || !isCacheable(reg) || !m_entries[reg].valid)
        return false;
    *value = m_entries[reg].value;
    return true;
}

void CRegCache::set(uint8_t reg, uint8_t value)
{
    if (reg < m_entries.size() && isCacheable(reg))
        m_entries[reg] = {true, value};
}

bool CRegCache::holds(uint8_t reg, uint8_t value) const
{
    uint8_t cached = 0;
    return get(reg, &cached) && cached == value;
}

const char* CRC663Base::typeName(int type)
{
    switch (type) {
    case 0:
        return "Type A";
    case 1:
        return "Type B";
    default:
        return "Unknown type";
    }
}

bool CRC663Base::reset()
{
    nfc::logInfo("Resetting CL RC663...");
    writeReg(REG_COMMAND, CMD_SOFT_RESET);
    waitIdle();
    return init();
}

bool CRC663Base::waitIdle()
{
    CDeadline deadline;
    deadline.startMs(IDLE_WAIT_MS);
    do {
        uint8_t command = 0xFF;
        if (readReg(REG_COMMAND, &command) && (command & 0x1F) == 0)
            return true;
    } while (!deadline.expired());
    return false;
}

bool CRC663Base::flushFifo()
{
    uint8_t control = 0;
    if (!readReg(REG_FIFO_CONTROL, &control))
        return false;
    return writeReg(REG_FIFO_CONTROL, uint8_t(control | 0x10));
}

bool CRC663Base::readEeprom(uint16_t address, uint8_t count, uint8_t* buffer)
{
    writeReg(REG_COMMAND, CMD_IDLE);
    waitIdle();
    flushFifo();
    const uint8_t request[3] = {uint8_t(address >> 8), uint8_t(address), count};
    writeFIFO(request, 3);
    writeReg(REG_COMMAND, CMD_READ_E2);
    waitIdle();
    return readFIFO(buffer, count);
}

void CRC663Base::writeEeprom(uint16_t address, const uint8_t* data, uint32_t length)
{
    writeReg(REG_COMMAND, CMD_IDLE);
    waitIdle();
    flushFifo();
    const uint8_t header[2] = {uint8_t(address >> 8), uint8_t(address)};
    writeFIFO(header, 2);
    writeFIFO(data, length);
    writeReg(REG_COMMAND, CMD_WRITE_E2);
    waitIdle();
}

bool CRC663Base::readConfigBlock(ConfigBlock* block)
{
    ConfigBlock read{};
    readEeprom(CONFIG_ADDRESS, sizeof read, reinterpret_cast<uint8_t*>(&read));
    if (read.tag != 'R')
        return false;
    *block = read;
    return true;
}

bool CRC663Base::ledOrderFlag()
{
    ConfigBlock block{};
    if (!readConfigBlock(&block)) {
        nfc::logInfo("No config found in EEPROM");
        return false;
    }
    return block.version > 1 && (block.flags & 0x80);
}

void CRC663Base::loadCustomRegisters(int type, RegisterTable* table, uint32_t capacity)
{
    if (!contains(CUSTOM_BOARDS, boardType())) {
        nfc::logInfo("Custom registers for '%s' are not allowed for current Board Type\n", typeName(type));
        return;
    }
    ConfigBlock block{};
    if (!readConfigBlock(&block)) {
        nfc::logInfo("No custom registers defined for '%s'\n", typeName(type));
        return;
    }
    if (block.version == 0 || (type != 0 && type != 1))
        return;
    const uint8_t* descriptor = type == 0 ? block.typeA : block.typeB;
    const uint8_t count = uint8_t(std::min<uint32_t>(descriptor[3], capacity));
    if (count == 0) {
        nfc::logInfo("Zero custom registers defined for '%s'\n", typeName(type));
        return;
    }
    const uint16_t address = uint16_t(descriptor[1] << 8 | descriptor[2]);
    nfc::logInfo("Load %d custom registers for '%s' from address 0x%04x:\n", count, typeName(type), address);
    std::memset(table, 0, sizeof(RegisterTable) * capacity);
    uint8_t values[256] = {};
    if (!readEeprom(address, count, values))
        return; // the table stays zeroed
    uint32_t filled = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t reg = uint8_t(descriptor[0] + i);
        if (contains(ALLOWED_CUSTOM, reg)) {
            nfc::logInfo("0x%02X = %02Xh\n", reg, values[i]);
            table[filled++] = {reg, values[i]};
        } else {
            nfc::logInfo("Register 0x%02X is skipped\n", reg);
        }
    }
}

void CRC663Base::loadBoardDefaultRegisters(int type, RegisterTable* table, uint32_t capacity)
{
    std::memset(table, 0, sizeof(RegisterTable) * capacity);
    if (type != 0 && type != 1)
        return;
    const auto it = BOARD_DEFAULTS.find(boardType());
    if (it == BOARD_DEFAULTS.end())
        return;
    const Defaults& defaults = type == 0 ? it->second.first : it->second.second;
    for (uint32_t i = 0; i < defaults.size() && i < capacity; ++i)
        table[i] = {defaults[i].first, defaults[i].second};
}
