#pragma once
/* The bitmap run-length code. Each run opens with a control byte:
 *   00nnnnnn  n (1..63) literal bytes follow (never 0)
 *   01nnnnnn  n (1..63) zero bytes
 *   1zzznnnn  z (1..7) zero bytes, then n (1..15) literal bytes follow */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes written to `output`, or 0 for an empty input or when the output
 * would overflow `capacity` (twice the input always suffices). */
size_t RLC_compress(const uint8_t* input, size_t length, uint8_t* output, size_t capacity);

#ifdef __cplusplus
}
#endif
