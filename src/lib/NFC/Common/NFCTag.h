#pragma once
// Base of every tag object: the tag's layer-4 channel and what the search
// reported about it.
#include "Common/ISO14443.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class Tag {
public:
    // Tag type codes reported by Driver::searchTag.
    enum Type : int {
        ISO14443_4 = 0x0001,
        ISO14443B = 0x0002,
        MifareClassic1K = 0x0004,
        MifareClassic4K = 0x0008,
        MifarePlus2K = 0x0010,
        MifarePlus4K = 0x0020,
        MifareUltralight = 0x0040,
        MifareClassicMini = 0x0080,
        MifareDESFire = 0x0100,
        Unknown = 0x8000,
    };

    Tag(std::shared_ptr<ISO14443> iso14443, Type type, const std::vector<uint8_t>& uid,
        const std::vector<uint8_t>& ats);
    virtual ~Tag() = default;

    static std::shared_ptr<Tag> make(std::shared_ptr<ISO14443> iso14443, Type type,
                                     const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats);

    Type type() const { return m_type; }
    const std::vector<uint8_t>& uid() const { return m_uid; }
    const std::vector<uint8_t>& ats() const { return m_ats; }
    std::shared_ptr<ISO14443> iso14443() const { return m_iso14443; }

protected:
    std::shared_ptr<ISO14443> m_iso14443;
    Type m_type;
    std::vector<uint8_t> m_uid;
    std::vector<uint8_t> m_ats;  // empty when the tag gave none
};

} // namespace NFC
