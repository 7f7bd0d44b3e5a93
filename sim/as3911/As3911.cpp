#include "as3911/As3911.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

constexpr uint8_t CMD_SET_DEFAULT = 0x01;
constexpr uint8_t CMD_CLEAR_FIFO = 0x02;
constexpr uint8_t CMD_TRANSMIT_CRC = 0x04;
constexpr uint8_t CMD_TRANSMIT_NO_CRC = 0x05;
constexpr uint8_t CMD_TRANSMIT_REQA = 0x06;
constexpr uint8_t CMD_TRANSMIT_WUPA = 0x07;
constexpr uint8_t CMD_MEASURE_AMPLITUDE = 0x13;
constexpr uint8_t CMD_CALIBRATE_MODULATION = 0x17;
constexpr uint8_t CMD_CALIBRATE_ANTENNA = 0x18;

constexpr uint8_t OP_TX_EN = 0x08;
constexpr uint8_t AUX_NO_CRC_RX = 0x80;
constexpr uint8_t ISO14443A_NO_TX_PAR = 0x80;
constexpr uint8_t ISO14443A_ANTICOLLISION = 0x01;
constexpr uint8_t MODE_MASK = 0x78;
constexpr uint8_t MODE_ISO14443B = 0x10;
constexpr uint8_t TIMER_NRT_STEP_4096 = 0x01;
constexpr uint8_t DISPLAY_NRT_ON = 0x04;
constexpr uint8_t AUX_DISPLAY_RX_ACT = 0x08;
constexpr uint8_t FIFO2_LAST_BYTE_INCOMPLETE = 0x10;
constexpr uint8_t FIFO2_OVERFLOW = 0x20;

// Commands whose end the chip signals through the command-done interrupt.
bool signalsDone(uint8_t code)
{
    switch (code) {
    case 0x08: case 0x09: case 0x0A: case 0x13: case 0x17: case 0x18: case 0x19: case 0x1D: case 0x1E: case 0x1F:
        return true;
    default:
        return false;
    }
}

} // namespace

As3911::As3911(FieldSimulator& field, uint8_t identity) : m_field(field), m_identity(identity)
{
    setDefaults();
    m_thread = std::thread([this] { run(); });
}

As3911::~As3911()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    if (m_pinFd >= 0)
        ::close(m_pinFd);
}

void As3911::setDefaults()
{
    m_regs.fill(0);
    m_regs[REG_RX_CONF2] = 0x1A;
    m_regs[REG_RX_CONF3] = 0xD8;
    m_regs[REG_RFO_NORMAL] = 0x00;
    m_irq = 0;
    m_fifo.clear();
    m_fifoOverflow = false;
}

bool As3911::transfer(const uint8_t* tx, uint8_t* rx, size_t length)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_failTransfers)
        return false;
    std::fill(rx, rx + length, 0);
    if (length == 0)
        return true;
    advance();
    const uint8_t first = tx[0];
    const uint8_t address = first & 0x3F;
    switch (first >> 6) {
    case 0: // register write, continuing at the next register
        for (size_t i = 1; i < length; ++i)
            writeRegister(uint8_t((address + i - 1) & 0x3F), tx[i]);
        break;
    case 1: // register read
        for (size_t i = 1; i < length; ++i)
            rx[i] = readRegister(uint8_t((address + i - 1) & 0x3F));
        break;
    case 2:
        if (first == 0x80)
            loadFifo(tx + 1, length - 1);
        else if (first == 0xBF)
            readFifo(rx + 1, length - 1);
        break;
    default: // one direct command per byte
        for (size_t i = 0; i < length; ++i)
            command(tx[i] & 0x3F);
        break;
    }
    updatePin();
    m_wake.notify_all();
    return true;
}

void As3911::writeRegister(uint8_t reg, uint8_t value)
{
    if ((reg >= REG_IRQ_MAIN && reg <= REG_IRQ_ERROR) || reg == REG_IDENTITY)
        return; // read only
    const bool fieldWasOn = m_regs[REG_OP_CONTROL] & OP_TX_EN;
    m_regs[reg] = value;
    if (reg == REG_OP_CONTROL && fieldWasOn && !(value & OP_TX_EN))
        m_field.fieldReset(); // the cards lose their power
}

uint8_t As3911::readRegister(uint8_t reg)
{
    if (reg >= REG_IRQ_MAIN && reg <= REG_IRQ_ERROR) {
        // Reading an interrupt register clears it.
        const int shift = (reg - REG_IRQ_MAIN) * 8;
        const uint8_t value = uint8_t(m_irq >> shift);
        m_irq &= ~(uint32_t(0xFF) << shift);
        return value;
    }
    switch (reg) {
    case REG_FIFO_STATUS1:
        return uint8_t(m_fifo.size() & 0x7F);
    case REG_FIFO_STATUS2:
        return m_regs[REG_FIFO_STATUS2] | (m_fifoOverflow ? FIFO2_OVERFLOW : 0);
    case REG_TIMER_DISPLAY:
        return uint8_t((m_regs[reg] & ~DISPLAY_NRT_ON) | (m_nrtAt || m_holdTimer ? DISPLAY_NRT_ON : 0));
    case REG_AUX_DISPLAY:
        return uint8_t((m_regs[reg] & ~AUX_DISPLAY_RX_ACT) | (m_receiving ? AUX_DISPLAY_RX_ACT : 0));
    case REG_IDENTITY:
        return m_identity;
    default:
        return m_regs[reg];
    }
}

void As3911::loadFifo(const uint8_t* data, size_t length)
{
    m_fifoLoads.push_back(length);
    for (size_t i = 0; i < length; ++i) {
        if (m_fifo.size() >= FIFO_SIZE) {
            m_fifoOverflow = true;
            break;
        }
        m_fifo.push_back(data[i]);
    }
    if (m_transmitting)
        feedTransmit();
}

void As3911::readFifo(uint8_t* out, size_t length)
{
    for (size_t i = 0; i < length && !m_fifo.empty(); ++i) {
        out[i] = m_fifo.front();
        m_fifo.pop_front();
    }
    if (m_receiving)
        refillFromAnswer();
}

void As3911::command(uint8_t code)
{
    m_commands.push_back(code);
    switch (code) {
    case CMD_SET_DEFAULT:
        setDefaults();
        break;
    case CMD_CLEAR_FIFO:
        m_fifo.clear();
        m_fifoOverflow = false;
        m_regs[REG_FIFO_STATUS2] = 0;
        break;
    case CMD_TRANSMIT_CRC:
    case CMD_TRANSMIT_NO_CRC:
        startTransmit(code);
        break;
    case CMD_TRANSMIT_REQA:
    case CMD_TRANSMIT_WUPA:
        m_txFrame = {code == CMD_TRANSMIT_REQA ? uint8_t(0x26) : uint8_t(0x52)};
        m_txLastBits = 7;
        m_txCrc = false;
        finishTransmit();
        break;
    case CMD_MEASURE_AMPLITUDE:
        m_regs[REG_AD_OUT] = m_amplitude;
        break;
    case CMD_CALIBRATE_MODULATION:
        m_regs[REG_AM_DISPLAY] = uint8_t(m_amplitude / 2);
        break;
    case CMD_CALIBRATE_ANTENNA:
        m_regs[REG_ANT_CAL_DISPLAY] = 0x5A;
        break;
    default:
        break;
    }
    if (signalsDone(code))
        raise(IRQ_COMMAND_DONE);
}

void As3911::startTransmit(uint8_t code)
{
    m_txCrc = code == CMD_TRANSMIT_CRC;
    // Full bytes, then the valid bits of a split byte that follows them.
    m_txLastBits = m_regs[REG_TX_BYTES2] & 7;
    m_txExpected = (size_t(m_regs[REG_TX_BYTES1]) << 5 | m_regs[REG_TX_BYTES2] >> 3) + (m_txLastBits ? 1 : 0);
    m_txFrame.clear();
    m_transmitting = true;
    feedTransmit();
}

void As3911::feedTransmit()
{
    while (!m_fifo.empty() && m_txFrame.size() < m_txExpected) {
        m_txFrame.push_back(m_fifo.front());
        m_fifo.pop_front();
    }
    if (m_txFrame.size() >= m_txExpected)
        finishTransmit();
    else
        raise(IRQ_WATER_LEVEL); // the FIFO ran below its water level
}

void As3911::finishTransmit()
{
    m_transmitting = false;
    raise(IRQ_TX_END);
    m_framesSent.push_back(m_txFrame);

    AirFrame frame;
    frame.bytes = m_txFrame;
    frame.lastBits = m_txCrc ? 0 : m_txLastBits;
    // Anticollision frames: the answer's first bits fill the split byte.
    if ((m_regs[REG_ISO14443A] & ISO14443A_ANTICOLLISION) && !m_txCrc && m_txFrame.size() > 1)
        frame.rxAlign = m_txLastBits;
    frame.parity = !(m_regs[REG_ISO14443A] & ISO14443A_NO_TX_PAR);
    frame.txCrc = m_txCrc;
    frame.rxCrc = !(m_regs[REG_AUX] & AUX_NO_CRC_RX);
    frame.timeoutUs = noResponseUs();
    m_field.setTypeB((m_regs[REG_MODE] & MODE_MASK) == MODE_ISO14443B);
    m_answer = (m_regs[REG_OP_CONTROL] & OP_TX_EN) ? m_field.transceive(frame) : AirAnswer{};
    m_answerPos = 0;
    m_regs[REG_COLLISION] = 0;

    const auto now = Clock::now();
    m_lastNrtUs = frame.timeoutUs;
    m_nrtAt.reset();
    if (frame.timeoutUs)
        m_nrtAt = now + std::chrono::microseconds(frame.timeoutUs);
    m_answerAt.reset();
    if (m_answer.kind != AirAnswer::Kind::Silent)
        m_answerAt = now + std::chrono::microseconds(m_answerDelayUs);
}

uint32_t As3911::noResponseUs() const
{
    const uint64_t steps = uint64_t(m_regs[REG_NRT1]) << 8 | m_regs[REG_NRT2];
    const uint64_t step = (m_regs[REG_TIMER_CONTROL] & TIMER_NRT_STEP_4096) ? 4096 : 64;
    return uint32_t(steps * step * 100 / 1356);
}

void As3911::refillFromAnswer()
{
    while (m_fifo.size() < FIFO_SIZE && m_answerPos < m_answer.bytes.size())
        m_fifo.push_back(m_answer.bytes[m_answerPos++]);
    if (m_answerPos >= m_answer.bytes.size())
        endReception();
    else
        raise(IRQ_WATER_LEVEL);
}

void As3911::endReception()
{
    m_receiving = false;
    uint32_t bits = IRQ_RX_END;
    uint8_t status2 = 0;
    switch (m_answer.kind) {
    case AirAnswer::Kind::Collision: {
        const size_t full = m_answer.bytes.size() - (m_answer.lastBits ? 1 : 0);
        m_regs[REG_COLLISION] = uint8_t((std::min<size_t>(full, 15) << 4) | (m_answer.lastBits & 7) << 1);
        bits |= IRQ_COLLISION;
        break;
    }
    case AirAnswer::Kind::CrcError:
        bits |= IRQ_CRC;
        break;
    case AirAnswer::Kind::ParityError:
        bits |= IRQ_PARITY;
        break;
    default:
        if (m_answer.lastBits)
            status2 = uint8_t(FIFO2_LAST_BYTE_INCOMPLETE | (m_answer.lastBits & 7) << 1);
        break;
    }
    m_regs[REG_FIFO_STATUS2] = status2;
    raise(bits);
}

void As3911::raise(uint32_t bits) { m_irq |= bits; }

void As3911::advance()
{
    const auto now = Clock::now();
    const bool answerDue = m_answerAt && now >= *m_answerAt && (!m_nrtAt || *m_answerAt < *m_nrtAt);
    if (answerDue) {
        // The no-response timer stops when the answer begins.
        m_answerAt.reset();
        m_nrtAt.reset();
        m_receiving = true;
        raise(IRQ_RX_START);
        refillFromAnswer();
    } else if (m_nrtAt && now >= *m_nrtAt) {
        m_nrtAt.reset();
        m_answerAt.reset(); // a later answer is not heard
        raise(IRQ_NRT);
    }
}

bool As3911::pinHigh() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return irqPending();
}

bool As3911::irqPending() const
{
    const uint32_t masked = uint32_t(m_regs[REG_MASK_MAIN]) | uint32_t(m_regs[REG_MASK_MAIN + 1]) << 8 |
                            uint32_t(m_regs[REG_MASK_MAIN + 2]) << 16;
    return (m_irq & ~masked) != 0;
}

void As3911::updatePin()
{
    if (m_pinFd < 0)
        return;
    const char state = irqPending() ? '1' : '0';
    if (state == m_pinState)
        return;
    m_pinState = state;
    if (::pwrite(m_pinFd, &state, 1, 0) != 1)
        m_pinState = 0;
}

void As3911::servePin(const std::string& dir, bool exported)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_pinDir = dir;
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/export").flush();
    if (exported) {
        ::mkdir((dir + "/gpio12").c_str(), 0755);
        m_pinFd = ::open((dir + "/gpio12/value").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        m_pinState = 0;
        m_pinExported = true;
        updatePin();
    }
    m_wake.notify_all();
}

void As3911::run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        advance();
        if (!m_pinExported && !m_pinDir.empty()) {
            std::ifstream in(m_pinDir + "/export");
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("12") != std::string::npos) {
                ::mkdir((m_pinDir + "/gpio12").c_str(), 0755);
                m_pinFd = ::open((m_pinDir + "/gpio12/value").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                m_pinExported = true;
            }
        }
        updatePin();
        auto next = Clock::now() + std::chrono::milliseconds(m_pinExported || m_pinDir.empty() ? 500 : 2);
        if (m_answerAt)
            next = std::min(next, *m_answerAt);
        if (m_nrtAt)
            next = std::min(next, *m_nrtAt);
        m_wake.wait_until(lock, next);
    }
}

void As3911::setIdentity(uint8_t identity)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_identity = identity;
}

void As3911::setAnswerDelayUs(uint32_t us)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_answerDelayUs = us;
}

void As3911::setAmplitude(uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_amplitude = value;
}

void As3911::failTransfers(bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_failTransfers = on;
}

void As3911::holdTimerRunning(bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_holdTimer = on;
}

uint8_t As3911::peek(uint8_t reg) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return reg == REG_IDENTITY ? m_identity : m_regs[reg & 0x3F];
}

std::vector<uint8_t> As3911::commands() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_commands;
}

std::vector<size_t> As3911::fifoLoads() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fifoLoads;
}

std::vector<Bytes> As3911::framesSent() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_framesSent;
}

uint32_t As3911::lastNoResponseUs() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastNrtUs;
}

void As3911::clearLog()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_commands.clear();
    m_fifoLoads.clear();
    m_framesSent.clear();
}

} // namespace sim
