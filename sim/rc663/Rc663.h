#pragma once
// A CLRC663 contactless front end at register level: registers 0x00 to 0x7F,
// the version register, soft reset and idle, the FIFO, an 8 KB EEPROM with
// the EEPROM read (0x0A) and write (0x08) commands, and the LED pad
// registers. Every register and FIFO access is counted.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class Rc663 {
public:
    static constexpr uint8_t REG_COMMAND = 0x00;
    static constexpr uint8_t REG_FIFO_CONTROL = 0x02;
    static constexpr uint8_t REG_FIFO_LENGTH = 0x04;
    static constexpr uint8_t REG_FIFO_DATA = 0x05;
    static constexpr uint8_t REG_SERIAL_SPEED = 0x3B;
    static constexpr uint8_t REG_PAD_EN = 0x44;
    static constexpr uint8_t REG_PAD_OUT = 0x45;
    static constexpr uint8_t REG_VERSION = 0x7F;
    static constexpr uint8_t CMD_IDLE = 0x00;
    static constexpr uint8_t CMD_WRITE_E2 = 0x08;
    static constexpr uint8_t CMD_READ_E2 = 0x0A;
    static constexpr uint8_t CMD_SOFT_RESET = 0x1F;

    explicit Rc663(uint8_t version = 0x18);

    uint8_t readReg(uint8_t reg);
    void writeReg(uint8_t reg, uint8_t value);
    // A register as it stands, without counting an access.
    uint8_t peek(uint8_t reg) const;

    std::vector<uint8_t>& eeprom() { return m_eeprom; }
    void setVersion(uint8_t version) { m_version = version; }

    struct Counts {
        size_t regReads = 0, regWrites = 0, fifoReads = 0, fifoWrites = 0;
        size_t writesOf(uint8_t reg) const { return perRegWrites[reg]; }
        size_t readsOf(uint8_t reg) const { return perRegReads[reg]; }
        std::array<size_t, 128> perRegWrites{}, perRegReads{};
    };
    Counts counts() const;
    void clearCounts();
    // Soft resets executed.
    size_t resets() const { return m_resets; }

private:
    void execute(uint8_t command);
    void resetRegisters();

    mutable std::mutex m_lock;
    std::array<uint8_t, 128> m_regs{};
    std::vector<uint8_t> m_fifo;
    std::vector<uint8_t> m_eeprom;
    uint8_t m_version;
    Counts m_counts;
    size_t m_resets = 0;
};

// An SC18IM700 UART-to-I2C/GPIO bridge: 'R' r 'P' reads a register (one
// byte answered), 'W' r v 'P' writes one, 'O' v 'P' sets the port. Its
// baud-rate registers 0 and 1 both 0 mean 460,800 baud; it starts at 9,600.
class Sc18im700 {
public:
    explicit Sc18im700(unsigned startBaud = 9600);
    unsigned baud() const { return m_baud; }
    uint8_t port() const { return m_port; }
    uint8_t reg(uint8_t r) const { return m_regs[r & 0x0F]; }
    // Bytes heard on the line at its speed; the answer to send back.
    std::vector<uint8_t> receive(const uint8_t* bytes, size_t length);
    void noise() { m_pending.clear(); }

private:
    std::atomic<unsigned> m_baud;
    std::array<uint8_t, 16> m_regs{};
    std::atomic<uint8_t> m_port{0xFF};
    std::vector<uint8_t> m_pending;
};

// The chip's UART on the master side of a pseudo-terminal, sharing the line
// with an SC18IM700-style bridge: it listens while the RTS line is set and
// the line runs at its speed. A write is register and value and comes back
// as the register (the echo); a read is register | 0x80 and answers the value.
// Writing 0x1C to register 0x3B moves it to 921,600 baud.
class Rc663Uart {
public:
    Rc663Uart(Rc663& chip, int master, unsigned startBaud, std::function<unsigned()> lineBaud,
              std::function<bool()> rtsSet);
    ~Rc663Uart();
    unsigned baud() const { return m_baud; }
    // The bridge that listens while RTS is clear, at its own speed.
    void setBridge(Sc18im700* bridge) { m_bridge = bridge; }
    // The next write's echo comes back altered.
    void corruptNextEcho() { m_corruptEcho = true; }

private:
    void run();

    Rc663& m_chip;
    int m_master;
    std::atomic<unsigned> m_baud;
    std::function<unsigned()> m_lineBaud;
    std::function<bool()> m_rtsSet;
    std::atomic<Sc18im700*> m_bridge{nullptr};
    std::atomic<bool> m_corruptEcho{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace sim
