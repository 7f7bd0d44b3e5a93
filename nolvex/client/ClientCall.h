#pragma once
// The request-answer pattern every client class shares: a request is built
// in the shared packet object, sent, and its answer's status kept in the
// client object's own last status.
#include <cstdint>

#include "CProtocolExt.h"

namespace nfc::detail {

class ClientCall {
public:
    ClientCall(CProtocolExt& packet, Status& lastStatus) : m_packet(packet), m_status(lastStatus) {}

    // Clears the packet and adds the operation item.
    ClientCall& begin(uint8_t operation)
    {
        m_packet.clearPacket();
        m_ok = m_packet.addOperationToPacket(operation);
        return *this;
    }
    ClientCall& add(uint8_t tag, uint32_t value)
    {
        m_ok = m_ok && m_packet.addToPacket(tag, value);
        return *this;
    }
    ClientCall& add(uint8_t tag, const std::string& bytes)
    {
        m_ok = m_ok && m_packet.addToPacketBuf(tag, bytes);
        return *this;
    }
    // A one-way request ends here. A request that could not be built (its
    // items exceed one packet) is a rejected argument.
    bool send()
    {
        if (!m_ok)
            return reject();
        return m_packet.sendPacket();
    }
    // Waits for the answer; true when its status is OK.
    bool receive(uint32_t timeoutMs)
    {
        return m_packet.recvPacket(&m_status, timeoutMs) && m_status == OK;
    }
    bool exchange(uint32_t timeoutMs) { return send() && receive(timeoutMs); }

    // Answer items; a missing one sets MISSING_RESULT.
    bool load(uint8_t tag, uint32_t* value) { return found(m_packet.loadFromPacket(tag, value)); }
    bool load(uint8_t tag, std::string* bytes) { return found(m_packet.loadFromPacketBuf(tag, bytes)); }

    bool reject()
    {
        m_status = INVALID_ARGUMENT;
        return false;
    }

private:
    bool found(bool ok)
    {
        if (!ok)
            m_status = MISSING_RESULT;
        return ok;
    }

    CProtocolExt& m_packet;
    Status& m_status;
    bool m_ok = true;
};

// The packet object's failure first, else the client's own last status.
inline Status lastError(const CProtocolExt& packet, Status own)
{
    const Status transport = packet.getLastError();
    return transport != OK ? transport : own;
}

} // namespace nfc::detail
