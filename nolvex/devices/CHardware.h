#pragma once
// The devices one operation server owns: the contactless front-end chip
// (RC663 or AS3911B), the LED output, the SAM slots, the front end's serial
// line and the buzzer. The set owns every object it points to; the active
// chip is the one whose init last succeeded.
#include <cstdint>
#include <memory>
#include <string>

#include "CAs3911Protocol.h"
#include "CDevAs3911.h"
#include "CDevSam.h"
#include "CDevSerial.h"
#include "CLed.h"
#include "CRC663Base.h"
#include "hal/CBuzzer.h"

class CHardware {
public:
    enum ChipKind : uint32_t { CHIP_RC663 = 1, CHIP_AS3911B = 2 };

    // An empty device path: the RC663 through the platform's contactless
    // device; otherwise its UART on that serial line (opened by the chip).
    explicit CHardware(const std::string& devicePath);
    ~CHardware();
    CHardware(const CHardware&) = delete;
    CHardware& operator=(const CHardware&) = delete;

    // Builds and probes a new chip, then a new LED output.
    bool init();

    CRC663Base* rc663() const { return m_rc663.get(); }
    CAs3911Protocol* as3911Protocol() const { return m_as3911Protocol.get(); }
    CReaderBase* activeChip() const { return m_activeChip; }
    CLed* led() const { return m_led.get(); }
    CDevSam& sam() { return m_sam; }
    hal::CBuzzer& buzzer() { return m_buzzer; }
    CDevSerial* serial() const { return m_serial.get(); }
    ChipKind chipKind() const { return m_chipKind; }
    // Chosen by the owner from Nolvex's settings before the first init.
    void setChipKind(ChipKind kind) { m_chipKind = kind; }

    void beep(uint16_t frequencyHz, uint16_t durationMs);

private:
    // CLed has no virtual destructor: each output is deleted as what it is.
    using LedPtr = std::unique_ptr<CLed, void (*)(CLed*)>;
    template <typename T, typename... Args>
    static LedPtr makeLed(Args&&... args)
    {
        return LedPtr(new T(std::forward<Args>(args)...), [](CLed* led) { delete static_cast<T*>(led); });
    }

    bool initChip();
    bool initLeds();
    LedPtr chooseLed();

    CDevSam m_sam;
    hal::CBuzzer m_buzzer;
    std::unique_ptr<CDevSerial> m_serial;
    std::unique_ptr<CRC663Base> m_rc663;
    std::unique_ptr<CDevAs3911> m_as3911;
    std::unique_ptr<CAs3911Protocol> m_as3911Protocol;
    LedPtr m_led{nullptr, [](CLed*) {}};
    ChipKind m_chipKind = CHIP_RC663;
    CReaderBase* m_activeChip = nullptr;
};
