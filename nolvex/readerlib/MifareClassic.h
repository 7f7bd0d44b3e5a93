#pragma once
// MIFARE Classic layer (block 0x1001) over the MIFARE protocol layer, with
// keys from a key store or held by the hardware.
#include <cstdint>

#include "RlConventions.h"

struct MifareClassic {
    uint16_t id;
    void* mifare;   // MIFARE protocol layer block
    void* keyStore; // key store block, or null
};

uint16_t mfc_init(MifareClassic* block, uint32_t blockSize, void* mifare, void* keyStore);
