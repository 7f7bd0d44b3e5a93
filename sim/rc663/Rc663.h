#pragma once
// A CLRC663 contactless front end at register level, after the CLRC663
// data sheet: registers 0x00 to 0x7F, the version register, the FIFO (255-
// and 512-byte modes, length, flush), IRQ0 and IRQ1 with their enables and
// the global bit, the error, status, bit-control and collision registers,
// timers 0 and 1 (reloads, counters, host start), and the commands Idle,
// LPCD, LoadKey, MFAuthent, Transceive, WriteE2, ReadE2, LoadReg,
// LoadProtocol, LoadKeyE2, StoreKeyE2, ReadRNR and SoftReset, plus the
// platform's EMD transmission. Transceive sends the FIFO frame, with the CRC,
// parity, last-bits and rate settings, into a field simulator and puts the
// answer, error or collision back into the FIFO and the registers. The model
// is synchronous: a command has finished when its start register write
// returns, so every poll loop ends on its first read. Every register and
// FIFO access is counted; register writes and commands are traced.
//
// MIFARE Classic runs with the null cipher the card models share: after
// MFAuthent the frames travel in plain between this chip and the card.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace sim {

class FieldSimulator;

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
    static constexpr uint8_t REG_IRQ0 = 0x06;
    static constexpr uint8_t REG_IRQ1 = 0x07;
    static constexpr uint8_t REG_IRQ0_EN = 0x08;
    static constexpr uint8_t REG_IRQ1_EN = 0x09;
    static constexpr uint8_t REG_ERROR = 0x0A;
    static constexpr uint8_t REG_STATUS = 0x0B;
    static constexpr uint8_t REG_RX_BIT_CTRL = 0x0C;
    static constexpr uint8_t REG_RX_COLL = 0x0D;
    static constexpr uint8_t REG_TIMER_CONTROL = 0x0E;
    static constexpr uint8_t REG_T4_CONTROL = 0x23;
    static constexpr uint8_t REG_DRV_MODE = 0x28;
    static constexpr uint8_t REG_TX_CRC = 0x2C;
    static constexpr uint8_t REG_RX_CRC = 0x2D;
    static constexpr uint8_t REG_TX_DATA_NUM = 0x2E;
    static constexpr uint8_t REG_FRAME_CON = 0x33;
    static constexpr uint8_t CMD_IDLE = 0x00;
    static constexpr uint8_t CMD_LPCD = 0x01;
    static constexpr uint8_t CMD_LOAD_KEY = 0x02;
    static constexpr uint8_t CMD_MF_AUTHENT = 0x03;
    static constexpr uint8_t CMD_TRANSCEIVE = 0x07;
    static constexpr uint8_t CMD_WRITE_E2 = 0x08;
    static constexpr uint8_t CMD_READ_E2 = 0x0A;
    static constexpr uint8_t CMD_LOAD_REG = 0x0C;
    static constexpr uint8_t CMD_LOAD_PROTOCOL = 0x0D;
    static constexpr uint8_t CMD_LOAD_KEY_E2 = 0x0E;
    static constexpr uint8_t CMD_STORE_KEY_E2 = 0x0F;
    static constexpr uint8_t CMD_READ_RNR = 0x1C;
    static constexpr uint8_t CMD_SOFT_RESET = 0x1F;
    // MIFARE key slots (6 bytes each) in the EEPROM image, behind the
    // 6 KB the EEPROM commands address.
    static constexpr size_t KEY_AREA = 0x1800;
    static constexpr size_t KEY_SLOTS = 256;

    explicit Rc663(uint8_t version = 0x18);

    // The air the chip transceives into (none: every frame goes unanswered).
    void attachField(FieldSimulator* field);
    // Time from the end of a transmission to the card's answer, as timers
    // 0 and 1 measure it.
    void setResponseTimeUs(uint32_t us);
    // ReadRNR leaves the FIFO empty.
    void setRandomSilent(bool silent);
    // Host-started timers never expire (waits run into the layer's limit).
    void stallTimers(bool stalled);
    // Timer 4 never reports running.
    void stallTimer4(bool stalled);
    // The next command ends with the EEPROM error bit.
    void failEepromOnce();
    // The platform's EMD transmission of the prepared FIFO; true once the
    // reception has finished.
    bool emdTransmit();

    std::array<uint8_t, 6> keySlot(size_t index) const;
    // Protocol numbers of the last LoadProtocol.
    uint8_t txProtocol() const { return m_txProtocol; }
    uint8_t rxProtocol() const { return m_rxProtocol; }

    // Register writes in order (FIFO data excluded) and commands started
    // with their FIFO contents at the start.
    struct Command {
        uint8_t code;
        std::vector<uint8_t> parameters;
    };
    std::vector<std::pair<uint8_t, uint8_t>> writes() const;
    std::vector<Command> commands() const;
    void clearTrace();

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
    size_t fifoCapacity() const { return (m_regs[REG_FIFO_CONTROL] & 0x80) ? 255 : 512; }
    void pushFifo(uint8_t b);
    uint8_t irq1WithGlobal() const;
    void writeIrq(uint8_t reg, uint8_t value);
    void startTimers(uint8_t control);
    void setCounters(uint32_t cycles);
    void transceive();
    void mfAuthent();
    void lpcd();

    mutable std::mutex m_lock;
    std::array<uint8_t, 128> m_regs{};
    std::vector<uint8_t> m_fifo;
    std::vector<uint8_t> m_eeprom;
    uint8_t m_version;
    Counts m_counts;
    size_t m_resets = 0;
    FieldSimulator* m_field = nullptr;
    uint32_t m_responseUs = 0;
    bool m_randomSilent = false;
    bool m_timersStalled = false;
    bool m_timer4Stalled = false;
    bool m_eepromFault = false;
    std::array<uint8_t, 6> m_key{};
    uint8_t m_txProtocol = 0;
    uint8_t m_rxProtocol = 0;
    std::mt19937 m_random{std::random_device{}()};
    std::vector<std::pair<uint8_t, uint8_t>> m_writes;
    std::vector<Command> m_commands;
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
