#pragma once
// Byte-string and list helpers over CProtocol; no state of its own.
#include <string>
#include <vector>

#include "CProtocol.h"

namespace nfc {

class NOLVEX_EXPORT CProtocolExt : public CProtocol {
public:
    using CProtocol::CProtocol;

    bool addToPacketBuf(uint8_t tag, const std::string& bytes);
    bool loadFromPacketBuf(uint8_t tag, std::string* bytes) const;
    // Appends every item with the tag, in order (the vector is not cleared).
    bool loadFromPacketListOfInt(uint8_t tag, std::vector<uint32_t>* values) const;
    bool loadFromPacketListOfBuf(uint8_t tag, std::vector<std::string>* values) const;
};

} // namespace nfc
