#pragma once
// The board settings of the "device" section: status period, peripheral
// power, serial line modes, display brightness, delayed shutdown and pins.
// The maps hold only what the board has; reading a section changes entries
// that exist and never adds any.
#include "Logger.h"
#include "MQTT/Schema.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace ulvo::Board {

enum class Peripheral {
    display = 0, gpPort1 = 1, gpPort2 = 2, gpPort3 = 3, gpPort4 = 4, mPCIe1 = 5, mPCIe2 = 6, printer = 7,
    qrReader = 8, rfidReader = 9, ftdi = 10, touch = 11, usbHost1 = 12, usbHost2 = 13, usbHub = 14,
};

extern const std::map<Peripheral, std::string> peripheralToString;
extern const std::map<std::string, Peripheral> stringToPeripherals;

namespace Serial {
enum Protocol { rs232 = 0, rs485 = 1 };
enum Duplex { full = 0, half = 1 };
} // namespace Serial

class Config : public Logger {
public:
    Config(bool hasDelayedShutdown, bool hasDisplay);

    // Every key of the "device" section with its kind and range (pins by
    // number: the board tells how many it has).
    static const ::MQTT::Schema& schema();

    uint32_t statusPeriod() const { return m_statusPeriod; }
    uint32_t displayBrightness() const { return m_displayBrightness; }
    // True for the mode text "auto"; any other text means manual.
    bool displayBrightnessMode() const { return m_displayBrightnessMode == "auto"; }
    uint32_t delayShutdownFor() const { return m_delayShutdownFor; }

    // std::out_of_range for a value outside the name table.
    bool peripheral(Peripheral peripheral) const;
    void peripheralSet(Peripheral peripheral, bool on);

    // std::out_of_range for a port without entry.
    Serial::Protocol serialProtocol(unsigned port) const;
    Serial::Duplex serialDuplex(unsigned port) const;
    void serialProtocolSet(unsigned port, Serial::Protocol protocol);
    void serialDuplexSet(unsigned port, Serial::Duplex duplex);

    void pinSet(unsigned pin, const nlohmann::json& value);

    nlohmann::json toJson() const;
    // Merges a section. A member of the wrong JSON type is skipped with an
    // error line naming it; the rest of the section still applies.
    void fromJson(const nlohmann::json& section);

    const bool hasDelayedShutdown;
    const bool hasDisplay;

private:
    bool typed(const nlohmann::json& member, const std::string& name, bool (nlohmann::json::*check)() const) const;
    void readUnsigned(const nlohmann::json& object, const char* key, const std::string& name, uint32_t& out) const;

    uint32_t m_statusPeriod = 5000;
    uint32_t m_displayBrightness = 100;
    uint32_t m_delayShutdownFor = 0;
    std::string m_displayBrightnessMode = "auto";
    std::map<std::string, bool> m_power;
    std::map<unsigned, nlohmann::json> m_gpio;
    std::map<unsigned, std::pair<Serial::Protocol, Serial::Duplex>> m_serial;
};

} // namespace ulvo::Board
