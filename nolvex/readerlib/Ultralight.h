#pragma once
// Ultralight layer (component 0x11): page reads and writes of MIFARE
// Ultralight and Ultralight C cards and the Ultralight C three-pass 2K3DES
// authentication, in software with a key from the key store (block 0x1101)
// or done by the SAM (block 0x1102). All card traffic goes through the
// MIFARE protocol layer's CRC framing.
#include <cstdint>

#include "RlConventions.h"

constexpr uint8_t ULTRALIGHT_IMPL_SW = 0x01;
constexpr uint8_t ULTRALIGHT_IMPL_SAM = 0x02;

struct UltralightSw {
    uint16_t id;
    void* mifare;   // MIFARE protocol layer over the contactless hardware layer
    void* keyStore;
    void* crypto;
    void* random;
};

struct UltralightSam {
    uint16_t id;
    void* samHw;  // SAM hardware layer
    void* mifare; // MIFARE protocol layer over the SAM hardware layer
};

uint16_t ultralight_init_sw(UltralightSw* block, uint32_t blockSize, void* mifare, void* keyStore, void* crypto,
                            void* random);
uint16_t ultralight_init_sam(UltralightSam* block, uint32_t blockSize, void* samHw, void* mifare);

uint16_t ultralight_authenticate(void* block, uint16_t keyNumber, uint16_t keyVersion);
uint16_t ultralight_read(void* block, uint8_t page, uint8_t* data);
uint16_t ultralight_write(void* block, uint8_t page, const uint8_t* data);
uint16_t ultralight_compat_write(void* block, uint8_t page, const uint8_t* data);

// The authentication body of the SAM implementation (UltralightSam.cpp).
uint16_t ultralight_authenticate_sam(UltralightSam* block, uint16_t keyNumber, uint16_t keyVersion);
