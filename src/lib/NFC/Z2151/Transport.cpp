#include "Z2151/Transport.h"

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
// that a long frame on a slow line is not cut by the receive's own limit.
milliseconds bodyAllowance(size_t bytes)
{
    return milliseconds((bytes * 10 * 1000 + 9599) / 9600) + milliseconds(100);
}

int remainingMs(const Deadline& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits until bytes are waiting on the port: their count, 0 when the deadline
// passed first, -1 when the port failed.
int waitForBytes(SerialPort& port, const Deadline& deadline)
{
    for (;;) {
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
    Log::debug("[Z2151] TX (% 3d) : %s", int(frame.size()), String::toHex(frame).c_str());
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
    Deadline deadline;
    if (timeoutMs >= 0)
        deadline = Clock::now() + milliseconds(timeoutMs);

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
            if (deadline && !wasInFrame && scanner.inFrame())
                deadline = std::max(*deadline, Clock::now() + bodyAllowance(scanner.wanted()));
            break;
        case FrameScanner::Event::ZmodemStart:
            m_unsettled = false;
            return Message::make(zmodemStartPayload());
        case FrameScanner::Event::Frame:
        case FrameScanner::Event::CrcError: {
            const Bytes& payload = scanner.payload();
            Log::debug("[Z2151] RX (% 3d) : %X%04X%s%02X", int(payload.size() + 5), Frame::START,
                       unsigned(payload.size()), String::toHex(payload).c_str(), unsigned(scanner.receivedCrc()));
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
