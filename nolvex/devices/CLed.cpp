#include "CLed.h"

#include "CDevSerial.h"
#include "CRC663Base.h"
#include "Log.h"

namespace {

constexpr int SPEED_9600 = 0;
constexpr int SPEED_460800 = 2;
constexpr uint8_t RTS_BRIDGE = 1;
constexpr uint16_t EEPROM_BOUNDARY_SCAN = 0x0021;
constexpr uint8_t BOUNDARY_SCAN_BIT = 0x08;
constexpr uint8_t REG_PAD_EN = 0x44;
constexpr uint8_t REG_PAD_OUT = 0x45;

bool on(uint8_t mask, int bit) { return (mask >> bit) & 1; }

} // namespace

CLedStub::CLedStub() { nfc::logInfo("Expecting no LEDs are connected"); }

CLedGpio::CLedGpio(std::vector<int> ids)
{
    for (int id : ids)
        m_gpios.push_back(std::make_unique<hal::CGPIO>(id));
}

int CLedGpio::init()
{
    bool failed = false;
    for (auto& g : m_gpios) {
        g->close();
        failed = !g->open() || failed;
    }
    return failed ? 1 : 0;
}

CLedFourGpio::CLedFourGpio() : CLedGpio({8, 9, 10, 11})
{
    nfc::logInfo("Expecting LEDs are connected to four GPIOs");
}

void CLedFourGpio::set(uint8_t mask)
{
    for (size_t i = 0; i < 4; ++i)
        gpio(i).set(on(mask, int(7 - i)));
}

CLedThreeGpio::CLedThreeGpio() : CLedGpio({8, 10, 11})
{
    nfc::logInfo("Expecting LEDs are connected to three GPIOs");
}

void CLedThreeGpio::set(uint8_t mask)
{
    gpio(0).set(on(mask, 7));
    gpio(1).set(on(mask, 5));
    gpio(2).set(on(mask, 4));
    if (on(mask, 6)) {
        gpio(1).set(1);
        gpio(2).set(1);
    }
}

CLedSC18IM::CLedSC18IM(CDevSerial* line) : m_line(line) { nfc::logInfo("Expecting LEDs are connected to SC18IM"); }

bool CLedSC18IM::readRegister(uint8_t reg, uint8_t* value)
{
    const uint8_t command[3] = {'R', reg, 'P'};
    return m_line->exchange(command, 3, RTS_BRIDGE, value, 1);
}

bool CLedSC18IM::writeRegister(uint8_t reg, uint8_t value)
{
    const uint8_t command[4] = {'W', reg, value, 'P'};
    return m_line->exchange(command, 4, RTS_BRIDGE, nullptr, 0);
}

int CLedSC18IM::init()
{
    if (!m_line || !m_line->open())
        return 1;
    m_line->setSpeed(SPEED_460800);
    uint8_t low = 0xFF, high = 0xFF;
    readRegister(0, &low);
    readRegister(1, &high);
    if (low == 0 && high == 0)
        return 0; // already at 460,800 baud
    m_line->setSpeed(SPEED_9600);
    writeRegister(2, 0xFF);
    writeRegister(3, 0xFF);
    const bool first = writeRegister(0, 0);
    const bool second = writeRegister(1, 0);
    if (first && second)
        return 0;
    nfc::logError("Can't change speed for SC18IM700!");
    return 1;
}

void CLedSC18IM::set(uint8_t mask)
{
    uint8_t port = 0xFF;
    for (int led = 0; led < 4; ++led)
        if (on(mask, 7 - led))
            port = uint8_t(port & ~(0x08 >> led)); // an LED that is on pulls its pin low
    m_line->setSpeed(SPEED_460800);
    const uint8_t command[3] = {'O', port, 'P'};
    m_line->exchange(command, 3, RTS_BRIDGE, nullptr, 0);
}

CLedRc663::CLedRc663(CRC663Base* chip) : m_chip(chip) { nfc::logInfo("Expecting LEDs are connected to CL RC663"); }

int CLedRc663::init()
{
    m_padOrder = m_chip->ledOrderFlag();
    nfc::logInfo("Checking for baundary scan state...");
    uint8_t scan = 0;
    m_chip->readEeprom(EEPROM_BOUNDARY_SCAN, 1, &scan);
    if (scan & BOUNDARY_SCAN_BIT) {
        nfc::logInfo("Disabling baundary scan...");
        scan = uint8_t(scan & ~BOUNDARY_SCAN_BIT);
        m_chip->writeEeprom(EEPROM_BOUNDARY_SCAN, &scan, 1);
        nfc::logInfo("Baundary scan has been disabled, reset is needed");
        m_chip->reset();
    } else {
        nfc::logInfo("Baundary scan is already disabled");
    }
    uint8_t enabled = 0;
    m_chip->readReg(REG_PAD_EN, &enabled);
    if ((enabled & 0x0F) == 0x0F)
        return 0;
    uint8_t out = 0;
    m_chip->readReg(REG_PAD_OUT, &out);
    m_chip->writeReg(REG_PAD_OUT, uint8_t(out | 0x0F));
    m_chip->readReg(REG_PAD_EN, &enabled);
    m_chip->writeReg(REG_PAD_EN, uint8_t(enabled | 0x0F));
    return 0;
}

void CLedRc663::set(uint8_t mask)
{
    uint8_t value = 0;
    m_chip->readReg(REG_PAD_OUT, &value);
    value &= 0xF0;
    for (int pad = 0; pad < 4; ++pad) {
        const int led = m_padOrder ? 4 + pad : 7 - pad;
        if (!on(mask, led))
            value = uint8_t(value | (1 << pad)); // an LED that is on reads 0 on its pad
    }
    m_chip->writeReg(REG_PAD_OUT, value);
}
