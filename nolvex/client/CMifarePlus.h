/*
 * Declares a card-command object that borrows a CProtocolExt and keeps its own Status beside it,
 * so several card objects can share one packet while each holds its own status.
 */
#pragma once
// MIFARE Plus cards: personalisation, authentication with a SAM key or a
// clear AES key, value and multi-block operations, the proximity check.
#include <cstdint>
#include <string>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CMifarePlus {
public:
    explicit CMifarePlus(CProtocolExt& packet);
    virtual ~CMifarePlus();
    CMifarePlus(const CMifarePlus&) = delete;
    CMifarePlus& operator=(const CMifarePlus&) = delete;

    virtual Status getLastError() const;

    bool writePerso(uint32_t block, const std::string& bytes);
    bool commitPerso();
    // The argument list selects the overload: slot, key number and version name a key held in a
    // SAM, while the other overload takes the key bytes themselves.
    bool authenticate(uint32_t block, uint32_t samSlot, uint32_t keyNumber, uint32_t keyVersion, uint32_t level);
    bool authenticate(uint32_t block, const std::string& key, uint32_t level);
    bool writeValue(uint32_t block, const std::string& value);
    bool readValue(uint32_t block, std::string* value);
    // block and destination have the same type, so swapping them still compiles; the source block
    // comes first.
    bool increment(uint32_t block, uint32_t destination, const std::string& value, bool transfer);
    bool decrement(uint32_t block, uint32_t destination, const std::string& value, bool transfer);
    bool restore(uint32_t block);
    bool transfer(uint32_t block);
    bool readData(uint32_t block, uint32_t count, std::string* data);
    bool writeData(uint32_t block, const std::string& data);
    bool checkProximityAuthenticated(uint8_t steps);

private:
    // Held by reference and not owned: the packet must outlive this object.
    CProtocolExt& m_packet;
    Status m_status = OK;
};

} // namespace nfc
