// Orsine's device handling of the reader facade: always the terminal's own
// reader through the local driver, never a probed port.
#include "Common/NFCReader.h"

#include "Common/NFCLog.h"
#include "DedadLocalDriver.h"

namespace NFC {

Reader::Reader(const std::string& port, int baud)
{
    openDevice(port, baud);
}

Reader::~Reader()
{
    closeDevice();
}

std::shared_ptr<Driver> Reader::makeDevice(const std::string& port, int baud)
{
    return std::make_shared<DedadLocal::Driver>(port, baud);
}

bool Reader::openDevice(const std::string& port, int baud)
{
    // The driver in place is not closed first: it goes once the new one and
    // its layers have replaced it.
    std::shared_ptr<Driver> driver = makeDevice(port, baud);
    if (!driver->beep(TestBeepVolume, TestBeepFrequency, TestBeepOn, TestBeepOff)) {
        setError("openDevice", -1, std::string("Device not responding"));
        m_driver.reset();
        return false;
    }
    auto iso14443 = std::make_shared<ISO14443>(driver);
    for (int slot = 0; slot < driver->ISO7816_slots(); ++slot)
        m_slots[slot] = std::make_shared<ISO7816>(driver, slot);
    m_iso14443 = std::move(iso14443);
    m_driver = std::move(driver);
    return true;
}

bool Reader::closeDevice()
{
    if (!m_driver)
        return true;
    if (!m_driver->close())
        return false;
    m_iso14443.reset();
    m_driver.reset();
    return true;
}

int Reader::numberOfLEDs() const
{
    return m_driver ? m_driver->info().leds : 0;
}

std::shared_ptr<ISO7816> Reader::iso7816(int slot) const
{
    const auto it = m_slots.find(slot);
    return it == m_slots.end() ? nullptr : it->second;
}

bool Reader::turnOffSam(int slot)
{
    const std::shared_ptr<ISO7816> layer = iso7816(slot);
    if (!layer)
        return false;
    NFC::Log::print(NFC::Log::NFCReader, "[Slot#%d] Turning off SAM", slot);
    const bool ok = layer->powerOff();
    if (!ok)
        NFC::Log::print(NFC::Log::NFCReader, "[Slot#%d] Could not turn off SAM", slot);
    return ok;
}

} // namespace NFC
