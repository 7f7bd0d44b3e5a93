#pragma once
// The AS3911B front end on its model: the model behind the SPI hook, its
// interrupt pin and the GPIO export file in a private folder through the
// file hook, and the device and protocol object made over them.
#include <memory>
#include <string>

#include "CAs3911Protocol.h"
#include "CDevAs3911.h"
#include "PlatformHooks.h"
#include "TempDir.h"
#include "as3911/As3911.h"
#include "field/FieldSimulator.h"

namespace as3911test {

// The SPI bus of the model, with settings that can be refused.
class SpiLink : public platform::SpiBackend {
public:
    explicit SpiLink(sim::As3911& chip) : m_chip(chip) {}
    bool transfer(const uint8_t* tx, uint8_t* rx, size_t length) override { return m_chip.transfer(tx, rx, length); }
    bool setMode(int mode) override { return !refuseMode && mode == 1; }
    bool setSpeed(uint32_t hz) override { return !refuseSpeed && hz > 0; }

    bool refuseMode = false;
    bool refuseSpeed = false;

private:
    sim::As3911& m_chip;
};

struct Bench {
    explicit Bench(uint8_t identity = 10, bool exported = true) : chip(field, identity)
    {
        chip.servePin(gpioDir(), exported);
    }

    std::string gpioDir() const { return dir.file("gpio"); }
    // Maps the GPIO interface's files into the private folder.
    std::string mapPath(const std::string& path) const
    {
        static const std::string prefix = "/sys/class/gpio";
        return path.compare(0, prefix.size(), prefix) == 0 ? gpioDir() + path.substr(prefix.size()) : path;
    }

    // The device and the protocol object, made once the hooks stand.
    CDevAs3911& device()
    {
        if (!m_device)
            m_device = std::make_unique<CDevAs3911>();
        return *m_device;
    }
    CAs3911Protocol& protocol()
    {
        if (!m_protocol)
            m_protocol = std::make_unique<CAs3911Protocol>(device());
        return *m_protocol;
    }
    // Probed, type A settings, field on.
    bool ready()
    {
        return device().init() && protocol().applyProtocolSettings(1) == 0 && protocol().fieldOn() == 0;
    }

    testsupport::TempDir dir;
    sim::FieldSimulator field;
    sim::As3911 chip;
    SpiLink link{chip};
    platform::ScopedEntry<std::string, platform::SpiBackend*> spi{platform::hooks().spiDevices, "/dev/spidev3.0",
                                                                  &link};
    platform::ScopedHook<std::function<std::string(const std::string&)>> files{
        platform::hooks().filePath, [this](const std::string& path) { return mapPath(path); }};

private:
    std::unique_ptr<CDevAs3911> m_device;
    std::unique_ptr<CAs3911Protocol> m_protocol;
};

} // namespace as3911test
