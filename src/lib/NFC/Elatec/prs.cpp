#include "Elatec/prs.h"
#include "Common/NFCLog.h"

#include "Clock.h"
#include "Log.h"
#include "SerialPort.h"
#include "String.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <poll.h>

namespace {

// A line that keeps talking after a failure is given up on after this many
// read timeouts, so noise cannot hold a call for ever.
constexpr int SettleLimit = 3;

bool hasCRC(PRS::Mode mode)
{
    return mode == PRS::ASCII_CRC || mode == PRS::Binary_CRC;
}

bool isBinary(PRS::Mode mode)
{
    return mode == PRS::Binary || mode == PRS::Binary_CRC;
}

void appendPrsLE16(PRS::Bytes& bytes, uint16_t value)
{
    bytes.push_back(uint8_t(value & 0xFF));
    bytes.push_back(uint8_t(value >> 8));
}

} // namespace

PRS::PRS(const std::string& port, Mode mode) : m_port(std::make_unique<SerialPort>()), m_mode(mode)
{
    m_port->open(port, 115200, -1, 8, 1, 0);
    setReadTimeout(NormalTimeoutMs);
    m_port->setLowLatency(true); // not every serial driver has the flag
    if (m_mode == Detect)
        m_mode = detectMode();
}

PRS::~PRS() = default;

uint16_t PRS::crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return crc;
}

void PRS::setReadTimeout(int ms)
{
    m_port->setReadTimeout(ms);
    m_readTimeoutMs = ms;
}

int PRS::failed()
{
    m_unsettled = true;
    m_failedAt = Clock::monotonicMillis();
    m_settleMs = m_readTimeoutMs;
    return TransferFailed;
}

void PRS::resync()
{
    const int fd = m_port->getUnderlying();
    if (m_unsettled && fd >= 0) {
        // A reply that missed its read timeout may still be on its way: let
        // the line stay quiet for the read timeout that failed, discarding
        // what comes.
        const double start = Clock::monotonicMillis();
        double lastActivity = m_failedAt;
        for (;;) {
            discardInput();
            const double now = Clock::monotonicMillis();
            const double wait = std::min(lastActivity + m_settleMs - now, start + SettleLimit * m_settleMs - now);
            if (wait <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            const int n = poll(&p, 1, int(wait) + 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !(p.revents & POLLIN))
                break;
            lastActivity = Clock::monotonicMillis();
        }
    }
    m_unsettled = false;
    discardInput();
}

void PRS::discardInput()
{
    // Flushing only when something waits keeps a request that the reader
    // has not taken yet on its way.
    if (m_port->available() > 0)
        m_port->flush();
}

int PRS::xferBinary(const Bytes& message, Bytes& reply)
{
    resync();
    Bytes frame;
    frame.reserve(message.size() + 2);
    appendPrsLE16(frame, uint16_t(message.size()));
    frame.insert(frame.end(), message.begin(), message.end());
    Log::debug("[PRS] > (%02d) %s", int(frame.size()), NFC::Log::dataHex(frame).c_str());

    // A partly written frame gets no answer either: count it as failed.
    if (m_port->writeBytes(frame) != frame.size())
        return failed();
    const Bytes header = m_port->readBytes(2);
    if (header.size() < 2)
        return failed();
    const unsigned length = unsigned(header[0]) | unsigned(header[1]) << 8;
    Bytes received = m_port->readBytes(length);
    if (received.empty())
        return failed();
    if (received.size() < length) {
        // Taken as it came; the rest may still arrive and must not be read
        // as the next answer.
        failed();
    }
    Log::debug("[PRS] < (%02d) %s", int(received.size()), NFC::Log::dataHex(received).c_str());
    reply = std::move(received);
    return 0;
}

int PRS::xferAscii(const Bytes& message, Bytes& reply)
{
    resync();
    const std::string text = String::toHex(message);
    const std::string line = text + '\r';
    Log::debug("[PRS] > (%02d) %s", int(line.size()), NFC::Log::dataHex(message).c_str());

    if (m_port->writeBytes(line) != line.size())
        return failed();
    std::string answer;
    const bool complete = readLine(answer);
    if (answer.empty())
        return failed();
    const std::string shown = NFC::Log::secretActive() ? std::string(answer.size(), '*') : answer;
    Log::debug("[PRS] < (%02d) %s", int(answer.size()), shown.c_str());
    // A line cut off by the read timeout is part of a reply, not a reply.
    if (!complete)
        return failed();
    try {
        reply = String::fromHex(answer);
    } catch (const std::exception& e) {
        Log::error("[PRS] ERROR: xferAscii() Exception : %s", e.what());
        return failed();
    }
    return 0;
}

bool PRS::readLine(std::string& line)
{
    line.clear();
    while (line.size() < SerialPort::MAX_LINE) {
        const int byte = m_port->read();
        if (byte < 0)
            return false;
        if (byte == '\r' || byte == '\n') {
            if (line.empty())
                continue; // second half of an earlier line end
            return true;
        }
        line.push_back(char(byte));
    }
    return false;
}

int PRS::xfer(uint16_t function, const Bytes* parameters, Bytes* reply)
{
    Bytes message;
    message.reserve(2 + (parameters ? parameters->size() : 0) + 2);
    message.push_back(uint8_t(function >> 8));
    message.push_back(uint8_t(function & 0xFF));
    if (parameters)
        message.insert(message.end(), parameters->begin(), parameters->end());
    if (hasCRC(m_mode))
        appendPrsLE16(message, crc16(message.data(), message.size()));

    Bytes answer;
    const int rc = isBinary(m_mode) ? xferBinary(message, answer) : xferAscii(message, answer);
    if (rc != 0)
        return TransferFailed;

    if (hasCRC(m_mode)) {
        // The result byte and the CRC at least.
        if (answer.size() < 3)
            return failed();
        const size_t body = answer.size() - 2;
        const uint16_t sent = uint16_t(answer[body] | answer[body + 1] << 8);
        if (crc16(answer.data(), body) != sent) {
            failed();
            return BadCRC;
        }
        answer.resize(body);
    }
    if (reply)
        reply->assign(answer.begin() + 1, answer.end());
    return answer[0];
}

PRS::Mode PRS::detectMode()
{
    Log::debug("[PRS] Detecting Elatec communication mode...");
    setReadTimeout(ProbeTimeoutMs);

    // The call getUSBType (0x0005), plain and with its CRC; any reply counts.
    struct Probe {
        bool binary;
        Bytes message;
        Mode mode;
        const char* name;
    };
    static const Probe probes[] = {
        {true, {0x00, 0x05}, Binary, "Binary (w/out CRC)"},
        {true, {0x00, 0x05, 0x15, 0xA7}, Binary_CRC, "Binary (w/ CRC)"},
        {false, {0x00, 0x05}, ASCII, "ASCII (w/out CRC)"},
        {false, {0x00, 0x05, 0x15, 0xA7}, ASCII_CRC, "ASCII (w/ CRC)"},
    };
    Mode found = Undetected;
    for (const Probe& probe : probes) {
        Bytes reply;
        const int rc = probe.binary ? xferBinary(probe.message, reply) : xferAscii(probe.message, reply);
        if (rc == 0) {
            Log::debug("[PRS] Detected : %s", probe.name);
            found = probe.mode;
            break;
        }
    }
    if (found == Undetected)
        Log::debug("[PRS] ERROR: Could not detect Elatec communication mode");

    setReadTimeout(NormalTimeoutMs);
    return found;
}
