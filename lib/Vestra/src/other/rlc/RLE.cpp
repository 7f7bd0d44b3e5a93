/*
 * Sizes the output for the worst case, then trims it.
 */
#include "RLE.h"

#include "rlc.h"

bool RLE::compress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out)
{
    out.resize(2 * in.size());
    out.resize(RLC_compress(in.data(), in.size(), out.data(), out.size()));
    return !out.empty();
}
