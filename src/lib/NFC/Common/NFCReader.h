#pragma once
// The NFC layer's facade over one contactless reader: probes the serial port
// for a supported device (an Elatec TWN reader first, then the payment
// terminal's reader over Z2151), builds the ISO 14443 layer and one ISO 7816
// layer per contact slot, turns found tags and powered slot cards into tag
// and SAM objects of the right class, forwards the device operations and
// keeps the last failure. Used from one thread; nothing throws.
// Orsine's build (ORSINE_BUILD) never probes a port: its makeDevice always
// builds the driver of the terminal's own reader, and it adds the members
// marked ORSINE_BUILD below.
#include "Common/ISO14443.h"
#include "Common/ISO7816.h"
#include "Common/NFCDriver.h"
#include "Common/NFCError.h"
#include "Common/NFCSam.h"
#include "Common/NFCTag.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NFC {

class Reader {
public:
    using Bytes = std::vector<uint8_t>;

    // The liveness test after opening: volume, Hz, ms on, ms off.
    static constexpr uint8_t TestBeepVolume = 50;
    static constexpr uint16_t TestBeepFrequency = 2600;
    static constexpr uint16_t TestBeepOn = 70;
    static constexpr uint16_t TestBeepOff = 0;
    static constexpr size_t MaxErrorText = 511;

    // Makes the driver that open() opens in place of probing the port's
    // devices (an in-process reader, for instance).
    using DriverMaker = std::function<std::shared_ptr<Driver>()>;

    Reader() = default;
    explicit Reader(DriverMaker maker) : m_maker(std::move(maker)) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open(const std::string& port, int baud) { return openDevice(port, baud); }
    bool openDevice(const std::string& port, int baud);
    // The first driver that answers on the port (or the maker's driver, when
    // it opens); null (error recorded) if none.
    std::shared_ptr<Driver> makeDevice(const std::string& port, int baud);

#ifdef ORSINE_BUILD
    // Opens the terminal's reader at once (port and rate are not used).
    Reader(const std::string& port, int baud);
    bool close() { return closeDevice(); }
    // Closes the driver and lets it go with the contactless layer; the slot
    // layers stay until the next openDevice. False only when the driver's
    // close fails (nothing changes then).
    bool closeDevice();
    int numberOfLEDs() const;
    // The slot's layer; null for a slot the reader has none for.
    std::shared_ptr<ISO7816> iso7816(int slot) const;
    bool turnOffSam(int slot);
#endif

    // The device is open and answers (the driver's status).
    bool isOpen() const;
    std::string manufacturer() const;
    std::string model() const;
    std::string firmware() const;
    std::string deviceUID() const;
    // "unknown", "local", "serial" or "usb"; "unknown" without a device.
    std::string type() const;

    bool enableRF();
    bool disableRF();
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs);
    bool setLEDs(uint8_t mask);
    int numberOfSlots() const;
    bool updateFirmware(const std::string& path, bool& rebootRequired, const Driver::Progress& progress);
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency);

    // False for a slot the reader has no layer for.
    bool isSlotEmpty(int slot);
    std::shared_ptr<ISO14443> iso14443() const { return m_iso14443; }

    std::shared_ptr<Tag> searchTag(int timeoutMs);
    std::shared_ptr<Tag> makeTag(int type, const Bytes& uid, const Bytes& ats);
    std::shared_ptr<SAM> turnOnSam(int slot);
    std::shared_ptr<SAM> makeSAM(std::shared_ptr<ISO7816> layer, const Bytes& atr);

    const Error& error() const { return m_error; }
    void setError(const std::string& operation, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void setError(const std::string& operation, int code, const std::string& text);

private:
    Driver::Info driverInfo() const;
    std::shared_ptr<Driver> openMade(const std::string& port, int baud);

    DriverMaker m_maker;
    std::shared_ptr<Driver> m_driver;
    std::shared_ptr<ISO14443> m_iso14443;
    std::map<int, std::shared_ptr<ISO7816>> m_slots;
    Error m_error;
};

} // namespace NFC
