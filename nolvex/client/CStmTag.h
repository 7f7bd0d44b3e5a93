#pragma once
// Blocks (4 bytes each) of ST SRI short-range tags.
#include <cstdint>
#include <string>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CStmTag {
public:
    explicit CStmTag(CProtocolExt& packet);
    virtual ~CStmTag();
    CStmTag(const CStmTag&) = delete;
    CStmTag& operator=(const CStmTag&) = delete;

    virtual Status getLastError() const;

    // At most 16 blocks; the length a multiple of 4.
    bool writeBlocks(uint8_t firstBlock, const std::string& bytes);
    bool readBlocks(uint8_t firstBlock, uint32_t count, std::string* bytes);

private:
    CProtocolExt& m_packet;
    Status m_status = OK;
};

} // namespace nfc
