#pragma once
// The key-store operations on the SAM's key entries (block 0xE205), for the
// key store's dispatch.
#include <cstdint>

namespace samks {
uint16_t format(void* store, uint16_t keyNumber, uint16_t keyType);
uint16_t setKeyAtPos(void* store, uint16_t keyNumber, uint16_t position, uint16_t keyType, const uint8_t* key,
                     uint16_t newVersion);
uint16_t setKey(void* store, uint16_t keyNumber, uint16_t presentVersion, uint16_t keyType, const uint8_t* key,
                uint16_t newVersion);
uint16_t getKey(void* store, uint16_t keyNumber, uint16_t keyVersion, uint16_t bufferSize, uint8_t* key,
                uint16_t* keyType);
uint16_t setCounterRef(void* store, uint16_t keyNumber, uint16_t counter);
uint16_t setConfig(void* store, uint16_t option, uint16_t value);
uint16_t getConfig(void* store, uint16_t option, uint16_t* value);
} // namespace samks
