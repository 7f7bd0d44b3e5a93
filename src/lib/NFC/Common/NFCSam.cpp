/*
 * Holds a slot card's type and answer to reset beside the ISO 7816 layer it is reached through,
 * and runs the PPS exchange over that layer, which must not be null.
 */
#include "Common/NFCSam.h"

#include <utility>

namespace NFC {

SAM::SAM(std::shared_ptr<ISO7816> iso7816, const std::vector<uint8_t>& atr, Type type)
    : m_iso7816(std::move(iso7816)), m_type(type), m_atr(atr)
{
}

std::shared_ptr<SAM> SAM::make(std::shared_ptr<ISO7816> iso7816, const std::vector<uint8_t>& atr, Type type)
{
    return std::make_shared<SAM>(std::move(iso7816), atr, type);
}

int SAM::slot() const
{
    return m_iso7816->slot();
}

SAM::Type SAM::type() const
{
    return m_type;
}

std::vector<uint8_t> SAM::atr() const
{
    return m_atr;
}

// The base class has nothing to test, so this succeeds without any exchange.
bool SAM::check()
{
    return true;
}

bool SAM::setDefaultPPS()
{
    return true;
}

bool SAM::setPPS(Protocol protocol, const uint8_t* pps1)
{
    // Bit 0x10 announces that a PPS1 byte follows.
    std::vector<uint8_t> request{0xFF, static_cast<uint8_t>((protocol & 0x0F) | (pps1 ? 0x10 : 0x00))};
    if (pps1)
        request.push_back(*pps1);
    // The check byte makes the XOR of the whole request zero: T=1 without PPS1 gives FF 01 FE.
    uint8_t pck = 0;
    for (uint8_t b : request)
        pck ^= b;
    request.push_back(pck);

    // An accepted PPS is echoed byte for byte.
    std::vector<uint8_t> response;
    return m_iso7816->transceive(request, response) && response == request;
}

} // namespace NFC
