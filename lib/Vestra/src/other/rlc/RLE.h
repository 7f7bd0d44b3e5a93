#pragma once
// Bitmap compression with the run-length code of rlc.h.
#include <cstdint>
#include <vector>

namespace RLE {

// True when the compression produced data; `out` holds exactly that data.
bool compress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

} // namespace RLE
