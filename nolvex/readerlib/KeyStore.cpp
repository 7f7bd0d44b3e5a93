/*
 * Offers one interface to key stores kept in memory, in the reader chip's EEPROM or in a SAM. Each
 * store block begins with an id; operationsOf uses it to pick a table of functions, and the
 * keystore_ functions forward their arguments through that table. The software store keeps
 * entries, version slots and usage counters in arrays supplied by the caller, while the EEPROM
 * store writes key pairs through chip registers and cannot read them back. A software or EEPROM
 * block has to be set up by its init function before use, since that writes the id.
 */
#include "KeyStore.h"

#include <cstring>
#include <initializer_list>

#include "Hw.h"
#include "KeyStoreSam.h"

namespace {

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_KEYSTORE, code); }
constexpr uint16_t INVALID_BLOCK = status(RL_INVALID_BLOCK);
constexpr uint16_t INVALID = status(RL_INVALID_PARAMETER);
constexpr uint16_t UNSUPPORTED = status(RL_UNSUPPORTED_PARAMETER);
constexpr uint16_t NOT_OFFERED = status(RL_UNSUPPORTED_COMMAND);
// Marks an entry without a usage counter. It can never be a valid index, because counterCount is
// itself 16 bits wide.
constexpr uint16_t NO_COUNTER = 0xFFFF;

// ---- Software store ----

KeyStoreSw& sw(void* store) { return *static_cast<KeyStoreSw*>(store); }

// The slots form one flat array, row by row: with 4 versions per entry, key 3 starts at slot 12.
// The cast to size_t keeps the product from overflowing int.
KeyVersionSlot* slotsOf(KeyStoreSw& s, uint16_t keyNumber) { return s.slots + size_t(keyNumber) * s.versionsPerEntry; }

// The slot of an entry holding the version, or null.
KeyVersionSlot* findVersion(KeyStoreSw& s, uint16_t keyNumber, uint16_t version)
{
    // If several slots hold the same version, the first one wins. After keystore_init_sw all
    // versions are 0, so version 0 finds the first slot.
    KeyVersionSlot* slots = slotsOf(s, keyNumber);
    for (uint16_t i = 0; i < s.versionsPerEntry; ++i)
        if (slots[i].version == version)
            return &slots[i];
    return nullptr;
}

uint16_t swFormat(void* store, uint16_t keyNumber, uint16_t keyType)
{
    KeyStoreSw& s = sw(store);
    if (keyNumber >= s.entryCount || keyType > KEY_TYPE_MIFARE)
        return INVALID;
    // Formatting fixes the key type that later writes must match, and it detaches any usage
    // counter.
    s.entries[keyNumber] = {keyType, NO_COUNTER};
    KeyVersionSlot* slots = slotsOf(s, keyNumber);
    for (uint16_t i = 0; i < s.versionsPerEntry; ++i)
        slots[i] = KeyVersionSlot{};
    return 0;
}

// Shared by both ways of choosing a slot; callers have already checked the key number and the
// slot.
uint16_t writeSlot(KeyStoreSw& s, uint16_t keyNumber, KeyVersionSlot* slot, uint16_t keyType, const uint8_t* key,
                   uint16_t newVersion)
{
    // The type belongs to the whole entry, so a key of another type is refused. Changing the type
    // takes swFormat or swSetFullEntry.
    if (s.entries[keyNumber].keyType != keyType)
        return INVALID;
    // key must supply the full length for its type, for example 12 bytes for a MIFARE pair.
    std::memcpy(slot->key, key, keystore_key_length(keyType));
    slot->version = newVersion;
    return 0;
}

uint16_t swSetKeyAtPos(void* store, uint16_t keyNumber, uint16_t position, uint16_t keyType, const uint8_t* key,
                       uint16_t newVersion)
{
    KeyStoreSw& s = sw(store);
    if (keyNumber >= s.entryCount || position >= s.versionsPerEntry)
        return INVALID;
    return writeSlot(s, keyNumber, slotsOf(s, keyNumber) + position, keyType, key, newVersion);
}

uint16_t swSetKey(void* store, uint16_t keyNumber, uint16_t presentVersion, uint16_t keyType, const uint8_t* key,
                  uint16_t newVersion)
{
    KeyStoreSw& s = sw(store);
    if (keyNumber >= s.entryCount)
        return INVALID;
    // Here the slot is chosen by the version it holds now, not by its position; the new version
    // then replaces that one.
    KeyVersionSlot* slot = findVersion(s, keyNumber, presentVersion);
    if (!slot)
        return INVALID;
    return writeSlot(s, keyNumber, slot, keyType, key, newVersion);
}

uint16_t swGetKey(void* store, uint16_t keyNumber, uint16_t keyVersion, uint16_t bufferSize, uint8_t* key,
                  uint16_t* keyType)
{
    KeyStoreSw& s = sw(store);
    if (keyNumber >= s.entryCount)
        return INVALID;
    // The lookup comes before the counter, so asking for an unknown version does not use up a
    // read.
    const KeyVersionSlot* slot = findVersion(s, keyNumber, keyVersion);
    if (!slot)
        return INVALID;
    const KeyEntry& entry = s.entries[keyNumber];
    if (entry.counterRef != NO_COUNTER) {
        if (entry.counterRef >= s.counterCount)
            return INVALID;
        KeyUsageCounter& counter = s.counters[entry.counterRef];
        // With a limit of 2 and a count of 0, two reads pass and the third returns RL_KEY; a limit
        // of 0 blocks reading at once. Since the count stays at or below the largest limit, the
        // increment cannot wrap. Entries that refer to the same counter share its count.
        if (counter.count >= counter.limit)
            return status(RL_KEY);
        ++counter.count;
    }
    // The length comes from the entry's type, which is also returned so that the caller knows how
    // many bytes were written.
    const uint16_t length = keystore_key_length(entry.keyType);
    if (bufferSize < length)
        return status(RL_BUFFER_OVERFLOW);
    if (length)
        std::memcpy(key, slot->key, length);
    *keyType = entry.keyType;
    return 0;
}

uint16_t swSetCounterRef(void* store, uint16_t keyNumber, uint16_t counter)
{
    KeyStoreSw& s = sw(store);
    // NO_COUNTER does not pass this check, so a counter cannot be detached here; swFormat and
    // swSetFullEntry can do that.
    if (keyNumber >= s.entryCount || counter >= s.counterCount)
        return INVALID;
    s.entries[keyNumber].counterRef = counter;
    return 0;
}

uint16_t swSetFullEntry(void* store, uint16_t keyNumber, uint16_t keyType, uint16_t counterRef, uint16_t keyCount,
                        const uint8_t* keys, const uint16_t* versions)
{
    KeyStoreSw& s = sw(store);
    // All arguments are checked before the first write, so a refused call leaves the entry as it
    // was. Unlike swSetCounterRef, this accepts NO_COUNTER.
    if (keyNumber >= s.entryCount || keyType > KEY_TYPE_MIFARE || keyCount > s.versionsPerEntry ||
        (counterRef != NO_COUNTER && counterRef >= s.counterCount))
        return INVALID;
    s.entries[keyNumber] = {keyType, counterRef};
    const uint16_t length = keystore_key_length(keyType);
    KeyVersionSlot* slots = slotsOf(s, keyNumber);
    for (uint16_t i = 0; i < keyCount; ++i) {
        slots[i] = KeyVersionSlot{};
        // Keys lie packed one after another in the input: at 16 bytes each, the third starts at
        // byte 32.
        std::memcpy(slots[i].key, keys + size_t(i) * length, length);
        slots[i].version = versions[i];
    }
    return 0;
}

uint16_t swGetEntry(void* store, uint16_t keyNumber, uint16_t versionsSize, uint16_t* versions, uint16_t* versionCount,
                    uint16_t* keyType)
{
    KeyStoreSw& s = sw(store);
    if (keyNumber >= s.entryCount)
        return INVALID;
    // The caller's array needs room for all version slots of an entry, whether or not they have
    // been filled.
    if (versionsSize < s.versionsPerEntry)
        return status(RL_BUFFER_OVERFLOW);
    const KeyVersionSlot* slots = slotsOf(s, keyNumber);
    for (uint16_t i = 0; i < s.versionsPerEntry; ++i)
        versions[i] = slots[i].version;
    *versionCount = s.versionsPerEntry;
    *keyType = s.entries[keyNumber].keyType;
    return 0;
}

uint16_t swSetLimit(void* store, uint16_t counter, uint32_t limit)
{
    KeyStoreSw& s = sw(store);
    if (counter >= s.counterCount)
        return INVALID;
    // The count is kept, so a new limit at or below it blocks further reads immediately.
    s.counters[counter].limit = limit;
    return 0;
}

uint16_t swGetCounter(void* store, uint16_t counter, uint32_t* limit, uint32_t* count)
{
    KeyStoreSw& s = sw(store);
    if (counter >= s.counterCount)
        return INVALID;
    *limit = s.counters[counter].limit;
    *count = s.counters[counter].count;
    return 0;
}

// ---- EEPROM store: MIFARE key pairs in the RC663's key memory ----

constexpr uint8_t REG_COMMAND = 0x00;
constexpr uint8_t REG_FIFO_CONTROL = 0x02;
constexpr uint8_t REG_FIFO_DATA = 0x05;
constexpr uint8_t REG_IRQ0 = 0x06;
constexpr uint8_t REG_IRQ1 = 0x07;
constexpr uint8_t REG_ERROR = 0x0A;
constexpr uint8_t CMD_STORE_KEY_E2 = 0x0F;
// Fixed time given to the EEPROM write before its outcome is checked.
constexpr uint16_t STORE_TIME_MS = 6;

// Programs one pair of 6-byte keys with the chip's store-key command. The order matters: old
// interrupt flags and FIFO content are cleared first, then the key index and the 12 key bytes go
// into the FIFO, and the command is started last. A register access that fails ends the sequence
// at that point.
uint16_t storeKeyPair(void* hw, uint16_t keyNumber, const uint8_t* keys)
{
    // Writing 0x7F, with the top bit clear, resets the flags in these registers. A leftover idle
    // flag would otherwise look like a finished command below.
    for (uint8_t reg : {REG_IRQ0, REG_IRQ1})
        if (const uint16_t s = hwWriteRegister(hw, reg, 0x7F))
            return s;
    // Command 0 puts the chip in its idle state, ending whatever was running before the FIFO is
    // touched.
    if (const uint16_t s = hwWriteRegister(hw, REG_COMMAND, 0x00))
        return s;
    uint8_t control = 0;
    if (const uint16_t s = hwReadRegister(hw, REG_FIFO_CONTROL, &control))
        return s;
    // Bit 4 flushes the FIFO; the other bits of the register are preserved by reading it first.
    if (const uint16_t s = hwWriteRegister(hw, REG_FIFO_CONTROL, uint8_t(control | 0x10)))
        return s;
    // A pair occupies two consecutive key places, so key 5 starts at 10. The caller's limit of 127
    // gives at most 254, which still fits the byte.
    if (const uint16_t s = hwWriteRegister(hw, REG_FIFO_DATA, uint8_t(keyNumber * 2)))
        return s;
    for (int i = 0; i < 12; ++i)
        if (const uint16_t s = hwWriteRegister(hw, REG_FIFO_DATA, keys[i]))
            return s;
    if (const uint16_t s = hwWriteRegister(hw, REG_COMMAND, CMD_STORE_KEY_E2))
        return s;
    if (const uint16_t s = hwWait(hw, HW_UNIT_MS, STORE_TIME_MS))
        return s;
    uint8_t irq0 = 0;
    if (const uint16_t s = hwReadRegister(hw, REG_IRQ0, &irq0))
        return s;
    // The idle flag shows that the command has finished. If it is missing after the wait, the
    // command is cancelled and the write is reported as failed.
    if (!(irq0 & 0x10)) {
        if (const uint16_t s = hwWriteRegister(hw, REG_COMMAND, 0x00))
            return s;
        return status(RL_READ_WRITE);
    }
    uint8_t error = 0;
    if (const uint16_t s = hwReadRegister(hw, REG_ERROR, &error))
        return s;
    // Bit 7 reports an EEPROM error, which can occur even though the command has ended.
    return (error & 0x80) ? status(RL_READ_WRITE) : 0;
}

// Position and version are ignored, because this store keeps one pair per key number and no
// versions.
uint16_t eepromSetKeyAtPos(void* store, uint16_t keyNumber, uint16_t, uint16_t keyType, const uint8_t* key,
                           uint16_t)
{
    if (keyNumber > 127)
        return INVALID;
    // Known types that do not fit this key memory are unsupported, whereas values beyond the last
    // type are invalid.
    if (keyType < KEY_TYPE_MIFARE)
        return UNSUPPORTED;
    if (keyType > KEY_TYPE_MIFARE)
        return INVALID;
    return storeKeyPair(static_cast<KeyStoreEeprom*>(store)->hw, keyNumber, key);
}

uint16_t eepromFormat(void* store, uint16_t keyNumber, uint16_t keyType)
{
    // Formatting overwrites the pair with twelve zero bytes, so it costs an EEPROM write like any
    // other key.
    const uint8_t zeros[12] = {};
    return eepromSetKeyAtPos(store, keyNumber, 0, keyType, zeros, 0);
}

uint16_t eepromSetKey(void* store, uint16_t keyNumber, uint16_t, uint16_t keyType, const uint8_t* key, uint16_t)
{
    return eepromSetKeyAtPos(store, keyNumber, 0, keyType, key, 0);
}

uint16_t eepromSetFullEntry(void* store, uint16_t keyNumber, uint16_t keyType, uint16_t, uint16_t keyCount,
                            const uint8_t* keys, const uint16_t*)
{
    // There is room for a single pair per entry, so more than one key is refused. The counter
    // reference and the versions are ignored.
    if (keyCount > 1)
        return INVALID;
    return eepromSetKeyAtPos(store, keyNumber, 0, keyType, keys, 0);
}

// ---- Dispatch ----

struct KeyStoreOperations {
    // The tables below are filled by position, so a new operation must be added at the same place
    // in all three. No entry may be left null, because KEYSTORE_DISPATCH calls through the pointer
    // without a check.
    uint16_t (*format)(void*, uint16_t, uint16_t);
    uint16_t (*setKeyAtPos)(void*, uint16_t, uint16_t, uint16_t, const uint8_t*, uint16_t);
    uint16_t (*setKey)(void*, uint16_t, uint16_t, uint16_t, const uint8_t*, uint16_t);
    uint16_t (*getKey)(void*, uint16_t, uint16_t, uint16_t, uint8_t*, uint16_t*);
    uint16_t (*setCounterRef)(void*, uint16_t, uint16_t);
    uint16_t (*setFullEntry)(void*, uint16_t, uint16_t, uint16_t, uint16_t, const uint8_t*, const uint16_t*);
    uint16_t (*getEntry)(void*, uint16_t, uint16_t, uint16_t*, uint16_t*, uint16_t*);
    uint16_t (*setLimit)(void*, uint16_t, uint32_t);
    uint16_t (*getCounter)(void*, uint16_t, uint32_t*, uint32_t*);
};

const KeyStoreOperations SW_OPERATIONS = {swFormat,        swSetKeyAtPos,  swSetKey,   swGetKey,    swSetCounterRef,
                                          swSetFullEntry, swGetEntry,     swSetLimit, swGetCounter};

// The EEPROM store never gives a key or its bookkeeping back.
const KeyStoreOperations EEPROM_OPERATIONS = {
    eepromFormat,
    eepromSetKeyAtPos,
    eepromSetKey,
    [](void*, uint16_t, uint16_t, uint16_t, uint8_t*, uint16_t*) { return NOT_OFFERED; },
    [](void*, uint16_t, uint16_t) { return NOT_OFFERED; },
    eepromSetFullEntry,
    [](void*, uint16_t, uint16_t, uint16_t*, uint16_t*, uint16_t*) { return NOT_OFFERED; },
    [](void*, uint16_t, uint32_t) { return NOT_OFFERED; },
    [](void*, uint16_t, uint32_t*, uint32_t*) { return NOT_OFFERED; }};

// The SAM's key entries (KeyStoreSam.cpp); the usage-counter bookkeeping
// and whole-entry operations stay with the SAM's own commands.
const KeyStoreOperations SAM_OPERATIONS = {
    samks::format,
    samks::setKeyAtPos,
    samks::setKey,
    samks::getKey,
    samks::setCounterRef,
    [](void*, uint16_t, uint16_t, uint16_t, uint16_t, const uint8_t*, const uint16_t*) { return NOT_OFFERED; },
    [](void*, uint16_t, uint16_t, uint16_t*, uint16_t*, uint16_t*) { return NOT_OFFERED; },
    [](void*, uint16_t, uint32_t) { return NOT_OFFERED; },
    [](void*, uint16_t, uint32_t*, uint32_t*) { return NOT_OFFERED; }};

// The store behind a block; null for a foreign block.
const KeyStoreOperations* operationsOf(const void* store, uint16_t* failure)
{
    // The high byte of the id names the component and the low byte the kind of store, so a block
    // from another component is turned away before the switch. The failure code is set in advance
    // and has meaning only when null is returned.
    const uint16_t id = rlBlockIdOf(store);
    *failure = INVALID_BLOCK;
    if (id >> 8 != RL_COMP_KEYSTORE)
        return nullptr;
    switch (uint8_t(id)) {
    case KEYSTORE_IMPL_SW:
        return &SW_OPERATIONS;
    case KEYSTORE_IMPL_EEPROM:
        return &EEPROM_OPERATIONS;
    case KEYSTORE_IMPL_SAM:
        return &SAM_OPERATIONS;
    default:
        return nullptr;
    }
}

} // namespace

// Makes up the whole body of a function: it declares two variables and returns. The function using
// it must name its first parameter store.
#define KEYSTORE_DISPATCH(op, ...)                                    \
    uint16_t failure = 0;                                             \
    const KeyStoreOperations* ops = operationsOf(store, &failure);    \
    return ops ? ops->op(store, __VA_ARGS__) : failure

uint16_t keystore_key_length(uint16_t keyType)
{
    // Indexed by key type. A MIFARE entry counts 12 bytes because it holds two 6-byte keys, the
    // same number storeKeyPair writes. Types beyond the table give 0, so copies based on this
    // length move nothing.
    static constexpr uint16_t lengths[7] = {16, 24, 32, 8, 16, 24, 12};
    return keyType <= KEY_TYPE_MIFARE ? lengths[keyType] : 0;
}

// The block keeps pointers to the three arrays, so they must outlive it. slots needs entryCount
// times versionsPerEntry elements: 10 entries with 4 versions take 40.
uint16_t keystore_init_sw(KeyStoreSw* block, uint32_t blockSize, KeyEntry* entries, uint16_t entryCount,
                          KeyVersionSlot* slots, uint16_t versionsPerEntry, KeyUsageCounter* counters,
                          uint16_t counterCount)
{
    if (!block || blockSize != sizeof(KeyStoreSw))
        return INVALID_BLOCK;
    *block = {rlBlockId(RL_COMP_KEYSTORE, KEYSTORE_IMPL_SW), entries, slots, entryCount, versionsPerEntry, counters,
              counterCount};
    for (uint16_t i = 0; i < entryCount; ++i)
        entries[i] = {KEY_TYPE_NONE, NO_COUNTER};
    for (size_t i = 0; i < size_t(entryCount) * versionsPerEntry; ++i)
        slots[i].version = 0; // key bytes stay as they are
    // The highest possible limit makes a fresh counter practically unlimited until
    // keystore_set_counter_limit lowers it.
    for (uint16_t i = 0; i < counterCount; ++i)
        counters[i] = {0xFFFFFFFFu, 0};
    return 0;
}

// Stores just the id and the hardware handle; the chip is not accessed until a key is written.
uint16_t keystore_init_eeprom(KeyStoreEeprom* block, uint32_t blockSize, void* hw)
{
    if (!block || blockSize != sizeof(KeyStoreEeprom))
        return INVALID_BLOCK;
    *block = {rlBlockId(RL_COMP_KEYSTORE, KEYSTORE_IMPL_EEPROM), hw};
    return 0;
}

uint16_t keystore_format_entry(void* store, uint16_t keyNumber, uint16_t keyType)
{
    KEYSTORE_DISPATCH(format, keyNumber, keyType);
}

uint16_t keystore_set_key_at_pos(void* store, uint16_t keyNumber, uint16_t position, uint16_t keyType,
                                 const uint8_t* key, uint16_t newVersion)
{
    KEYSTORE_DISPATCH(setKeyAtPos, keyNumber, position, keyType, key, newVersion);
}

uint16_t keystore_set_key(void* store, uint16_t keyNumber, uint16_t presentVersion, uint16_t keyType,
                          const uint8_t* key, uint16_t newVersion)
{
    KEYSTORE_DISPATCH(setKey, keyNumber, presentVersion, keyType, key, newVersion);
}

uint16_t keystore_get_key(void* store, uint16_t keyNumber, uint16_t keyVersion, uint16_t bufferSize, uint8_t* key,
                          uint16_t* keyType)
{
    // Only the software and SAM tables supply a real function here; the EEPROM store answers
    // NOT_OFFERED.
    KEYSTORE_DISPATCH(getKey, keyNumber, keyVersion, bufferSize, key, keyType);
}

uint16_t keystore_set_key_usage_counter(void* store, uint16_t keyNumber, uint16_t counter)
{
    KEYSTORE_DISPATCH(setCounterRef, keyNumber, counter);
}

uint16_t keystore_set_full_key_entry(void* store, uint16_t keyNumber, uint16_t keyType, uint16_t counterRef,
                                     uint16_t keyCount, const uint8_t* keys, const uint16_t* versions)
{
    KEYSTORE_DISPATCH(setFullEntry, keyNumber, keyType, counterRef, keyCount, keys, versions);
}

uint16_t keystore_get_key_entry(void* store, uint16_t keyNumber, uint16_t versionsSize, uint16_t* versions,
                                uint16_t* versionCount, uint16_t* keyType)
{
    // Served by the software store alone; the other two tables answer NOT_OFFERED.
    KEYSTORE_DISPATCH(getEntry, keyNumber, versionsSize, versions, versionCount, keyType);
}

uint16_t keystore_set_counter_limit(void* store, uint16_t counter, uint32_t limit)
{
    KEYSTORE_DISPATCH(setLimit, counter, limit);
}

uint16_t keystore_get_counter(void* store, uint16_t counter, uint32_t* limit, uint32_t* count)
{
    KEYSTORE_DISPATCH(getCounter, counter, limit, count);
}

// Configuration and template options belong to the SAM's store alone.
namespace {
// Tells a known store that lacks the option, which gets UNSUPPORTED, from a block that is no key
// store, which gets INVALID_BLOCK.
uint16_t optionsRefused(const void* store)
{
    uint16_t failure = 0;
    return operationsOf(store, &failure) ? UNSUPPORTED : failure;
}
// Compares the whole id, so a SAM block of another component does not match.
bool isSamStore(const void* store) { return rlBlockIdOf(store) == rlBlockId(RL_COMP_KEYSTORE, KEYSTORE_IMPL_SAM); }
} // namespace

uint16_t keystore_set_config(void* store, uint16_t option, uint16_t value)
{
    // These calls bypass the operation table, because the option functions exist for the SAM store
    // only.
    return isSamStore(store) ? samks::setConfig(store, option, value) : optionsRefused(store);
}
uint16_t keystore_get_template_option(void* store, uint16_t option, uint16_t* value)
{
    return isSamStore(store) ? samks::getConfig(store, option, value) : optionsRefused(store);
}
// This and the next function are refused for all stores, the SAM's included; the block is examined
// just to choose the error code.
uint16_t keystore_set_template_config(void* store, uint16_t, uint16_t) { return optionsRefused(store); }
uint16_t keystore_get_template_config(void* store, uint16_t, uint16_t*) { return optionsRefused(store); }
