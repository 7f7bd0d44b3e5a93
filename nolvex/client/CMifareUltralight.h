#pragma once
// MIFARE Ultralight pages and Ultralight C authentication.
#include <cstdint>
#include <string>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CMifareUltralight {
public:
    explicit CMifareUltralight(CProtocolExt& packet);
    virtual ~CMifareUltralight();
    CMifareUltralight(const CMifareUltralight&) = delete;
    CMifareUltralight& operator=(const CMifareUltralight&) = delete;

    virtual Status getLastError() const;

    // One 4-byte page.
    bool write(uint8_t page, const std::string& bytes);
    // Four pages (16 bytes) from the page on.
    bool read(uint8_t page, std::string* bytes);
    bool authenticate(uint8_t samSlot, uint16_t keyNumber, uint16_t keyVersion);
    bool authenticate(const std::string& key);

private:
    CProtocolExt& m_packet;
    Status m_status = OK;
};

} // namespace nfc
