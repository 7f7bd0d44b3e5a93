/*
 * Forwards each call to the shared driver and returns its result unchanged; the two exchange
 * methods also log the frame before sending it and the answer afterwards.
 */
#include "Common/ISO14443.h"

#include "Common/NFCLog.h"

#include <utility>

namespace NFC {

// The driver must not be null: the methods dereference it without a check.
ISO14443::ISO14443(std::shared_ptr<Driver> driver) : m_driver(std::move(driver)) {}

bool ISO14443::TDX3(const std::vector<uint8_t>& send, std::vector<uint8_t>& received, size_t visible)
{
    Log::outgoingPICC(send, visible);
    bool ok;
    // The default SIZE_MAX is never below the frame size, so only a call that really masks bytes
    // opens the scope. With 6 of 6 bytes visible, nothing is hidden.
    if (visible < send.size()) {
        // The driver's own frame log (a serial transport's) must not show
        // the bytes masked here either.
        const Log::SecretScope secret;
        ok = m_driver->ISO14443_TDX3(send, received);
    } else {
        ok = m_driver->ISO14443_TDX3(send, received);
    }
    // The secret scope has closed by here, so it covers the driver call alone.
    Log::incomingPICC(received);
    return ok;
}

bool ISO14443::TDX4(const std::vector<uint8_t>& send, std::vector<uint8_t>& received)
{
    Log::outgoingPICC(send);
    const bool ok = m_driver->ISO14443_TDX4(send, received);
    Log::incomingPICC(received);
    return ok;
}

bool ISO14443::checkPresence()
{
    return m_driver->ISO14443_checkPresence();
}

bool ISO14443::getATS(std::vector<uint8_t>& ats)
{
    return m_driver->ISO14443_getATS(ats);
}

bool ISO14443::getATQA(uint16_t& atqa)
{
    return m_driver->ISO14443_getATQA(atqa);
}

bool ISO14443::getSAK(uint8_t& sak)
{
    return m_driver->ISO14443_getSAK(sak);
}

bool ISO14443::getATQB(std::vector<uint8_t>& atqb)
{
    return m_driver->ISO14443_getATQB(atqb);
}

} // namespace NFC
