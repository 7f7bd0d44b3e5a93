#pragma once
// The RC663 front end: what both ways of reaching it share (register cache,
// reset, EEPROM access, the EEPROM configuration block, custom and board
// default registers for the hardware layer's register tables).
#include <cstdint>
#include <vector>

#include "CReaderBase.h"

// Last written values of the registers that may be answered from memory.
class CRegCache {
public:
    CRegCache() : m_entries(255) {}
    static bool isCacheable(uint8_t reg);
    void clear();
    bool get(uint8_t reg, uint8_t* value) const;
    void set(uint8_t reg, uint8_t value);
    // True when a write of this value can be skipped.
    bool holds(uint8_t reg, uint8_t value) const;

private:
    struct Entry {
        bool valid = false;
        uint8_t value = 0;
    };
    std::vector<Entry> m_entries;
};

// One entry of a register table the hardware layer loads per protocol.
struct RegisterTable {
    uint32_t reg;
    uint32_t value;
};

class CRC663Base : public CReaderBase {
public:
    // The EEPROM configuration block at 0x00C0.
    struct ConfigBlock {
        uint8_t tag;
        uint8_t version;
        uint8_t typeA[4];
        uint8_t typeB[4];
        uint8_t flags;
    };
    static_assert(sizeof(ConfigBlock) == 11);

    bool reset() override;
    virtual bool emdTransmit() = 0;

    bool waitIdle();
    bool flushFifo();
    bool readEeprom(uint16_t address, uint8_t count, uint8_t* buffer);
    void writeEeprom(uint16_t address, const uint8_t* data, uint32_t length);
    bool readConfigBlock(ConfigBlock* block);
    bool ledOrderFlag();
    void loadCustomRegisters(int type, RegisterTable* table, uint32_t capacity);
    void loadBoardDefaultRegisters(int type, RegisterTable* table, uint32_t capacity);
    static const char* typeName(int type);

protected:
    static bool versionAccepted(uint8_t version) { return (version & 0xFD) == 0x18; }
    CRegCache m_cache;
};
