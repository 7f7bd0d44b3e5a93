#include "CHardware.h"

#include "CRC663Serial.h"
#include "CRC663Spi.h"
#include "Log.h"
#include "hal/CIdent.h"

namespace {

constexpr int SPEED_921600 = 3;
constexpr uint8_t RTS_BRIDGE = 1;
constexpr uint8_t BRIDGE_PROBE = 0xFF;

} // namespace

CHardware::CHardware(const std::string& devicePath)
{
    if (!devicePath.empty())
        m_serial = std::make_unique<CDevSerial>(devicePath);
}

CHardware::~CHardware()
{
    // The LED output may drive the chip or the line: it goes first.
    m_led.reset();
    m_as3911Protocol.reset();
    m_as3911.reset();
    m_rc663.reset();
}

bool CHardware::init()
{
    return initChip() && initLeds();
}

bool CHardware::initChip()
{
    CReaderBase* chip = nullptr;
    if (m_chipKind == CHIP_AS3911B) {
        // The protocol layer refers to the device: it goes before its device.
        m_as3911Protocol.reset();
        if (m_activeChip == m_as3911.get())
            m_activeChip = nullptr;
        m_as3911 = std::make_unique<CDevAs3911>();
        m_as3911Protocol = std::make_unique<CAs3911Protocol>(*m_as3911);
        chip = m_as3911.get();
    } else {
        // The old chip goes: nothing may keep pointing at it (the pads'
        // LED output drives it).
        m_led.reset();
        if (m_activeChip == m_rc663.get())
            m_activeChip = nullptr;
        if (m_serial)
            m_rc663 = std::make_unique<CRC663Serial>(m_serial.get());
        else
            m_rc663 = std::make_unique<CRC663Spi>();
        chip = m_rc663.get();
    }
    if (!chip->init()) {
        nfc::logError("Can't initialize reader chip");
        return false;
    }
    m_activeChip = chip;
    return true;
}

CHardware::LedPtr CHardware::chooseLed()
{
    if (m_chipKind == CHIP_AS3911B)
        return makeLed<CLedStub>();
    if (m_serial) {
        nfc::logInfo("Checking presence of SC18IM...");
        m_serial->setSpeed(SPEED_921600);
        const uint8_t probe = BRIDGE_PROBE;
        uint8_t answer = 0;
        if (m_serial->exchange(&probe, 1, RTS_BRIDGE, &answer, 1))
            return makeLed<CLedRc663>(m_rc663.get());
        return makeLed<CLedSC18IM>(m_serial.get());
    }
    hal::CIdent ident;
    ident.open();
    switch (ident.getBoardType()) {
    case 7:
        return makeLed<CLedThreeGpio>();
    case 5:
    case 14:
    case 19:
        return makeLed<CLedFourGpio>();
    default:
        return makeLed<CLedRc663>(m_rc663.get());
    }
}

bool CHardware::initLeds()
{
    m_led = chooseLed();
    if (m_led->init() == 1) {
        nfc::logError("Can't initialize LED chip");
        return false;
    }
    return true;
}

void CHardware::beep(uint16_t frequencyHz, uint16_t durationMs)
{
    m_buzzer.setFrequency(frequencyHz);
    m_buzzer.setDuration(durationMs);
    m_buzzer.beep();
}
