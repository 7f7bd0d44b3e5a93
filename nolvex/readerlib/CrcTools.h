#pragma once
// Stateless CRC and bit tools (component 0xE3): CRC-16, CRC-32, CRC-8 and
// CRC-5 with a chosen preset and polynomial, and parity bit encoding.
#include <cstddef>
#include <cstdint>

#include "RlConventions.h"

// Option bits of the CRC tools.
constexpr uint8_t CRC_OPT_COMPLEMENT = 0x01; // complement the result
constexpr uint8_t CRC_OPT_MSB_FIRST = 0x02;  // register shifts left
constexpr uint8_t CRC_OPT_BIT_LENGTH = 0x04; // the length counts bits

// CRC_A of ISO/IEC 14443-3.
constexpr uint16_t CRC_A_PRESET = 0x6363;
constexpr uint16_t CRC_A_POLYNOMIAL = 0x8408;

uint16_t crc16_calc(uint8_t options, uint16_t preset, uint16_t polynomial, const uint8_t* data, uint32_t length,
                    uint16_t* crc);
uint16_t crc32_calc(uint8_t options, uint32_t preset, uint32_t polynomial, const uint8_t* data, uint32_t length,
                    uint32_t* crc);
uint16_t crc8_calc(uint8_t options, uint8_t preset, uint8_t polynomial, const uint8_t* data, uint32_t length,
                   uint8_t* crc);
uint16_t crc5_calc(uint8_t options, uint8_t preset, uint8_t polynomial, const uint8_t* data, uint32_t length,
                   uint8_t* crc);

// Parity kinds.
constexpr uint8_t PARITY_EVEN = 0;
constexpr uint8_t PARITY_ODD = 1;

uint16_t parity_encode(uint8_t kind, const uint8_t* data, uint16_t length, uint8_t lastBits, uint16_t outSize,
                       uint8_t* out, uint16_t* outLength, uint8_t* outLastBits);
uint16_t parity_decode(uint8_t kind, const uint8_t* data, uint16_t length, uint8_t lastBits, uint16_t outSize,
                       uint8_t* out, uint16_t* outLength, uint8_t* outLastBits);
