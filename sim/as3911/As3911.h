#pragma once
// An AS3911B contactless front end as seen over SPI (mode bits 00 register
// write, 01 register read, 10 FIFO load 0x80 / FIFO read 0xBF, 11 direct
// command; continuous access from a register), with its 96-byte FIFO, the
// three interrupt registers and their masks, the interrupt pin served as a
// GPIO value file (exported through the export file), the no-response timer
// and the register and timer display. Transmissions go to a field
// simulator; its answer comes back after a settable delay, unless the
// no-response timer fires first. It runs its own clock on a timer thread.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "field/FieldSimulator.h"

namespace sim {

class As3911 {
public:
    // Registers.
    static constexpr uint8_t REG_OP_CONTROL = 0x02;
    static constexpr uint8_t REG_MODE = 0x03;
    static constexpr uint8_t REG_ISO14443A = 0x05;
    static constexpr uint8_t REG_AUX = 0x09;
    static constexpr uint8_t REG_RX_CONF2 = 0x0B;
    static constexpr uint8_t REG_RX_CONF3 = 0x0C;
    static constexpr uint8_t REG_MASK_RX_TIMER = 0x0E;
    static constexpr uint8_t REG_NRT1 = 0x0F;
    static constexpr uint8_t REG_NRT2 = 0x10;
    static constexpr uint8_t REG_TIMER_CONTROL = 0x11;
    static constexpr uint8_t REG_GPT1 = 0x12;
    static constexpr uint8_t REG_GPT2 = 0x13;
    static constexpr uint8_t REG_MASK_MAIN = 0x14;
    static constexpr uint8_t REG_IRQ_MAIN = 0x17;
    static constexpr uint8_t REG_IRQ_ERROR = 0x19;
    static constexpr uint8_t REG_FIFO_STATUS1 = 0x1A;
    static constexpr uint8_t REG_FIFO_STATUS2 = 0x1B;
    static constexpr uint8_t REG_COLLISION = 0x1C;
    static constexpr uint8_t REG_TX_BYTES1 = 0x1D;
    static constexpr uint8_t REG_TX_BYTES2 = 0x1E;
    static constexpr uint8_t REG_AD_OUT = 0x20;
    static constexpr uint8_t REG_ANT_CAL_DISPLAY = 0x23;
    static constexpr uint8_t REG_AM_DISPLAY = 0x25;
    static constexpr uint8_t REG_RFO_NORMAL = 0x27;
    static constexpr uint8_t REG_TIMER_DISPLAY = 0x2B;
    static constexpr uint8_t REG_AUX_DISPLAY = 0x30;
    static constexpr uint8_t REG_IDENTITY = 0x3F;

    // Interrupt word bits: main register low, timer register middle, error
    // register high.
    static constexpr uint32_t IRQ_COLLISION = 0x04;
    static constexpr uint32_t IRQ_TX_END = 0x08;
    static constexpr uint32_t IRQ_RX_END = 0x10;
    static constexpr uint32_t IRQ_RX_START = 0x20;
    static constexpr uint32_t IRQ_WATER_LEVEL = 0x40;
    static constexpr uint32_t IRQ_NRT = 0x4000;
    static constexpr uint32_t IRQ_COMMAND_DONE = 0x8000;
    static constexpr uint32_t IRQ_HARD_FRAMING = 0x100000;
    static constexpr uint32_t IRQ_SOFT_FRAMING = 0x200000;
    static constexpr uint32_t IRQ_PARITY = 0x400000;
    static constexpr uint32_t IRQ_CRC = 0x800000;

    static constexpr size_t FIFO_SIZE = 96;

    explicit As3911(FieldSimulator& field, uint8_t identity = 0x0A);
    ~As3911();
    As3911(const As3911&) = delete;
    As3911& operator=(const As3911&) = delete;

    // One full-duplex SPI transfer; false when transfers are made to fail.
    bool transfer(const uint8_t* tx, uint8_t* rx, size_t length);

    // Serves the interrupt pin under dir: dir/gpio12/value, created when
    // "12" is written to dir/export (or at once when exported is true).
    void servePin(const std::string& dir, bool exported = true);
    bool pinHigh() const;

    // Scripted behaviour.
    void setIdentity(uint8_t identity);
    void setAnswerDelayUs(uint32_t us);
    void setAmplitude(uint8_t value);
    void failTransfers(bool on);
    // The no-response timer's running bit (bit 2 of 0x2B) stays set.
    void holdTimerRunning(bool on);

    // What happened, for tests.
    uint8_t peek(uint8_t reg) const;
    std::vector<uint8_t> commands() const;   // direct commands in order
    std::vector<size_t> fifoLoads() const;   // bytes of each FIFO load
    std::vector<Bytes> framesSent() const;   // frames handed to the air, as the FIFO gave them
    uint32_t lastNoResponseUs() const;       // the no-response time of the last transmission
    void clearLog();

private:
    using Clock = std::chrono::steady_clock;

    void writeRegister(uint8_t reg, uint8_t value);
    uint8_t readRegister(uint8_t reg);
    void loadFifo(const uint8_t* data, size_t length);
    void readFifo(uint8_t* out, size_t length);
    void command(uint8_t code);
    void setDefaults();
    void startTransmit(uint8_t code);
    void feedTransmit();
    void finishTransmit();
    void refillFromAnswer();
    void endReception();
    void raise(uint32_t bits);
    void advance();             // runs what is due on the model's clock
    bool irqPending() const;   // an unmasked interrupt holds the pin high
    void updatePin();
    void run();
    uint32_t noResponseUs() const;

    FieldSimulator& m_field;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::array<uint8_t, 64> m_regs{};
    uint8_t m_identity;
    uint32_t m_irq = 0;
    std::deque<uint8_t> m_fifo;
    bool m_fifoOverflow = false;

    // Transmission in progress.
    bool m_transmitting = false;
    bool m_txCrc = false;
    size_t m_txExpected = 0;
    Bytes m_txFrame;
    uint8_t m_txLastBits = 0;

    // Reception: the answer waiting for its time, then being moved into the FIFO.
    std::optional<Clock::time_point> m_answerAt;
    std::optional<Clock::time_point> m_nrtAt;
    AirAnswer m_answer;
    size_t m_answerPos = 0;
    bool m_receiving = false;

    uint32_t m_answerDelayUs = 100;
    uint8_t m_amplitude = 0x80;
    bool m_failTransfers = false;
    bool m_holdTimer = false;
    uint32_t m_lastNrtUs = 0;

    std::vector<uint8_t> m_commands;
    std::vector<size_t> m_fifoLoads;
    std::vector<Bytes> m_framesSent;

    std::string m_pinDir;
    int m_pinFd = -1;
    bool m_pinExported = false;
    char m_pinState = 0;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace sim
