#pragma once
// MIFARE Classic as the simulators run it: the null cipher leaves every
// frame in plain. Where a reader-side party without the reader chip (a SAM)
// authenticates over the air, the three passes keep their shape and sizes
// (the card's 4-byte token, the reader's 8 bytes, the card's 4 bytes, the
// last two with their parity bits sent as data) with proofs that only a
// holder of the sector key can form. Shared by the card models and the SAM
// model; not a cipher, and not the real Crypto1.
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::nullcipher {

using Bytes = std::vector<uint8_t>;

// The 4-byte proof of one side (0x52 the reader, 0x43 the card) for the
// 6-byte key, the card's token nt and the reader's number nr.
inline Bytes proof(uint8_t side, const uint8_t* key, const Bytes& nt, const Bytes& nr)
{
    // FNV-1a over side, key, nt and nr: every key bit counts.
    uint32_t h = 2166136261u ^ side;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
    for (int i = 0; i < 6; ++i)
        mix(key[i]);
    for (size_t i = 0; i < 4; ++i) {
        mix(nt.at(i));
        mix(nr.at(i));
    }
    Bytes p(4);
    for (size_t i = 0; i < 4; ++i) {
        p[i] = uint8_t(h >> 24);
        mix(uint8_t(i));
    }
    return p;
}
inline Bytes readerProof(const uint8_t* key, const Bytes& nt, const Bytes& nr) { return proof(0x52, key, nt, nr); }
inline Bytes cardProof(const uint8_t* key, const Bytes& nt, const Bytes& nr) { return proof(0x43, key, nt, nr); }

// Bytes as sent with parity switched off: each byte's eight bits (least
// significant first) and its odd parity bit, packed into bytes; the last
// byte may be partly used (9 * n bits).
inline Bytes withParity(const Bytes& bytes)
{
    Bytes out((bytes.size() * 9 + 7) / 8, 0);
    size_t at = 0;
    auto put = [&](bool bit) {
        if (bit)
            out[at / 8] |= uint8_t(1 << (at % 8));
        ++at;
    };
    for (uint8_t b : bytes) {
        int ones = 0;
        for (int i = 0; i < 8; ++i) {
            put((b >> i) & 1);
            ones += (b >> i) & 1;
        }
        put(ones % 2 == 0);
    }
    return out;
}

// The bytes of a stream of 9-bit groups (as many whole groups as the bytes
// hold); nothing when a parity bit is wrong.
inline std::optional<Bytes> withoutParity(const Bytes& raw)
{
    const size_t groups = raw.size() * 8 / 9;
    Bytes out(groups, 0);
    auto bit = [&](size_t at) { return (raw[at / 8] >> (at % 8)) & 1; };
    for (size_t g = 0; g < groups; ++g) {
        int ones = 0;
        for (size_t i = 0; i < 8; ++i) {
            const int b = bit(g * 9 + i);
            out[g] |= uint8_t(b << i);
            ones += b;
        }
        if (bit(g * 9 + 8) == ones % 2)
            return std::nullopt;
    }
    return out;
}

} // namespace sim::nullcipher
