// The reader facade's operations on an open device; finding and opening the
// device is in NFCReaderDevice.cpp.
#include "Common/NFCReader.h"

#include "Common/NFCLog.h"
#include "Protocols/Classic.h"
#include "Protocols/DESFire.h"
#include "Protocols/MifareSAM.h"
#include "Protocols/Ultralight.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace NFC {

namespace {

// Indexed by Driver::Type, so the order must follow that enum's values 0 to 3; type() answers a
// value outside the table with an empty string.
constexpr std::array<const char*, 4> TYPE_TEXTS{"unknown", "local", "serial", "usb"};

} // namespace

Driver::Info Reader::driverInfo() const
{
    // Without a driver the getters built on this see a default Info: empty strings, and type()
    // gives "unknown".
    return m_driver ? m_driver->info() : Driver::Info{};
}

bool Reader::isOpen() const
{
    // Uses the driver's liveness check and not its isOpen, so a device that has stopped answering
    // counts as closed.
    return m_driver && m_driver->status();
}

std::string Reader::manufacturer() const
{
    return driverInfo().manufacturer;
}

std::string Reader::model() const
{
    return driverInfo().model;
}

std::string Reader::firmware() const
{
    return driverInfo().firmware;
}

std::string Reader::deviceUID() const
{
    return driverInfo().deviceUID;
}

std::string Reader::type() const
{
    const int t = driverInfo().type;
    return t >= 0 && size_t(t) < TYPE_TEXTS.size() ? TYPE_TEXTS[size_t(t)] : "";
}

bool Reader::enableRF()
{
    return m_driver && m_driver->enableRF();
}

bool Reader::disableRF()
{
    return m_driver && m_driver->disableRF();
}

bool Reader::beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs)
{
    return m_driver && m_driver->beep(volume, frequency, onMs, offMs);
}

bool Reader::setLEDs(uint8_t mask)
{
    return m_driver && m_driver->setLEDs(mask);
}

int Reader::numberOfSlots() const
{
    return m_driver ? m_driver->ISO7816_slots() : 0;
}

bool Reader::updateFirmware(const std::string& path, bool& rebootRequired, const Driver::Progress& progress)
{
    return m_driver && m_driver->updateFirmware(path, rebootRequired, progress);
}

bool Reader::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    if (!m_driver)
        return false;
    if (!m_driver->setTagTypes(lowFrequency, highFrequency)) {
        // The explicit std::string selects the plain-text overload; a bare literal would go to the
        // printf-style one.
        setError("setTagTypes", -1, std::string("Failed to set allowed Tag types"));
        return false;
    }
    return true;
}

bool Reader::isSlotEmpty(int slot)
{
    // A slot number absent from m_slots gives false, so false does not prove that a card is there.
    // Drivers report a failed state query as 0, which equals SlotEmpty, so such a slot counts as
    // empty.
    const auto it = m_slots.find(slot);
    return it != m_slots.end() && it->second->state() == Driver::SlotEmpty;
}

std::shared_ptr<Tag> Reader::searchTag(int timeoutMs)
{
    if (!m_driver)
        return nullptr;
    int type = 0;
    Bytes uid;
    Bytes ats;
    // The outputs mean something only on success, so they are dropped here. The null result
    // records no error.
    if (!m_driver->searchTag(type, uid, ats, timeoutMs))
        return nullptr;
    return makeTag(type, uid, ats);
}

std::shared_ptr<Tag> Reader::makeTag(int type, const Bytes& uid, const Bytes& ats)
{
    // The driver's type code alone picks the class. Both Classic sizes share one factory, and a
    // code without a class of its own still yields a tag through Tag::make, which receives the
    // code unchanged.
    switch (type) {
    case Tag::MifareClassic1K:
    case Tag::MifareClassic4K:
        return Classic::make(m_iso14443, uid, ats);
    case Tag::MifareUltralight:
        return std::make_shared<Ultralight>(m_iso14443, uid, ats);
    case Tag::MifareDESFire:
        return std::make_shared<DESFire>(m_iso14443, uid, ats);
    default:
        return Tag::make(m_iso14443, Tag::Type(type), uid, ats);
    }
}

std::shared_ptr<SAM> Reader::turnOnSam(int slot)
{
    const auto it = m_slots.find(slot);
    if (it == m_slots.end())
        return nullptr;
    NFC::Log::print(NFC::Log::NFCReader, "[Slot#%d] Turning on SAM", slot);
    Bytes atr;
    if (!it->second->powerOn(&atr)) {
        NFC::Log::print(NFC::Log::NFCReader, "[Slot#%d] Could not turn on SAM", slot);
        return nullptr;
    }
    NFC::Log::print(NFC::Log::NFCReader, "[Slot#%d] Setting PPS", slot);
    // The ATR decides the SAM's class, so this has to follow powerOn, and the PPS exchange in turn
    // needs the object made here.
    std::shared_ptr<SAM> sam = makeSAM(it->second, atr);
    if (!sam->setDefaultPPS()) {
        NFC::Log::print(NFC::Log::NFCReader, "[Slot#%d] Failed to set PPS", slot);
        return nullptr;
    }
    NFC::Log::print(NFC::Log::NFCReader, "[Slot#%d] SAM turned on (type=%d)", slot, int(sam->type()));
    return sam;
}

std::shared_ptr<SAM> Reader::makeSAM(std::shared_ptr<ISO7816> layer, const Bytes& atr)
{
    // Vector equality compares length and every byte, so an ATR that differs anywhere takes the
    // generic path below.
    if (atr == MifareSAM::ExpectedATR)
        return std::make_shared<MifareSAM>(std::move(layer), atr);
    return SAM::make(std::move(layer), atr, SAM::Unknown);
}

void Reader::setError(const std::string& operation, int code, const char* format, ...)
{
    char buffer[MaxErrorText + 1];
    va_list args;
    va_start(args, format);
    // Writes at most MaxErrorText characters and the terminator; longer messages are cut.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The std::string is essential: passing the bare buffer would pick this same overload again
    // and recurse without end.
    setError(operation, code, std::string(buffer));
}

void Reader::setError(const std::string& operation, int code, const std::string& text)
{
    // Callers may come here directly with text of any length, so the limit is applied again. The
    // log line prints the stored text, so it agrees with what the error object holds.
    m_error = Error(operation, code, text.substr(0, MaxErrorText));
    NFC::Log::print(NFC::Log::NFCReader, "ERROR: (%i) %s: %s", code, operation.c_str(), m_error.what().c_str());
}

} // namespace NFC
