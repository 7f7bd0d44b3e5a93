#pragma once
// The AS3911B as the reader library's hardware layer uses it: interrupts,
// modulation calibration, transmission and reception, timers, protocol
// settings per card type, configuration values and buffered exchanges.
// Operations answer bare status codes of the reader library (no component).
#include <cstdint>
#include <map>

#include "CDevAs3911.h"

// The chip's three interrupt registers as one 24-bit word, polled through
// the interrupt pin.
class CAs3911Irq {
public:
    static constexpr uint32_t ALL = 0xFFFFFF;

    explicit CAs3911Irq(CDevAs3911& device) : m_device(device) {}

    bool enable(uint32_t bits);
    bool disable(uint32_t bits);
    // Reads (and so clears) the chip's registers, then forgets the bits.
    bool clear(uint32_t bits);
    uint32_t take(uint32_t bits);
    // Reads the interrupt word while the pin is high.
    void service();
    // The bits that came within the time, taken from the pending bits.
    uint32_t waitFor(uint32_t bits, uint32_t timeoutMs);
    // Treats the receiver going idle as reception done.
    void setReceiverCheck(bool on) { m_receiverCheck = on ? 1 : 0; }
    // Gives a direct command; those the chip acknowledges are awaited
    // through the command-done interrupt, others for the time given.
    bool executeCommand(uint8_t code, uint8_t resultReg, uint32_t timeoutMs, uint8_t* result);

private:
    bool readWord(uint8_t reg, uint32_t* word);
    bool writeWord(uint8_t reg, uint32_t word);

    CDevAs3911& m_device;
    uint16_t m_nreRepeat = 0;
    uint32_t m_enabled = 0;
    uint32_t m_pending = 0;
    uint32_t m_receiverCheck = 0;
};

// Recalibrates the modulation depth when the field amplitude has moved.
class CAs3911Modulation {
public:
    CAs3911Modulation(CDevAs3911& device, CAs3911Irq& irq) : m_device(device), m_irq(irq) {}
    bool adjust();

private:
    CDevAs3911& m_device;
    CAs3911Irq& m_irq;
    uint8_t m_threshold = 1;
    uint16_t m_lastAmplitude = 32767;
};

class CAs3911Protocol {
public:
    static constexpr uint32_t BUFFER_SIZE = 1024;
    // Longest wait for the previous no-response timer to stop.
    static constexpr uint32_t TIMER_WAIT_MS = 1000;

    explicit CAs3911Protocol(CDevAs3911& device);

    uint16_t exchange(uint16_t option, const uint8_t* data, uint16_t length, uint8_t** rx, uint16_t* rxLength);
    uint16_t applyProtocolSettings(uint8_t cardType);
    uint16_t setConfig(uint16_t key, uint16_t value);
    uint16_t getConfig(uint16_t key, uint16_t* value);
    uint16_t fieldOn();
    uint16_t fieldOff();
    uint16_t fieldReset();
    uint16_t wait(uint8_t unit, uint16_t time);

    // Lower steps, public for the tests of the front end.
    // lastBits: valid bits of a split last byte (0: all eight).
    bool transmit(const uint8_t* data, uint32_t length, uint32_t flags, uint8_t lastBits = 0);
    uint16_t receive(uint8_t* buffer, uint32_t capacity, uint32_t* received);
    uint16_t transceive(const uint8_t* data, uint32_t length, uint8_t* buffer, uint32_t capacity,
                        uint32_t* received, uint32_t timeoutUs, uint32_t flags, uint8_t lastBits = 0);

private:
    bool setNoResponseTime(uint32_t timeoutUs);
    bool setMaskReceiveTime(uint32_t cycles);
    bool setGeneralTimer(uint32_t cycles);
    bool waitTimerStopped();
    uint16_t transceiveBuffer();
    uint16_t lookup(uint16_t key, uint16_t* value) const;

    CDevAs3911& m_device;
    CAs3911Irq m_irq;
    CAs3911Modulation m_modulation;
    uint8_t m_txBuffer[BUFFER_SIZE] = {};
    uint8_t m_rxBuffer[BUFFER_SIZE] = {};
    uint32_t m_txLength = 0;
    uint32_t m_rxLength = 0;
    // The answer timeout in microseconds, whichever unit set it.
    uint32_t m_timeoutUs = 0;
    std::map<uint16_t, uint16_t> m_config;
};
