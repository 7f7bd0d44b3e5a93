/*
 * Turns each card command into one request over a shared CProtocolExt, for raw layer 3 frames and
 * for layer 4 TPDUs. A call builds a temporary ClientCall over the packet and the object's status,
 * begins it with an operation code, adds its items and exchanges. Answer items are read from the
 * same packet right after the exchange, before another call can reuse it.
 */
#include "CISOLayer3.h"
#include "CISOLayer4.h"
#include "ClientCall.h"
#include "Operation.h"

namespace nfc {

using detail::ClientCall;

namespace {
constexpr uint32_t EXCHANGE_TIMEOUT_MS = 60000;
}

CISOLayer3::CISOLayer3(CProtocolExt& packet) : m_packet(packet) {}
CISOLayer3::~CISOLayer3() = default;

bool CISOLayer3::wupa() const
{
    return ClientCall(m_packet, m_status).begin(Op::WUPA).exchange(0);
}

bool CISOLayer3::wupb() const
{
    return ClientCall(m_packet, m_status).begin(Op::WUPB).exchange(0);
}

bool CISOLayer3::rats() const
{
    return ClientCall(m_packet, m_status).begin(Op::RATS).exchange(0);
}

bool CISOLayer3::attrib() const
{
    return ClientCall(m_packet, m_status).begin(Op::ATTRIB).exchange(0);
}

Status CISOLayer3::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

bool CISOLayer3::transparentExchange(const ExchangeData& frame, ExchangeParams params, ExchangeData* answer) const
{
    ClientCall c(m_packet, m_status);
    // Checked before begin, so a request whose answer could not be returned is not sent.
    if (!answer)
        return c.reject();
    // params.timeoutMs travels to the reader as an item, while EXCHANGE_TIMEOUT_MS is passed to
    // the exchange itself. For a 7-bit frame, data holds one byte and bits is 7. The && chain
    // reads the answer only after a successful exchange.
    return c.begin(Op::TRANSPARENT_EXCHANGE)
               .add(Tag::TPDU, frame.data)
               .add(Tag::BIT_COUNT, frame.bits)
               .add(Tag::TX_CRC, params.txCrc)
               .add(Tag::RX_CRC, params.rxCrc)
               .add(Tag::PARITY, params.parity)
               .add(Tag::TIMEOUT, params.timeoutMs)
               .exchange(EXCHANGE_TIMEOUT_MS) &&
           c.load(Tag::TPDU, &answer->data) && c.load(Tag::BIT_COUNT, &answer->bits);
}

CISOLayer4::CISOLayer4(CProtocolExt& packet) : m_packet(packet) {}
CISOLayer4::~CISOLayer4() = default;

bool CISOLayer4::exchangeTPDU(const std::string& tpdu, std::string* answer) const
{
    ClientCall c(m_packet, m_status);
    if (!answer)
        return c.reject();
    return c.begin(Op::EXCHANGE_TPDU).add(Tag::TPDU, tpdu).exchange(EXCHANGE_TIMEOUT_MS) && c.load(Tag::TPDU, answer);
}

Status CISOLayer4::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

} // namespace nfc
