/*
 * Encodes a buffer in one pass as alternating runs of zeros and literals. A zero run shorter than
 * eight is held back and folded into the control byte of the literal run after it, unless it ends
 * the input.
 */
#include "rlc.h"

#define RUN_MAX 63
#define MIXED_LITERAL_MAX 15
#define SHORT_ZERO_RUN 8

size_t RLC_compress(const uint8_t* input, size_t length, uint8_t* output, size_t capacity)
{
    if (length == 0)
        return 0;
    size_t written = 0;
#define PUT(byte)                                                                                                      \
    do {                                                                                                               \
        if (written >= capacity)                                                                                       \
            return 0;                                                                                                  \
        output[written++] = (uint8_t)(byte);                                                                           \
    } while (0)

    size_t start = 0;
    unsigned count = 1;
    unsigned pendingZeros = 0;
    int zeros = input[0] == 0;
    for (size_t i = 1;; ++i) {
        const int end = i == length;
        /* A literal run closes at 63 bytes, or at 15 when zeros are pending, because the mixed
           control byte has only four bits for the count. */
        if (!end && (input[i] == 0) == zeros && count < RUN_MAX && !(pendingZeros && count == MIXED_LITERAL_MAX)) {
            ++count;
            continue;
        }
        if (zeros) {
            /* A short zero run inside the data rides on the next literal run. */
            if (count < SHORT_ZERO_RUN && !end)
                pendingZeros = count;
            else
                PUT(0x40 | count);
        } else {
            /* For 00 00 05 06, two zeros are pending and two literals counted: 0x80 | 2 << 4 | 2
               gives A2, then 05 06. */
            if (pendingZeros)
                PUT(0x80 | pendingZeros << 4 | count);
            else
                PUT(count);
            for (unsigned k = 0; k < count; ++k)
                PUT(input[start + k]);
            pendingZeros = 0;
        }
        if (end)
            return written;
        start = i;
        count = 1;
        zeros = input[i] == 0;
    }
#undef PUT
}
