#include "Z2151/Transport.h"

#include "Common/NFCLog.h"
#include "Log.h"
#include "SerialPort.h"
#include "String.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>

namespace Z2151 {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using std::chrono::milliseconds;

// After a failed receive the line is read until it has been quiet this long
// (but no longer than the limit) before the next request goes out, so that a
// late reply to the old request is not taken for the new one's.
constexpr milliseconds SETTLE_QUIET{50};
constexpr milliseconds SETTLE_LIMIT{500};

// A frame that has begun gets the time its bytes need at the slowest line
// speed (10 bit times per byte at 9600 baud) plus one tick of the port, so
// that a long frame on a slow line is not cut by the receive's own limit;
// but only while its bytes keep coming (see receive()).
milliseconds bodyAllowance(size_t bytes)
{
    return milliseconds((bytes * 10 * 1000 + 9599) / 9600) + milliseconds(100);
}

// The port counts its read timeout in tenths of a second, at least one: a
// shorter positive limit waits one tenth.
constexpr int PORT_TICK_MS = 100;

int effectiveTimeout(int ms)
{
    return ms > 0 && ms < PORT_TICK_MS ? PORT_TICK_MS : ms;
}

int remainingMs(const Deadline& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits until bytes are waiting on the port: their count, 0 when the deadline
// passed first, -1 when the port failed. The deadline comes first: a peer
// that writes faster than we read always has bytes waiting.
int waitForBytes(SerialPort& port, const Deadline& deadline)
{
    for (;;) {
        if (deadline && Clock::now() >= *deadline)
            return 0;
        const int waiting = port.available();
        if (waiting > 0)
            return waiting;
        pollfd p{port.getUnderlying(), POLLIN, 0};
        if (p.fd < 0)
            return -1;
        const int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            return 0;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) && port.available() == 0)
            return -1;
    }
}

} // namespace

Transport::Transport(SerialPort& port) : m_port(port) {}

void Transport::settle()
{
    const auto end = Clock::now() + SETTLE_LIMIT;
    while (Clock::now() < end) {
        const int waiting = waitForBytes(m_port, std::min(Clock::now() + SETTLE_QUIET, end));
        if (waiting <= 0)
            break;
        m_port.readBytes(unsigned(waiting));
    }
}

bool Transport::transmit(const Message& message)
{
    const Bytes frame = Frame::build(message.serialize());
    if (frame.empty()) {
        Log::error("[Z2151] Message too long for one frame");
        return false;
    }
    const Bytes header(frame.begin(), frame.begin() + Frame::HEADER_SIZE);
    const Bytes rest(frame.begin() + Frame::HEADER_SIZE, frame.end());
    Log::debug("[Z2151] TX (% 3d) : %s%s", int(frame.size()), String::toHex(header).c_str(), NFC::Log::dataHex(rest).c_str());
    if (m_unsettled) {
        settle();
        m_unsettled = false;
    }
    m_port.flush();
    return m_port.writeBytes(frame) == frame.size();
}

MessagePtr Transport::receive(int timeoutMs)
{
    if (timeoutMs != m_timeout) {
        m_port.setReadTimeout(timeoutMs);
        m_timeout = timeoutMs;
    }
    // The whole receive is bounded, so a stream of stray bytes cannot hold it.
    const int wait = effectiveTimeout(timeoutMs);
    Deadline limit;
    if (wait >= 0)
        limit = Clock::now() + milliseconds(wait);
    Deadline deadline = limit;
    // Latest end of a begun frame: what its length needs on the slowest line.
    Clock::time_point frameEnd{};

    m_unsettled = true;
    FrameScanner scanner;
    for (;;) {
        const int waiting = waitForBytes(m_port, deadline);
        if (waiting <= 0)
            return nullptr;
        const Bytes chunk = m_port.readBytes(unsigned(std::min(size_t(waiting), scanner.wanted())));
        if (chunk.empty())
            return nullptr;
        const bool wasInFrame = scanner.inFrame();
        switch (scanner.feed(chunk.data(), chunk.size())) {
        case FrameScanner::Event::None:
            if (limit && scanner.inFrame()) {
                const auto now = Clock::now();
                if (!wasInFrame)
                    frameEnd = now + bodyAllowance(scanner.wanted());
                // A begun frame may outlast the limit while its bytes keep
                // coming, each group within one wait of the last; a frame
                // that stops (a length field hit by noise) ends soon.
                deadline = std::max(*limit, std::min(frameEnd, now + milliseconds(wait)));
            }
            break;
        case FrameScanner::Event::ZmodemStart:
            m_unsettled = false;
            return Message::make(zmodemStartPayload());
        case FrameScanner::Event::Frame:
        case FrameScanner::Event::CrcError: {
            const Bytes& payload = scanner.payload();
            const bool secret = NFC::Log::secretActive();
            const std::string crc = secret ? "****" : String::format("%02X", unsigned(scanner.receivedCrc()));
            Log::debug("[Z2151] RX (% 3d) : %X%04X%s%s", int(payload.size() + 5), Frame::START,
                       unsigned(payload.size()), NFC::Log::dataHex(payload).c_str(), crc.c_str());
            if (scanner.computedCrc() != scanner.receivedCrc()) {
                Log::error("[Z2151] CRC Error (exp=%04X, recv=%04X)", unsigned(scanner.computedCrc()),
                           unsigned(scanner.receivedCrc()));
                return nullptr;
            }
            m_unsettled = false;
            return Message::make(payload);
        }
        }
    }
}

MessagePtr Transport::transceive(const Message& message, int timeoutMs)
{
    if (!transmit(message))
        return nullptr;
    return receive(timeoutMs);
}

} // namespace Z2151
