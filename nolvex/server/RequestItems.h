#pragma once
// Reading the items of a request in a handler's order: a missing or wrong
// item writes its error line and leaves the status the handler answers.
#include <cstdint>

#include "Log.h"
#include "ServerOperation.h"

namespace nfc {

class RequestItems {
public:
    explicit RequestItems(OperationState& s) : m_packet(*s.packet) {}

    // An integer item that must be present.
    bool need(uint8_t tag, uint32_t* value, Status missing, const char* line)
    {
        return m_packet.loadFromPacket(tag, value) || refuse(missing, line);
    }
    // An integer item with a default.
    uint32_t optional(uint8_t tag, uint32_t fallback) const
    {
        uint32_t value = fallback;
        return m_packet.loadFromPacket(tag, &value) ? value : fallback;
    }
    // A byte item that must be present with at least minimum bytes.
    bool bytes(uint8_t tag, const uint8_t** data, uint16_t* length, uint16_t minimum, Status missing,
               const char* line)
    {
        if (!m_packet.loadFromPacket(tag, data, length) || *length < minimum)
            return refuse(missing, line);
        return true;
    }
    bool block(uint32_t* value) { return need(Tag::BLOCK_NUMBER, value, NO_BLOCK_NUMBER, MISSING_BLOCK_NUMBER); }
    // Item 20 with at least minimum bytes.
    bool blockValue(const uint8_t** data, uint16_t* length, uint16_t minimum = 0)
    {
        return bytes(Tag::BLOCK_VALUE, data, length, minimum, BAD_BLOCK_VALUE, BAD_BLOCK_VALUE_LINE);
    }
    // Item 30, and item 29 when item 30 asks for a transfer (else 0).
    bool transfer(uint32_t* make, uint32_t* destination)
    {
        if (!need(Tag::MAKE_TRANSFER, make, NO_MAKE_TRANSFER, "MAKE_TRANSFER parameter is missing.\n"))
            return false;
        *destination = 0;
        return !*make || need(Tag::DST_BLOCK_NUMBER, destination, NO_BLOCK_NUMBER,
                              "DST_BLOCK_NUMBER parameter is missing.\n");
    }
    bool refuse(Status status, const char* line)
    {
        if (line)
            logError("%s", line);
        m_status = status;
        return false;
    }
    Status status() const { return m_status; }

    static constexpr const char* MISSING_BLOCK_NUMBER = "BLOCK_NUMBER parameter is missing.\n";
    static constexpr const char* BAD_BLOCK_VALUE_LINE = "BLOCK_VALUE parameter is missing or invalid.\n";

private:
    CProtocolExt& m_packet;
    Status m_status = INVALID_PARAMETER;
};

// A facade result as the answer: OK, or the failure line and the status.
inline Status facadeAnswer(int result, const char* failureLine)
{
    if (result == RES_OK)
        return OK;
    if (failureLine)
        logError("%s", failureLine);
    return toStatus(result);
}

} // namespace nfc
