#pragma once
// MIFARE Classic tag: carries the common tag data only.
#include "Common/NFCTag.h"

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
};

} // namespace NFC
