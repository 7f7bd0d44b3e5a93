#pragma once
// MIFARE protocol layer (block 0x0702): ISO 14443-3 framing with the CRC
// checked in software and the 4-bit ACK/NAK decoded, ISO 14443-4 framing
// through the block protocol, the proximity-check exchange, a raw bit-level
// exchange and Classic authentication delegated to the hardware layer.
#include <cstdint>

#include "RlConventions.h"

struct Mifare {
    uint16_t id;
    void* hw;
    void* iso4; // block protocol, or null
};

// A 4-bit ACK/NAK as a status (0, 0x0780..0x0783, else 0x0706).
uint16_t mifare_ack_status(uint8_t answer);

uint16_t mifare_init(Mifare* block, uint32_t blockSize, void* hw, void* iso4);
uint16_t mifare_exchange(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                         uint16_t* rxLength);
uint16_t mifare_exchange_l4(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength);
uint16_t mifare_exchange_pc(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength);
uint16_t mifare_exchange_raw(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t txLastBits,
                             uint8_t** rx, uint16_t* rxLength, uint8_t* rxLastBits);
uint16_t mifare_auth_key_number(Mifare* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                uint16_t keyVersion, const uint8_t* uid);
uint16_t mifare_auth_key(Mifare* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid);
