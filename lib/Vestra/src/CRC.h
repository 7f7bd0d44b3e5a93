#pragma once
// CRC-32 (ISO-HDLC, reflected polynomial 0xEDB88320).
#include <cstdint>
#include <vector>

class CRC {
public:
    // Continues `crc` over `data`; start with 0 for the standard CRC-32.
    static uint32_t CRC32_update(uint32_t crc, const std::vector<uint8_t>& data);
};
