#pragma once
// One operation packet in each direction: items appended in place into a
// 4096-byte output buffer and framed (0x1A, length, payload, CRC-16), frames
// read from the transport into a 4096-byte input buffer and looked up in
// place. No allocation per packet.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "CTransport.h"
#include "Export.h"
#include "Status.h"

namespace nfc {

class NOLVEX_EXPORT CProtocol {
public:
    static constexpr size_t BUFFER_SIZE = 4096;
    static constexpr size_t HEADER_SIZE = 3;
    static constexpr size_t CRC_SIZE = 2;
    static constexpr size_t MAX_PAYLOAD = BUFFER_SIZE - HEADER_SIZE - CRC_SIZE; // 4091
    static constexpr uint8_t START = 0x1A;

    explicit CProtocol(CTransport& transport);
    virtual ~CProtocol();
    CProtocol(const CProtocol&) = delete;
    CProtocol& operator=(const CProtocol&) = delete;

    // Building.
    void clearPacket();
    bool addToPacket(uint8_t tag, uint16_t length, const uint8_t* data);
    bool addToPacket(uint8_t tag, uint32_t value);
    bool addOperationToPacket(uint8_t operation);
    bool sendPacket();

    // Receiving and reading the last received packet.
    bool recvPacket(Status* status, uint32_t timeoutMs);
    bool peekPacket();
    bool loadOperationFromPacket(uint8_t* operation) const;
    bool loadFromPacket(uint8_t tag, uint32_t* value) const;
    bool loadFromPacket(uint8_t tag, const uint8_t** data, uint16_t* length) const;
    bool loadFromPacketAt(uint8_t tag, const uint8_t* from, uint32_t* value, const uint8_t** next) const;
    bool loadFromPacketAt(uint8_t tag, const uint8_t* from, const uint8_t** data, uint16_t* length) const;

    Status getLastError() const;
    void assign(const CProtocol& other);

    // CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection,
    // no final XOR) of the frame bytes before the CRC.
    static uint16_t crc16(const uint8_t* data, size_t length);

protected:
    // The item with the tag in [from, payload end): its header, or null.
    const uint8_t* findItem(uint8_t tag, const uint8_t* from) const;
    const uint8_t* payloadBegin() const;
    const uint8_t* payloadEnd() const;
    bool readable() const;

private:
    bool readFrame();

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace nfc
