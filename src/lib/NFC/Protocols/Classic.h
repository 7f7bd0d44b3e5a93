#pragma once
// MIFARE Classic tag: carries the common tag data only.
#include "Common/NFCTag.h"
#include "Protocols/Ultralight.h"

#include <cstdint>

#include <memory>
#include <vector>

namespace NFC {

class Classic : public Tag {
public:
    Classic(std::shared_ptr<ISO14443> iso14443, const std::vector<uint8_t>& uid,
            const std::vector<uint8_t>& ats);

    static std::shared_ptr<Classic> make(std::shared_ptr<ISO14443> iso14443,
                                         const std::vector<uint8_t>& uid,
                                         const std::vector<uint8_t>& ats);

    // --- Orsine's build: frames with their CRC_A through TDX3 -------------
    using Error = Ultralight::Error;
    Error incrementValueBlock(uint8_t block, uint32_t amount);
    Error decrementValueBlock(uint8_t block, uint32_t amount);
    Error restoreValueBlock(uint8_t block);
    Error transferValueBlock(uint8_t block);
    Error copyValueBlock(uint8_t from, uint8_t to);
    Error readDataBlock(uint8_t block, std::vector<uint8_t>& data);
    Error writeDataBlock(uint8_t block, const std::vector<uint8_t>& data);
    // Not available in this build: Unknown, nothing sent.
    Error login(const std::vector<uint8_t>& key, uint8_t keyType, uint8_t block);
    Error readValueBlock(uint8_t block, int32_t& value);
    Error writeValueBlock(uint8_t block, int32_t value);
};

} // namespace NFC
