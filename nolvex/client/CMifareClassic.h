#pragma once
// MIFARE Classic cards: authentication with a SAM key, a clear key or a key
// kept in the front end's EEPROM, and block and value operations.
#include <cstdint>
#include <string>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CMifareClassic {
public:
    enum KeyType : uint32_t { KEY_A = 10, KEY_B = 11 };

    explicit CMifareClassic(CProtocolExt& packet);
    virtual ~CMifareClassic();
    CMifareClassic(const CMifareClassic&) = delete;
    CMifareClassic& operator=(const CMifareClassic&) = delete;

    virtual Status getLastError() const;

    // Sent with the SAM-key authentication.
    void setSAMLogicalChannel(uint8_t channel);
    void enableDiversification(bool on);

    bool authenticate(uint32_t block, uint32_t samSlot, uint32_t keyNumber, uint32_t keyVersion, KeyType keyType);
    bool authenticate(uint32_t block, const std::string& key, KeyType keyType);
    bool authenticateOnEEPROM(uint32_t block, uint32_t keyNumber, KeyType keyType);
    // A 4-byte value block, or a 16-byte data block.
    bool writeValue(uint32_t block, const std::string& bytes, bool asValue);
    bool readValue(uint32_t block, std::string* bytes, bool asValue);
    bool increment(uint32_t block, uint32_t destination, const std::string& value, bool transfer);
    bool decrement(uint32_t block, uint32_t destination, const std::string& value, bool transfer);
    bool restore(uint32_t block, uint32_t destination, bool transfer);
    bool transfer(uint32_t block);

private:
    bool value(uint8_t operation, uint32_t block, uint32_t destination, const std::string& value, bool transfer);

    CProtocolExt& m_packet;
    Status m_status = OK;
    uint32_t m_logicalChannel = 0;
    uint8_t m_diversify = 0;
};

} // namespace nfc
