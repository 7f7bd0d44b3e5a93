#pragma once
/* Frame check of the IO-board link: FCS-16 of RFC 1662 (CRC-16/X-25),
 * reflected polynomial 0x8408, computed bit by bit without a table. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `crc` advanced over `length` bytes at `data`; length 0 returns crc. */
uint16_t CRC16_update(uint16_t crc, const uint8_t* data, uint16_t length);

#ifdef __cplusplus
}
#endif
