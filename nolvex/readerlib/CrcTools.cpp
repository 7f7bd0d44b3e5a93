#include "CrcTools.h"

#include <zlib.h>

namespace {

constexpr uint16_t INVALID_PARAMETER = rlStatus(RL_COMP_TOOLS, RL_INVALID_PARAMETER);
constexpr uint16_t BUFFER_OVERFLOW = rlStatus(RL_COMP_TOOLS, RL_BUFFER_OVERFLOW);
constexpr uint16_t INTEGRITY = rlStatus(RL_COMP_TOOLS, RL_INTEGRITY);
constexpr uint32_t ZLIB_POLYNOMIAL = 0xEDB88320;

// A CRC register of 'width' bits run over the data bit by bit.
uint32_t crcBits(unsigned width, uint8_t options, uint32_t reg, uint32_t polynomial, const uint8_t* data,
                 uint32_t length)
{
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    const bool msbFirst = options & CRC_OPT_MSB_FIRST;
    const uint32_t bytes = options & CRC_OPT_BIT_LENGTH ? (length + 7) / 8 : length;
    for (uint32_t i = 0; i < bytes; ++i) {
        unsigned bits = 8;
        if ((options & CRC_OPT_BIT_LENGTH) && i == bytes - 1 && length % 8)
            bits = length % 8; // the low bits of the last byte
        for (unsigned k = 0; k < bits; ++k) {
            const unsigned bit = msbFirst ? (data[i] >> (bits - 1 - k)) & 1 : (data[i] >> k) & 1;
            if (msbFirst) {
                const bool feedback = ((reg >> (width - 1)) & 1) ^ bit;
                reg = (reg << 1) & mask;
                if (feedback)
                    reg ^= polynomial;
            } else {
                const bool feedback = (reg ^ bit) & 1;
                reg >>= 1;
                if (feedback)
                    reg ^= polynomial;
            }
        }
    }
    if (options & CRC_OPT_COMPLEMENT)
        reg = ~reg;
    return reg & mask;
}

bool badOptions(uint8_t options) { return options & ~(CRC_OPT_COMPLEMENT | CRC_OPT_MSB_FIRST | CRC_OPT_BIT_LENGTH); }

unsigned ones(uint8_t byte)
{
    unsigned n = 0;
    for (; byte; byte &= uint8_t(byte - 1))
        ++n;
    return n;
}

bool bitAt(const uint8_t* data, uint32_t position) { return (data[position / 8] >> (position % 8)) & 1; }

void putBit(uint8_t* out, uint32_t position, bool bit)
{
    if (bit)
        out[position / 8] |= uint8_t(1u << (position % 8));
    else
        out[position / 8] &= uint8_t(~(1u << (position % 8)));
}

} // namespace

uint16_t crc16_calc(uint8_t options, uint16_t preset, uint16_t polynomial, const uint8_t* data, uint32_t length,
                    uint16_t* crc)
{
    if (badOptions(options) || !crc || (length && !data))
        return INVALID_PARAMETER;
    *crc = uint16_t(crcBits(16, options, preset, polynomial, data, length));
    return 0;
}

uint16_t crc32_calc(uint8_t options, uint32_t preset, uint32_t polynomial, const uint8_t* data, uint32_t length,
                    uint32_t* crc)
{
    if (badOptions(options) || !crc || (length && !data))
        return INVALID_PARAMETER;
    if (polynomial == ZLIB_POLYNOMIAL && !(options & (CRC_OPT_MSB_FIRST | CRC_OPT_BIT_LENGTH))) {
        // zlib complements before and after its register run.
        uint32_t reg = ~uint32_t(::crc32(~preset & 0xFFFFFFFFu, data, length));
        *crc = options & CRC_OPT_COMPLEMENT ? ~reg : reg;
        return 0;
    }
    *crc = crcBits(32, options, preset, polynomial, data, length);
    return 0;
}

uint16_t crc8_calc(uint8_t options, uint8_t preset, uint8_t polynomial, const uint8_t* data, uint32_t length,
                   uint8_t* crc)
{
    if (badOptions(options) || !crc || (length && !data))
        return INVALID_PARAMETER;
    *crc = uint8_t(crcBits(8, options, preset, polynomial, data, length));
    return 0;
}

uint16_t crc5_calc(uint8_t options, uint8_t preset, uint8_t polynomial, const uint8_t* data, uint32_t length,
                   uint8_t* crc)
{
    if (badOptions(options) || !crc || (length && !data))
        return INVALID_PARAMETER;
    *crc = uint8_t(crcBits(5, options, preset & 0x1F, polynomial & 0x1F, data, length));
    return 0;
}

uint16_t parity_encode(uint8_t kind, const uint8_t* data, uint16_t length, uint8_t lastBits, uint16_t outSize,
                       uint8_t* out, uint16_t* outLength, uint8_t* outLastBits)
{
    if (kind > PARITY_ODD || lastBits > 7 || (length && (!data || !out)) || (lastBits && !length) || !outLength ||
        !outLastBits)
        return INVALID_PARAMETER;
    // Whole bytes get a parity bit; a partial last byte goes out as it is.
    const uint32_t full = lastBits ? length - 1u : length;
    const uint32_t total = full * 9 + lastBits;
    const uint32_t bytes = (total + 7) / 8;
    if (bytes > outSize)
        return BUFFER_OVERFLOW;
    uint32_t at = 0;
    for (uint32_t i = 0; i < full; ++i) {
        for (unsigned k = 0; k < 8; ++k)
            putBit(out, at++, (data[i] >> k) & 1);
        putBit(out, at++, (ones(data[i]) + kind) & 1);
    }
    for (unsigned k = 0; k < lastBits; ++k)
        putBit(out, at++, (data[full] >> k) & 1);
    if (at % 8)
        out[at / 8] &= uint8_t((1u << (at % 8)) - 1);
    *outLength = uint16_t(bytes);
    *outLastBits = uint8_t(total % 8);
    return 0;
}

uint16_t parity_decode(uint8_t kind, const uint8_t* data, uint16_t length, uint8_t lastBits, uint16_t outSize,
                       uint8_t* out, uint16_t* outLength, uint8_t* outLastBits)
{
    if (kind > PARITY_ODD || lastBits > 7 || (length && (!data || !out)) || (lastBits && !length) || !outLength ||
        !outLastBits)
        return INVALID_PARAMETER;
    const uint32_t total = lastBits ? (length - 1u) * 8 + lastBits : length * 8u;
    const uint32_t full = total / 9;
    const uint32_t rest = total % 9;
    const uint32_t bytes = full + (rest ? 1 : 0);
    if (bytes > outSize)
        return BUFFER_OVERFLOW;
    uint32_t at = 0;
    for (uint32_t i = 0; i < full; ++i) {
        uint8_t byte = 0;
        for (unsigned k = 0; k < 8; ++k)
            byte = uint8_t(byte | bitAt(data, at++) << k);
        if (bitAt(data, at++) != ((ones(byte) + kind) & 1))
            return INTEGRITY;
        out[i] = byte;
    }
    if (rest) {
        uint8_t byte = 0;
        for (unsigned k = 0; k < rest; ++k)
            byte = uint8_t(byte | bitAt(data, at++) << k);
        out[full] = byte;
    }
    *outLength = uint16_t(bytes);
    *outLastBits = uint8_t(rest % 8);
    return 0;
}
