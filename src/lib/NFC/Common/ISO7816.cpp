/*
 * Binds one slot number to a shared driver, so callers reach a contact card without naming the
 * slot on each call. Calls go straight to the driver and its results come back unchanged; the two
 * exchange methods also log the command before sending it and the answer afterwards. The slot
 * number is not checked here, because the driver fails numbers it does not have.
 */
#include "Common/ISO7816.h"

#include "Common/NFCLog.h"

#include <utility>

namespace NFC {

ISO7816::ISO7816(std::shared_ptr<Driver> driver, int slot) : m_driver(std::move(driver)), m_slot(slot) {}

int ISO7816::state()
{
    return m_driver->ISO7816_slotState(m_slot);
}

bool ISO7816::powerOn(std::vector<uint8_t>* atr)
{
    return m_driver->ISO7816_powerOn(m_slot, atr);
}

bool ISO7816::powerOff()
{
    return m_driver->ISO7816_powerOff(m_slot);
}

bool ISO7816::setCommSettings(const Driver::CommSettings& settings)
{
    return m_driver->ISO7816_setCommSettings(m_slot, settings);
}

bool ISO7816::transceive(const std::vector<uint8_t>& send, std::vector<uint8_t>& received)
{
    return m_driver->ISO7816_transceive(m_slot, send, received);
}

bool ISO7816::exchangeAPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* command,
                           std::vector<uint8_t>* response, int& sw)
{
    Log::outgoingPDU(header, command);
    const bool ok = m_driver->ISO7816_exchangeAPDU(m_slot, header, command, response, sw);
    // After a failure the status word was not written: log what the caller holds.
    Log::incomingPDU(response, sw);
    return ok;
}

bool ISO7816::exchangeTPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* command,
                           std::vector<uint8_t>* response, int& sw)
{
    Log::outgoingPDU(header, command);
    const bool ok = m_driver->ISO7816_exchangeTPDU(m_slot, header, command, response, sw);
    // Runs after a failed exchange too, and then prints the caller's own sw, so the caller must
    // pass an initialised variable.
    Log::incomingPDU(response, sw);
    return ok;
}

} // namespace NFC
