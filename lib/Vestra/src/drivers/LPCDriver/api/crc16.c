/*
 * Advances a reflected 16-bit check bit by bit, so callers can feed data in pieces.
 */
#include "crc16.h"

uint16_t CRC16_update(uint16_t crc, const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (uint16_t)((crc >> 1) ^ 0x8408u) : (uint16_t)(crc >> 1);
    }
    return crc;
}
