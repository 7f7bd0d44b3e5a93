// Finding, opening and releasing the reader's device: the port is probed
// for each supported driver in turn. A build that drives a fixed device
// replaces this unit.
#include "Common/NFCReader.h"

#include "Common/NFCLog.h"
#include "Dedad/DedadDriver.h"
#include "Elatec/ElatecDriver.h"
#include "SerialPort.h"

namespace NFC {

namespace {

using Probe = std::shared_ptr<Driver> (*)();

// Drivers tried on a port, in order.
constexpr Probe PROBES[] = {
    [] { return std::shared_ptr<Driver>(std::make_shared<ElatecTWN::Driver>()); },
    [] { return std::shared_ptr<Driver>(std::make_shared<DedadRemote::Driver>()); },
};

} // namespace

// The layers were built on m_driver, so they are dropped before the reader's own reference to it.
// If close() fails, the members go in their destructors instead, in the same order, because
// m_slots and m_iso14443 are declared after m_driver.
Reader::~Reader()
{
    if (m_driver && m_driver->close()) {
        m_slots.clear();
        m_iso14443.reset();
        m_driver.reset();
    }
}

bool Reader::openDevice(const std::string& port, int baud)
{
    // The old driver must let go of the port before makeDevice() opens it again.
    if (m_driver && m_driver->isOpen()) {
        NFC::Log::print(NFC::Log::NFCReader, "NFC Driver already open. Closing...");
        m_driver->close();
    }
    m_driver.reset();

    // makeDevice() has already recorded the reason for a null result.
    m_driver = makeDevice(port, baud);
    if (!m_driver)
        return false;
    // A successful open is not enough: the device must also carry out a command. If the beep
    // fails, the driver is closed and dropped, so m_driver is null after any failed open.
    if (!m_driver->beep(TestBeepVolume, TestBeepFrequency, TestBeepOn, TestBeepOff)) {
        setError("openDevice", -1, std::string("Device not responding"));
        m_driver->close();
        m_driver.reset();
        return false;
    }
    // The contactless layer and the slot layers share this one driver. A driver with four slots
    // gives the keys 0 to 3.
    m_iso14443 = std::make_shared<ISO14443>(m_driver);
    for (int slot = 0; slot < m_driver->ISO7816_slots(); ++slot)
        m_slots[slot] = std::make_shared<ISO7816>(m_driver, slot);
    return true;
}

std::shared_ptr<Driver> Reader::makeDevice(const std::string& port, int baud)
{
    if (m_maker)
        return openMade(port, baud);
    NFC::Log::print(NFC::Log::NFCReader, "Probing for NFC devices...");
    {
        // The inner scope ends the probe's life before a driver opens the same port.
        SerialPort probe;
        if (!probe.open(port, 9600, -1, 8, 1, 0)) {
            setError("makeDevice", -1, probe.errorStr());
            return nullptr;
        }
    }
    // The first driver that opens wins. One that fails is released at the end of its turn, before
    // the next is made.
    for (Probe make : PROBES) {
        std::shared_ptr<Driver> driver = make();
        if (driver->open(port, baud, nullptr)) {
            const Driver::Info info = driver->info();
            NFC::Log::print(NFC::Log::NFCReader, "Found '%s' device : %s", info.model.c_str(),
                            info.firmware.c_str());
            return driver;
        }
    }
    setError("makeDevice", -1, std::string("NFC device not found"));
    return nullptr;
}

std::shared_ptr<Driver> Reader::openMade(const std::string& port, int baud)
{
    std::shared_ptr<Driver> driver = m_maker();
    std::string reason;
    // A maker may return null; the reason is then empty and the general text is recorded.
    if (!driver || !driver->open(port, baud, &reason)) {
        setError("makeDevice", -1, reason.empty() ? std::string("NFC device not found") : reason);
        return nullptr;
    }
    return driver;
}

} // namespace NFC
