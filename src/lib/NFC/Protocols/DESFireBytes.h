#pragma once
// Byte-string helpers of the DESFire clients: little-endian integers and
// frames built from a head and a tail.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace NFC::desfire {

using Bytes = std::vector<uint8_t>;

inline void putLE(Bytes& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t getLE(const Bytes& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes; i-- > 0;)
        v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// At most count bytes from `from` on; empty past the end.
inline Bytes slice(const Bytes& b, size_t from, size_t count = SIZE_MAX) {
    if (from >= b.size())
        return {};
    count = std::min(count, b.size() - from);
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

inline void append(Bytes& a, const Bytes& b) {
    a.reserve(a.size() + b.size());
    a.insert(a.end(), b.begin(), b.end());
}

// head followed by tail, in one allocation.
inline Bytes frame(std::initializer_list<uint8_t> head, const Bytes& tail = {}) {
    Bytes out;
    out.reserve(head.size() + tail.size() + 8);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace NFC::desfire
