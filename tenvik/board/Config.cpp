/*
 * Keeps the board's settings in memory, writes them out as JSON and merges JSON back in. The
 * setters come first: they create power, pin and serial entries, and fromJson() then updates
 * entries that exist but adds none. A missing member leaves the stored value as it was. Two
 * constructor flags decide whether display and delayed shutdown take part, in both directions.
 * schema() separately describes the same paths as a table of rules.
 */
#include "board/Config.h"

#include <stdexcept>

namespace ulvo::Board {

const std::map<Peripheral, std::string> peripheralToString = {
    {Peripheral::display, "display"},   {Peripheral::gpPort1, "gpPort1"},   {Peripheral::gpPort2, "gpPort2"},
    {Peripheral::gpPort3, "gpPort3"},   {Peripheral::gpPort4, "gpPort4"},   {Peripheral::mPCIe1, "mPCIe1"},
    {Peripheral::mPCIe2, "mPCIe2"},     {Peripheral::printer, "printer"},   {Peripheral::qrReader, "qrReader"},
    {Peripheral::rfidReader, "rfidReader"}, {Peripheral::ftdi, "ftdi"},     {Peripheral::touch, "touch"},
    {Peripheral::usbHost1, "usbHost1"}, {Peripheral::usbHost2, "usbHost2"}, {Peripheral::usbHub, "usbHub"},
};

// Derived from peripheralToString, so a new peripheral is named in one place. It must stay below
// that map: globals in one source file are initialized from top to bottom.
const std::map<std::string, Peripheral> stringToPeripherals = [] {
    std::map<std::string, Peripheral> names;
    for (const auto& [value, name] : peripheralToString)
        names.emplace(name, value);
    return names;
}();

namespace {

// These texts must match the schema's choices and the words fromJson() compares with, or saved
// settings would not load again.
const char* protocolText(Serial::Protocol p)
{
    return p == Serial::rs485 ? "rs485" : "rs232";
}

const char* duplexText(Serial::Duplex d)
{
    return d == Serial::half ? "half" : "full";
}

} // namespace

const ::MQTT::Schema& Config::schema()
{
    using ::MQTT::Kind;
    static const ::MQTT::Schema table([] {
        // The cap for delayShutdownFor is 2147483, so the seconds times 1000, 2147483000, still
        // fit a signed 32-bit integer.
        std::vector<::MQTT::Rule> rules = {
            {.key = "statusPeriod", .kind = Kind::Integer, .min = 0, .max = INT32_MAX, .unit = "milliseconds"},
            {.key = "delayShutdownFor", .kind = Kind::Integer, .min = 0, .max = INT32_MAX / 1000, .unit = "seconds"},
            {.key = "display/brightness", .kind = Kind::Integer, .min = 0, .max = 255},
            {.key = "display/mode", .kind = Kind::Text},
            {.key = "gpio/*/mode", .kind = Kind::Choice, .choices = {"digitalIn", "digitalOut", "analogIn"}},
            {.key = "gpio/*/value", .kind = Kind::Integer, .min = 0, .max = UINT16_MAX, .nullable = true},
            {.key = "gpio/*/resistor",
             .kind = Kind::Choice,
             .choices = {"floating", "pullUp", "pullDown"},
             .nullable = true},
            {.key = "serial/*/protocol", .kind = Kind::Choice, .choices = {"rs232", "rs485"}},
            {.key = "serial/*/duplex", .kind = Kind::Choice, .choices = {"full", "half"}},
        };
        // Gives each known peripheral its own rule, such as "power/touch", so a new entry in the
        // map needs no edit here.
        for (const auto& [peripheral, name] : peripheralToString)
            rules.push_back({.key = "power/" + name, .kind = Kind::Boolean});
        return rules;
    }());
    return table;
}

Config::Config(bool hasDelayedShutdown, bool hasDisplay)
    : Logger("Lpc::Config"), hasDelayedShutdown(hasDelayedShutdown), hasDisplay(hasDisplay)
{
    log(Log::Info, "Loading default configuration.");
}

bool Config::peripheral(Peripheral p) const
{
    // A peripheral with no stored entry reads as off, while one absent from peripheralToString
    // makes at() throw std::out_of_range.
    const auto entry = m_power.find(peripheralToString.at(p));
    return entry != m_power.end() && entry->second;
}

void Config::peripheralSet(Peripheral p, bool on)
{
    m_power[peripheralToString.at(p)] = on;
}

Serial::Protocol Config::serialProtocol(unsigned port) const
{
    return m_serial.at(port).first;
}

Serial::Duplex Config::serialDuplex(unsigned port) const
{
    return m_serial.at(port).second;
}

void Config::serialProtocolSet(unsigned port, Serial::Protocol protocol)
{
    // Creates the port if it is new, with the duplex value-initialized, so both setters are needed
    // to fix a new port's full mode.
    m_serial[port].first = protocol;
}

void Config::serialDuplexSet(unsigned port, Serial::Duplex duplex)
{
    m_serial[port].second = duplex;
}

void Config::pinSet(unsigned pin, const nlohmann::json& value)
{
    m_gpio[pin] = value;
}

nlohmann::json Config::toJson() const
{
    nlohmann::json section = nlohmann::json::object();
    section["statusPeriod"] = m_statusPeriod;
    for (const auto& [name, on] : m_power)
        section["power"][name] = on;
    // Pin and port numbers become text keys, such as "3", which fromJson() builds the same way to
    // find them.
    for (const auto& [pin, value] : m_gpio)
        section["gpio"][std::to_string(pin)] = value;
    for (const auto& [port, mode] : m_serial)
        section["serial"][std::to_string(port)] = {{"protocol", protocolText(mode.first)},
                                                   {"duplex", duplexText(mode.second)}};
    if (hasDelayedShutdown)
        section["delayShutdownFor"] = m_delayShutdownFor;
    if (hasDisplay)
        section["display"] = {{"brightness", m_displayBrightness}, {"mode", m_displayBrightnessMode}};
    return section;
}

// True when the member has the expected JSON type; otherwise logs it by name.
bool Config::typed(const nlohmann::json& member, const std::string& name,
                   bool (nlohmann::json::*check)() const) const
{
    if ((member.*check)())
        return true;
    log(Log::Error, "Ignoring \"%s\": wrong JSON type (%s).", name.c_str(), member.type_name());
    return false;
}

void Config::readUnsigned(const nlohmann::json& object, const char* key, const std::string& name,
                          uint32_t& out) const
{
    // The output keeps its old value if the key is absent or not a number, so the caller's current
    // setting acts as the default.
    const auto it = object.find(key);
    if (it != object.end() && typed(*it, name, &nlohmann::json::is_number))
        out = it->get<uint32_t>();
}

void Config::fromJson(const nlohmann::json& section)
{
    if (!section.is_object()) {
        log(Log::Error, "Ignoring section: wrong JSON type (%s).", section.type_name());
        return;
    }
    readUnsigned(section, "statusPeriod", "statusPeriod", m_statusPeriod);

    if (const auto display = section.find("display"); hasDisplay && display != section.end() &&
                                                      typed(*display, "display", &nlohmann::json::is_object)) {
        readUnsigned(*display, "brightness", "display/brightness", m_displayBrightness);
        if (const auto mode = display->find("mode");
            mode != display->end() && typed(*mode, "display/mode", &nlohmann::json::is_string))
            m_displayBrightnessMode = mode->get<std::string>();
    }

    if (const auto power = section.find("power");
        power != section.end() && typed(*power, "power", &nlohmann::json::is_object)) {
        // Walks the stored names, not the incoming ones: {"touch": true} takes effect only if
        // touch already has an entry, and unknown names are passed over.
        for (auto& [name, on] : m_power) {
            const auto member = power->find(name);
            if (member != power->end() && typed(*member, "power/" + name, &nlohmann::json::is_boolean))
                on = member->get<bool>();
        }
    }

    if (const auto gpio = section.find("gpio"); gpio != section.end() && gpio->is_object()) {
        // Replaces the pin's whole JSON value instead of merging it: sending {"mode": "digitalIn"}
        // for a pin drops a "value" stored before.
        for (auto& [pin, value] : m_gpio)
            if (const auto member = gpio->find(std::to_string(pin)); member != gpio->end())
                value = *member;
    }

    if (const auto serial = section.find("serial");
        serial != section.end() && typed(*serial, "serial", &nlohmann::json::is_object)) {
        for (auto& [port, mode] : m_serial) {
            const std::string key = std::to_string(port);
            const auto member = serial->find(key);
            // value() throws on anything but an object, so a port of another type is skipped
            // before the reads below.
            if (member == serial->end() || !typed(*member, "serial/" + key, &nlohmann::json::is_object))
                continue;
            // An absent protocol makes value() return null JSON, so is_string() fails and at(),
            // which would throw, is not reached.
            const std::string protocol = member->value("protocol", nlohmann::json()).is_string()
                                             ? member->at("protocol").get<std::string>()
                                             : "";
            const std::string duplex =
                member->value("duplex", nlohmann::json()).is_string() ? member->at("duplex").get<std::string>() : "";
            // Each half changes alone: {"protocol": "rs485"} switches the protocol and keeps the
            // stored duplex, and an unknown word changes nothing.
            if (protocol == "rs232" || protocol == "rs485")
                mode.first = protocol == "rs232" ? Serial::rs232 : Serial::rs485;
            if (duplex == "full" || duplex == "half")
                mode.second = duplex == "full" ? Serial::full : Serial::half;
        }
    }

    if (hasDelayedShutdown)
        readUnsigned(section, "delayShutdownFor", "delayShutdownFor", m_delayShutdownFor);
}

} // namespace ulvo::Board
