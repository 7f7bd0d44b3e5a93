#pragma once
// Random bytes from OpenSSL's generator.
#include <cstdint>
#include <vector>

class Random {
public:
    // Appends 8 random bytes to `out`; throws std::runtime_error when the
    // generator cannot deliver.
    static void generate(std::vector<uint8_t>& out);
    // Orsine's build: one byte, or 8 bytes at `out`; throws likewise.
    static void generate(uint8_t& byte);
    static void generate(uint8_t* out);
};
