#include "rc663/Rc663.h"

#include <algorithm>

#include "field/FieldSimulator.h"

#include <poll.h>
#include <unistd.h>

namespace sim {

Rc663::Rc663(uint8_t version) : m_eeprom(8192, 0xFF), m_version(version) { resetRegisters(); }

void Rc663::resetRegisters()
{
    m_regs.fill(0x00);
    m_regs[REG_FIFO_CONTROL] = 0x80; // 255-byte FIFO mode
    m_fifo.clear();
    m_key = {};
}

void Rc663::attachField(FieldSimulator* field)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_field = field;
}

void Rc663::setResponseTimeUs(uint32_t us)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_responseUs = us;
}

void Rc663::setRandomSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_randomSilent = silent;
}

void Rc663::stallTimers(bool stalled)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_timersStalled = stalled;
}

void Rc663::stallTimer4(bool stalled)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_timer4Stalled = stalled;
}

void Rc663::failEepromOnce()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_eepromFault = true;
}

std::array<uint8_t, 6> Rc663::keySlot(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::array<uint8_t, 6> key{};
    std::copy_n(m_eeprom.begin() + long(KEY_AREA + 6 * (index % KEY_SLOTS)), 6, key.begin());
    return key;
}

std::vector<std::pair<uint8_t, uint8_t>> Rc663::writes() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_writes;
}

std::vector<Rc663::Command> Rc663::commands() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_commands;
}

void Rc663::clearTrace()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_writes.clear();
    m_commands.clear();
}

uint8_t Rc663::peek(uint8_t reg) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return reg == REG_VERSION ? m_version : reg == REG_IRQ1 ? irq1WithGlobal() : m_regs[reg & 0x7F];
}

Rc663::Counts Rc663::counts() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_counts;
}

void Rc663::clearCounts()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_counts = {};
}

// The global bit: any interrupt that is both raised and enabled.
uint8_t Rc663::irq1WithGlobal() const
{
    const bool any = (m_regs[REG_IRQ0] & m_regs[REG_IRQ0_EN] & 0x7F) || (m_regs[REG_IRQ1] & m_regs[REG_IRQ1_EN] & 0x3F);
    return uint8_t((m_regs[REG_IRQ1] & 0x3F) | (any ? 0x40 : 0));
}

uint8_t Rc663::readReg(uint8_t reg)
{
    std::lock_guard<std::mutex> lock(m_lock);
    reg &= 0x7F;
    if (reg == REG_FIFO_DATA) {
        ++m_counts.fifoReads;
        if (m_fifo.empty())
            return 0;
        const uint8_t b = m_fifo.front();
        m_fifo.erase(m_fifo.begin());
        return b;
    }
    ++m_counts.regReads;
    ++m_counts.perRegReads[reg];
    switch (reg) {
    case REG_VERSION:
        return m_version;
    case REG_FIFO_LENGTH:
        return uint8_t(m_fifo.size());
    case REG_FIFO_CONTROL:
        return uint8_t((m_regs[reg] & 0xFC) | (fifoCapacity() == 512 ? (m_fifo.size() >> 8) & 3 : 0));
    case REG_IRQ1:
        return irq1WithGlobal();
    case REG_T4_CONTROL:
        return m_timer4Stalled ? uint8_t(m_regs[reg] & 0x7F) : m_regs[reg];
    default:
        return m_regs[reg];
    }
}

void Rc663::pushFifo(uint8_t b)
{
    if (m_fifo.size() < fifoCapacity())
        m_fifo.push_back(b);
    else
        m_regs[REG_ERROR] |= 0x20; // FIFO overflow
}

// Bit 7 set: the written ones are set; clear: they are cleared.
void Rc663::writeIrq(uint8_t reg, uint8_t value)
{
    if (value & 0x80)
        m_regs[reg] |= uint8_t(value & 0x7F);
    else
        m_regs[reg] &= uint8_t(~value);
}

void Rc663::writeReg(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    reg &= 0x7F;
    if (reg == REG_FIFO_DATA) {
        ++m_counts.fifoWrites;
        pushFifo(value);
        return;
    }
    ++m_counts.regWrites;
    ++m_counts.perRegWrites[reg];
    m_writes.emplace_back(reg, value);
    switch (reg) {
    case REG_VERSION:
        return; // read only
    case REG_FIFO_CONTROL:
        if (value & 0x10)
            m_fifo.clear(); // flush; the bit itself reads back as 0
        if ((value & 0x80) && m_fifo.size() > 255)
            m_fifo.resize(255);
        m_regs[reg] = uint8_t(value & 0xEC);
        return;
    case REG_IRQ0:
    case REG_IRQ1:
        writeIrq(reg, value);
        return;
    case REG_TIMER_CONTROL:
        startTimers(value);
        return;
    case REG_DRV_MODE:
        // Switching the transmitter off takes the cards' power.
        if ((m_regs[reg] & 0x08) && !(value & 0x08) && m_field)
            m_field->fieldReset();
        m_regs[reg] = value;
        return;
    case REG_COMMAND:
        m_regs[reg] = value;
        execute(value & 0x1F);
        return;
    default:
        m_regs[reg] = value;
    }
}

// Timers 0 and 1 started now by the host expire at once unless stalled.
void Rc663::startTimers(uint8_t control)
{
    uint8_t running = uint8_t(m_regs[REG_TIMER_CONTROL] & 0x0F);
    for (int t = 0; t < 2; ++t) {
        if (!(control & (0x10 << t)))
            continue;
        if (control & (1 << t))
            running |= uint8_t(1 << t);
        else
            running &= uint8_t(~(1 << t));
    }
    if (!m_timersStalled && (running & 0x02)) {
        m_regs[REG_IRQ1] |= 0x03;
        running &= 0x0C;
    }
    m_regs[REG_TIMER_CONTROL] = uint8_t((control & 0xC0) | running);
}

// Timer 0 counts the carrier down from its reload; timer 1 counts timer 0's
// underflows.
void Rc663::setCounters(uint32_t cycles)
{
    const uint32_t r0 = uint32_t(m_regs[0x10] << 8 | m_regs[0x11]);
    const uint32_t r1 = uint32_t(m_regs[0x15] << 8 | m_regs[0x16]);
    const uint32_t underflows = cycles / (r0 + 1);
    const uint32_t c0 = r0 - cycles % (r0 + 1);
    const uint32_t c1 = underflows > r1 ? 0 : r1 - underflows;
    m_regs[0x12] = uint8_t(c0 >> 8);
    m_regs[0x13] = uint8_t(c0);
    m_regs[0x17] = uint8_t(c1 >> 8);
    m_regs[0x18] = uint8_t(c1);
}

void Rc663::transceive()
{
    AirFrame frame;
    if (m_regs[REG_TX_DATA_NUM] & 0x08)
        frame.bytes = m_fifo;
    m_fifo.clear();
    frame.lastBits = uint8_t(m_regs[REG_TX_DATA_NUM] & 0x07);
    frame.parity = (m_regs[REG_FRAME_CON] & 0x80) != 0;
    frame.txCrc = (m_regs[REG_TX_CRC] & 0x01) != 0;
    frame.rxCrc = (m_regs[REG_RX_CRC] & 0x01) != 0;
    frame.rxAlign = uint8_t((m_regs[REG_RX_BIT_CTRL] >> 4) & 0x07);
    frame.txRate = uint8_t(m_txProtocol < 8 ? m_txProtocol & 3 : 0);
    frame.rxRate = uint8_t(m_rxProtocol < 8 ? m_rxProtocol & 3 : 0);
    const uint32_t r0 = uint32_t(m_regs[0x10] << 8 | m_regs[0x11]);
    const uint32_t r1 = uint32_t(m_regs[0x15] << 8 | m_regs[0x16]);
    const uint64_t timeoutCycles = uint64_t(r1 + 1) * (r0 + 1);
    frame.timeoutUs = uint32_t(double(timeoutCycles) / 13.56);
    const uint32_t responseCycles = uint32_t(double(m_responseUs) * 13.56);

    m_regs[REG_IRQ0] |= 0x08; // transmission done
    AirAnswer answer;
    if (m_field)
        answer = m_field->transceive(frame);
    if (answer.kind == AirAnswer::Kind::Silent || responseCycles >= timeoutCycles) {
        m_regs[REG_IRQ1] |= 0x03;
        setCounters(uint32_t(std::min<uint64_t>(timeoutCycles, UINT32_MAX)));
        return;
    }
    for (uint8_t b : answer.bytes)
        pushFifo(b);
    setCounters(responseCycles);
    m_regs[REG_IRQ0] |= 0x04;
    m_regs[REG_RX_BIT_CTRL] = uint8_t((m_regs[REG_RX_BIT_CTRL] & 0xF8) | (answer.lastBits & 0x07));
    switch (answer.kind) {
    case AirAnswer::Kind::CrcError:
    case AirAnswer::Kind::ParityError:
        m_regs[REG_ERROR] |= 0x01;
        break;
    case AirAnswer::Kind::Collision: {
        const size_t bytes = answer.bytes.size();
        const size_t position = answer.lastBits ? (bytes - 1) * 8 + answer.lastBits : bytes * 8;
        m_regs[REG_ERROR] |= 0x04;
        m_regs[REG_RX_COLL] = uint8_t(position < 128 ? 0x80 | position : 0);
        break;
    }
    default:
        break;
    }
}

void Rc663::mfAuthent()
{
    if (m_fifo.size() < 6 || (m_fifo[0] != 0x60 && m_fifo[0] != 0x61)) {
        m_regs[REG_ERROR] |= 0x02;
        m_regs[REG_IRQ0] |= 0x10;
        return;
    }
    const uint8_t keyType = m_fifo[0] == 0x60 ? 0x0A : 0x0B;
    const uint8_t block = m_fifo[1];
    const uint8_t uid[4] = {m_fifo[2], m_fifo[3], m_fifo[4], m_fifo[5]};
    m_fifo.clear();
    const auto result = m_field ? m_field->classicAuthenticate(block, keyType, m_key.data(), uid)
                                : FieldSimulator::AuthResult::NoCard;
    switch (result) {
    case FieldSimulator::AuthResult::Authenticated:
        m_regs[REG_STATUS] |= 0x20;
        m_regs[REG_IRQ0] |= 0x10;
        break;
    case FieldSimulator::AuthResult::Refused:
        m_regs[REG_STATUS] &= uint8_t(~0x20);
        m_regs[REG_IRQ0] |= 0x10;
        break;
    case FieldSimulator::AuthResult::NoCard:
        m_regs[REG_IRQ1] |= 0x03; // the card's token never comes
        break;
    }
}

void Rc663::lpcd()
{
    const bool card = m_field && !m_field->cards().empty();
    m_regs[REG_IRQ1] |= card ? 0x20 : 0x10; // card detected, or timer 4 ran out
    m_regs[REG_IRQ0] |= 0x10;
}

bool Rc663::emdTransmit()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_commands.push_back({CMD_TRANSCEIVE, m_fifo});
    m_regs[REG_ERROR] = 0;
    transceive();
    return true;
}

// Commands complete at once; the command register then shows idle.
void Rc663::execute(uint8_t command)
{
    if (command != CMD_IDLE) {
        m_commands.push_back({command, m_fifo});
        m_regs[REG_ERROR] = 0;
    }
    bool idleIrq = command != CMD_IDLE;
    switch (command) {
    case CMD_SOFT_RESET:
        ++m_resets;
        resetRegisters();
        break;
    case CMD_READ_E2:
        if (m_fifo.size() >= 3) {
            const size_t address = size_t(m_fifo[0]) << 8 | m_fifo[1];
            const size_t count = m_fifo[2] ? m_fifo[2] : 256;
            m_fifo.clear();
            for (size_t i = 0; i < count && address + i < KEY_AREA; ++i) // key slots stay unreadable
                m_fifo.push_back(m_eeprom[address + i]);
        }
        break;
    case CMD_WRITE_E2:
        if (m_fifo.size() >= 3 && !m_eepromFault) {
            const size_t address = size_t(m_fifo[0]) << 8 | m_fifo[1];
            for (size_t i = 2; i < m_fifo.size() && address + i - 2 < KEY_AREA; ++i)
                m_eeprom[address + i - 2] = m_fifo[i];
        }
        m_fifo.clear();
        break;
    case CMD_LOAD_REG:
        if (m_fifo.size() >= 4) {
            const size_t address = size_t(m_fifo[0]) << 8 | m_fifo[1];
            const uint8_t first = m_fifo[2], count = m_fifo[3];
            for (size_t i = 0; i < count && first + i < 0x7F && address + i < KEY_AREA; ++i)
                m_regs[first + i] = m_eeprom[address + i];
        } else {
            m_regs[REG_ERROR] |= 0x02;
        }
        m_fifo.clear();
        break;
    case CMD_LOAD_PROTOCOL:
        if (m_fifo.size() >= 2) {
            m_rxProtocol = m_fifo[0];
            m_txProtocol = m_fifo[1];
            if (m_field)
                m_field->setTypeB(m_txProtocol >= 4 && m_txProtocol <= 7);
        } else {
            m_regs[REG_ERROR] |= 0x02;
        }
        m_fifo.clear();
        break;
    case CMD_LOAD_KEY:
        if (m_fifo.size() >= 6)
            std::copy_n(m_fifo.begin(), 6, m_key.begin());
        else
            m_regs[REG_ERROR] |= 0x02;
        m_fifo.clear();
        break;
    case CMD_LOAD_KEY_E2:
        if (!m_fifo.empty())
            std::copy_n(m_eeprom.begin() + long(KEY_AREA + 6 * size_t(m_fifo[0])), 6, m_key.begin());
        else
            m_regs[REG_ERROR] |= 0x02;
        m_fifo.clear();
        break;
    case CMD_STORE_KEY_E2:
        if (m_fifo.size() >= 7 && !m_eepromFault) {
            size_t slot = m_fifo[0];
            for (size_t i = 1; i + 6 <= m_fifo.size() && slot < KEY_SLOTS; i += 6, ++slot)
                std::copy_n(m_fifo.begin() + long(i), 6, m_eeprom.begin() + long(KEY_AREA + 6 * slot));
        } else if (m_fifo.size() < 7) {
            m_regs[REG_ERROR] |= 0x02;
        }
        m_fifo.clear();
        break;
    case CMD_MF_AUTHENT:
        mfAuthent();
        idleIrq = false; // raised by the authentication's outcome
        break;
    case CMD_TRANSCEIVE:
        transceive();
        idleIrq = false;
        break;
    case CMD_LPCD:
        lpcd();
        break;
    case CMD_READ_RNR:
        m_fifo.clear();
        if (!m_randomSilent)
            for (int i = 0; i < 16; ++i)
                m_fifo.push_back(uint8_t(m_random()));
        break;
    default:
        break;
    }
    if (m_eepromFault && command != CMD_IDLE) {
        m_regs[REG_ERROR] |= 0x80;
        m_eepromFault = false;
    }
    if (idleIrq)
        m_regs[REG_IRQ0] |= 0x10;
    m_regs[REG_COMMAND] = uint8_t(m_regs[REG_COMMAND] & 0x40); // idle, awake
}

Sc18im700::Sc18im700(unsigned startBaud) : m_baud(startBaud)
{
    const bool fast = startBaud == 460800;
    m_regs[0] = fast ? 0x00 : 0xF0;
    m_regs[1] = fast ? 0x00 : 0x02;
}

std::vector<uint8_t> Sc18im700::receive(const uint8_t* bytes, size_t length)
{
    m_pending.insert(m_pending.end(), bytes, bytes + length);
    std::vector<uint8_t> answer;
    for (;;) {
        if (m_pending.empty())
            break;
        const uint8_t command = m_pending[0];
        const size_t size = command == 'W' ? 4 : (command == 'R' || command == 'O') ? 3 : 1;
        if (m_pending.size() < size)
            break;
        if (m_pending[size - 1] == 'P') {
            if (command == 'R') {
                answer.push_back(m_regs[m_pending[1] & 0x0F]);
            } else if (command == 'O') {
                m_port = m_pending[1];
            } else if (command == 'W') {
                m_regs[m_pending[1] & 0x0F] = m_pending[2];
                if (m_pending[1] <= 1 && m_regs[0] == 0 && m_regs[1] == 0)
                    m_baud = 460800;
            }
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(size));
    }
    return answer;
}

Rc663Uart::Rc663Uart(Rc663& chip, int master, unsigned startBaud, std::function<unsigned()> lineBaud,
                     std::function<bool()> rtsSet)
    : m_chip(chip), m_master(master), m_baud(startBaud), m_lineBaud(std::move(lineBaud)), m_rtsSet(std::move(rtsSet)),
      m_thread([this] { run(); })
{
}

Rc663Uart::~Rc663Uart()
{
    m_stop = true;
    m_thread.join();
}

void Rc663Uart::run()
{
    std::vector<uint8_t> pending;
    while (!m_stop) {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        uint8_t buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        // Bytes at another speed or for the other listener are noise.
        if (!m_rtsSet()) {
            pending.clear();
            Sc18im700* bridge = m_bridge;
            if (!bridge)
                continue;
            if (m_lineBaud() != bridge->baud()) {
                bridge->noise();
                continue;
            }
            const std::vector<uint8_t> reply = bridge->receive(buffer, size_t(n));
            if (!reply.empty() && ::write(m_master, reply.data(), reply.size()) < 0)
                continue;
            continue;
        }
        if (m_lineBaud() != m_baud) {
            pending.clear();
            continue;
        }
        pending.insert(pending.end(), buffer, buffer + n);
        std::vector<uint8_t> answer;
        size_t i = 0;
        bool speedChange = false;
        while (i < pending.size()) {
            const uint8_t first = pending[i];
            if (first & 0x80) {
                answer.push_back(m_chip.readReg(first & 0x7F));
                ++i;
            } else if (i + 1 < pending.size()) {
                m_chip.writeReg(first, pending[i + 1]);
                answer.push_back(m_corruptEcho.exchange(false) ? uint8_t(first ^ 0x40) : first);
                speedChange = speedChange || (first == Rc663::REG_SERIAL_SPEED && pending[i + 1] == 0x1C);
                i += 2;
            } else {
                break; // the value of a write is still on its way
            }
        }
        pending.erase(pending.begin(), pending.begin() + long(i));
        // The new speed holds from the echo on, before the host can see it.
        if (speedChange)
            m_baud = 921600;
        if (!answer.empty()) {
            size_t written = 0;
            while (written < answer.size()) {
                const ssize_t w = ::write(m_master, answer.data() + written, answer.size() - written);
                if (w <= 0)
                    break;
                written += size_t(w);
            }
        }
    }
}

} // namespace sim
