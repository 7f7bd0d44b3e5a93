/* CRC-16 (XMODEM) and CRC-32 (IEEE 802.3) of the ZMODEM frames. */
#ifndef ZMODEM_ZCRC_H
#define ZMODEM_ZCRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint16_t crctab[256];

/* CRC-16 of XMODEM: polynomial 0x1021, initial 0, finished by feeding two zero bytes. */
static inline uint16_t updcrc(unsigned cp, uint16_t crc)
{
    return (uint16_t)(crctab[(crc >> 8) & 0xFF] ^ (uint16_t)(crc << 8) ^ (cp & 0xFF));
}

/* One byte of the reflected CRC-32 (0xEDB88320), without pre- or post-inversion. */
uint32_t UPDC32(unsigned b, uint32_t crc);

/* The same over a block of bytes. */
uint32_t zcrc32_update(uint32_t crc, const unsigned char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
