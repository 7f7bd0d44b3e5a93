#pragma once
// Key store (component 0xE2): keys addressed by key number and version and
// typed by key type. The software store (block 0xE201) keeps them in tables
// the caller lends; the EEPROM store (block 0xE202) writes MIFARE key pairs
// into the RC663's key memory and never gives a key back. The operations
// dispatch on the block's implementation byte.
#include <cstdint>

#include "RlConventions.h"

// Key types shared with the crypto component.
constexpr uint16_t KEY_TYPE_AES128 = 0;
constexpr uint16_t KEY_TYPE_AES192 = 1;
constexpr uint16_t KEY_TYPE_AES256 = 2;
constexpr uint16_t KEY_TYPE_DES = 3;
constexpr uint16_t KEY_TYPE_2K3DES = 4;
constexpr uint16_t KEY_TYPE_3K3DES = 5;
constexpr uint16_t KEY_TYPE_MIFARE = 6;
constexpr uint16_t KEY_TYPE_NONE = 0xFFFF;

constexpr uint8_t KEYSTORE_IMPL_SW = 0x01;
constexpr uint8_t KEYSTORE_IMPL_EEPROM = 0x02;
constexpr uint8_t KEYSTORE_IMPL_SAM = 0x05;

// Key length of a key type, 0 for an unknown type.
uint16_t keystore_key_length(uint16_t keyType);

struct KeyEntry {
    uint16_t keyType;
    uint16_t counterRef; // 0xFFFF: no usage counter
};

struct KeyVersionSlot {
    uint8_t key[32];
    uint16_t version;
};
static_assert(sizeof(KeyVersionSlot) == 34);

struct KeyUsageCounter {
    uint32_t limit;
    uint32_t count;
};

struct KeyStoreSw {
    uint16_t id;
    KeyEntry* entries;
    KeyVersionSlot* slots;
    uint16_t entryCount;
    uint16_t versionsPerEntry;
    KeyUsageCounter* counters;
    uint16_t counterCount;
};

struct KeyStoreEeprom {
    uint16_t id;
    void* hw; // the RC663 hardware layer
};

// Fields written into every key entry of the SAM's store.
struct KeyStoreSamTemplate {
    uint8_t set0; // bits 7, 6, 2, 1, 0; bits 5..3 come from the key type
    uint8_t set1;
    uint8_t extSet;
    uint8_t plainWrite; // generation 1: entries written unencrypted, the SAM's UID appended
    uint8_t dfAid[3];
    uint8_t dfKeyNumber;
    uint8_t changeKeyNumber;
    uint8_t changeKeyVersion;
    uint8_t counterRef; // 0xFF: none
    uint8_t counterChangeKeyNumber;
    uint8_t counterChangeKeyVersion;
    uint8_t fillers[4]; // behind key A (two), behind key B (two)
    uint8_t desFlavour; // SAM key-type code of a 16-byte DES-family key: 0, 1 or 2
};

struct KeyStoreSam {
    uint16_t id;
    void* samHw; // the SAM hardware layer
    KeyStoreSamTemplate entryTemplate;
};

uint16_t keystore_init_sw(KeyStoreSw* block, uint32_t blockSize, KeyEntry* entries, uint16_t entryCount,
                          KeyVersionSlot* slots, uint16_t versionsPerEntry, KeyUsageCounter* counters,
                          uint16_t counterCount);
uint16_t keystore_init_eeprom(KeyStoreEeprom* block, uint32_t blockSize, void* hw);
uint16_t keystore_init_sam(KeyStoreSam* block, uint32_t blockSize, void* samHw);

uint16_t keystore_format_entry(void* store, uint16_t keyNumber, uint16_t keyType);
uint16_t keystore_set_key_at_pos(void* store, uint16_t keyNumber, uint16_t position, uint16_t keyType,
                                 const uint8_t* key, uint16_t newVersion);
uint16_t keystore_set_key(void* store, uint16_t keyNumber, uint16_t presentVersion, uint16_t keyType,
                          const uint8_t* key, uint16_t newVersion);
uint16_t keystore_get_key(void* store, uint16_t keyNumber, uint16_t keyVersion, uint16_t bufferSize, uint8_t* key,
                          uint16_t* keyType);
uint16_t keystore_set_config(void* store, uint16_t option, uint16_t value);

// Operations of the interface that the system does not call.
uint16_t keystore_set_key_usage_counter(void* store, uint16_t keyNumber, uint16_t counter);
uint16_t keystore_set_full_key_entry(void* store, uint16_t keyNumber, uint16_t keyType, uint16_t counterRef,
                                     uint16_t keyCount, const uint8_t* keys, const uint16_t* versions);
uint16_t keystore_get_key_entry(void* store, uint16_t keyNumber, uint16_t versionsSize, uint16_t* versions,
                                uint16_t* versionCount, uint16_t* keyType);
uint16_t keystore_set_counter_limit(void* store, uint16_t counter, uint32_t limit);
uint16_t keystore_get_counter(void* store, uint16_t counter, uint32_t* limit, uint32_t* count);
uint16_t keystore_get_template_option(void* store, uint16_t option, uint16_t* value);
uint16_t keystore_set_template_config(void* store, uint16_t option, uint16_t value);
uint16_t keystore_get_template_config(void* store, uint16_t option, uint16_t* value);
