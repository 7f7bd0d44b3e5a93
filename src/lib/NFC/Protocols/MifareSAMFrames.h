#pragma once
// Framing helpers of the MIFARE SAM commands, shared by their source files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NFC::samframes {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t MoreFrames = 0xAF; // P1 of a frame that more data follows
// Most data bytes one APDU of a chained EncipherData carries.
constexpr size_t EncipherFrame = 246;

inline Bytes part(const Bytes& data, size_t from, size_t count) {
    return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + count));
}

// Data of a chained command cut into frames of at most `size` bytes.
inline std::vector<Bytes> cut(const Bytes& data, size_t size) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < data.size(); at += size)
        out.push_back(part(data, at, std::min(size, data.size() - at)));
    return out;
}

} // namespace NFC::samframes
