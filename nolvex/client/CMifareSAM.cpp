/*
 * Drives the SAM slots through one request and answer per call over a shared CProtocolExt. Two
 * settings, the master key index and the clock, are kept in the object and travel with later
 * requests: the clock with isSAMPresent, the index with hostAuthOnClearKey. Set them before those
 * calls, since the setters themselves send nothing.
 */
#include "CMifareSAM.h"

#include "ClientCall.h"
#include "Operation.h"

namespace nfc {

using detail::ClientCall;

namespace {
constexpr uint32_t SAM_TIMEOUT_MS = 7000;
}

CMifareSAM::CMifareSAM(CProtocolExt& packet) : m_packet(packet) {}
CMifareSAM::~CMifareSAM() = default;

Status CMifareSAM::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

bool CMifareSAM::isSAMPresent(uint8_t slot, std::string* atr)
{
    ClientCall c(m_packet, m_status);
    if (!atr)
        return c.reject();
    // The clock goes with the presence request because that is the one that may reset the SAM. atr
    // is loaded only if the exchange succeeded.
    return c.begin(Op::SAM_IS_PRESENT)
               .add(Tag::SAM_SLOT_NUMBER, slot)
               .add(Tag::SAM_CLOCK_PARAMS, m_clock)
               .exchange(SAM_TIMEOUT_MS) &&
           c.load(Tag::ANSWER, atr);
}

bool CMifareSAM::sendBytes(uint8_t slot, const std::string& tpdu, std::string* answer)
{
    ClientCall c(m_packet, m_status);
    if (!answer)
        return c.reject();
    return c.begin(Op::SAM_SEND_BYTES).add(Tag::SAM_SLOT_NUMBER, slot).add(Tag::TPDU, tpdu).exchange(SAM_TIMEOUT_MS) &&
           c.load(Tag::TPDU, answer);
}

// KEY_NUMBER is the index last given to setMasterKeyIndex, or 0 if it was not called.
bool CMifareSAM::hostAuthOnClearKey(uint8_t slot, const std::string& key)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::SAM_HOST_AUTH)
        .add(Tag::SAM_SLOT_NUMBER, slot)
        .add(Tag::KEY_VALUE, key)
        .add(Tag::KEY_NUMBER, m_masterKeyIndex)
        .exchange(SAM_TIMEOUT_MS);
}

bool CMifareSAM::closeSAM(uint8_t slot)
{
    return ClientCall(m_packet, m_status).begin(Op::SAM_CLOSE).add(Tag::SAM_SLOT_NUMBER, slot).exchange(SAM_TIMEOUT_MS);
}

bool CMifareSAM::setMasterKeyIndex(uint32_t index)
{
    m_masterKeyIndex = index;
    return true;
}

// Stays local until the next isSAMPresent; without this call CLOCK_FAST is sent.
bool CMifareSAM::setClockingParams(ClockParam clock)
{
    m_clock = clock;
    return true;
}

} // namespace nfc
