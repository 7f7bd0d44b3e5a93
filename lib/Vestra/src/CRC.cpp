#include "CRC.h"

#include <zlib.h>

uint32_t CRC::CRC32_update(uint32_t crc, const std::vector<uint8_t>& data)
{
    if (data.empty())
        return crc;  // zlib would return its initial value for a null buffer
    return static_cast<uint32_t>(crc32_z(crc, data.data(), data.size()));
}
