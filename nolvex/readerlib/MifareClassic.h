#pragma once
// MIFARE Classic layer (block 0x1001) over the MIFARE protocol layer, with
// keys from a key store or held by the hardware: authentication, block read
// and write, value blocks (format, checked read, increment, decrement,
// restore, transfer and the combined operations) and the UID-usage
// personalisation.
#include <cstdint>

#include "RlConventions.h"

struct MifareClassic {
    uint16_t id;
    void* mifare;   // MIFARE protocol layer block
    void* keyStore; // key store block, or null
};

uint16_t mfc_init(MifareClassic* block, uint32_t blockSize, void* mifare, void* keyStore);
uint16_t mfc_authenticate(MifareClassic* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                          uint16_t keyVersion, const uint8_t* uid, uint8_t uidLength);
uint16_t mfc_read(MifareClassic* block, uint8_t blockNumber, uint8_t* data);
uint16_t mfc_write(MifareClassic* block, uint8_t blockNumber, const uint8_t* data);
uint16_t mfc_read_value(MifareClassic* block, uint8_t blockNumber, uint8_t* value, uint8_t* address);
uint16_t mfc_write_value(MifareClassic* block, uint8_t blockNumber, const uint8_t* value, uint8_t address);
uint16_t mfc_increment(MifareClassic* block, uint8_t blockNumber, const uint8_t* value);
uint16_t mfc_decrement(MifareClassic* block, uint8_t blockNumber, const uint8_t* value);
uint16_t mfc_restore(MifareClassic* block, uint8_t blockNumber);
uint16_t mfc_transfer(MifareClassic* block, uint8_t blockNumber);
uint16_t mfc_increment_transfer(MifareClassic* block, uint8_t source, uint8_t destination, const uint8_t* value);
uint16_t mfc_decrement_transfer(MifareClassic* block, uint8_t source, uint8_t destination, const uint8_t* value);
uint16_t mfc_restore_transfer(MifareClassic* block, uint8_t source, uint8_t destination);
uint16_t mfc_personalize_uid(MifareClassic* block, uint8_t uidOption);
