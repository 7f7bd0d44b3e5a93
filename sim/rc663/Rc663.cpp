#include "rc663/Rc663.h"

#include <poll.h>
#include <unistd.h>

namespace sim {

Rc663::Rc663(uint8_t version) : m_eeprom(8192, 0xFF), m_version(version) { resetRegisters(); }

void Rc663::resetRegisters()
{
    m_regs.fill(0x00);
    m_regs[REG_FIFO_CONTROL] = 0x80; // 255-byte FIFO mode
    m_fifo.clear();
}

uint8_t Rc663::peek(uint8_t reg) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return reg == REG_VERSION ? m_version : m_regs[reg & 0x7F];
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
    default:
        return m_regs[reg];
    }
}

void Rc663::writeReg(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    reg &= 0x7F;
    if (reg == REG_FIFO_DATA) {
        ++m_counts.fifoWrites;
        if (m_fifo.size() < 512)
            m_fifo.push_back(value);
        return;
    }
    ++m_counts.regWrites;
    ++m_counts.perRegWrites[reg];
    switch (reg) {
    case REG_VERSION:
        return; // read only
    case REG_FIFO_CONTROL:
        if (value & 0x10)
            m_fifo.clear(); // flush; the bit itself reads back as 0
        m_regs[reg] = uint8_t(value & ~0x10);
        return;
    case REG_COMMAND:
        m_regs[reg] = value;
        execute(value & 0x1F);
        return;
    default:
        m_regs[reg] = value;
    }
}

// Commands complete at once; the command register then shows idle.
void Rc663::execute(uint8_t command)
{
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
            for (size_t i = 0; i < count && address + i < m_eeprom.size(); ++i)
                m_fifo.push_back(m_eeprom[address + i]);
        }
        break;
    case CMD_WRITE_E2:
        if (m_fifo.size() >= 3) {
            const size_t address = size_t(m_fifo[0]) << 8 | m_fifo[1];
            for (size_t i = 2; i < m_fifo.size() && address + i - 2 < m_eeprom.size(); ++i)
                m_eeprom[address + i - 2] = m_fifo[i];
            m_fifo.clear();
        }
        break;
    default:
        break;
    }
    m_regs[REG_COMMAND] = uint8_t(m_regs[REG_COMMAND] & ~0x1F);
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
        if (!answer.empty()) {
            size_t written = 0;
            while (written < answer.size()) {
                const ssize_t w = ::write(m_master, answer.data() + written, answer.size() - written);
                if (w <= 0)
                    break;
                written += size_t(w);
            }
        }
        if (speedChange)
            m_baud = 921600;
    }
}

} // namespace sim
