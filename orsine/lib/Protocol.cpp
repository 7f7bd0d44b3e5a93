/*
 * Moves messages over a serial port as Z2151 frames. Sending serializes a message, wraps it in a
 * frame and writes it in one go. Receiving lets a scanner say how many bytes it wants next, feeds
 * it those and acts on the event it reports. A missing byte surfaces as an exception from the
 * single-byte read, which the receive loop turns into a plain false. The read timeout is
 * remembered between calls and stays in force until another value is set.
 */
#include "Protocol.h"

#include <stdexcept>

#include "Log.h"
#include "SerialPort.h"
#include "String.h"

void Protocol::setTimeout(int ms)
{
    if (ms == m_timeout)
        return;
    // The port comes first: should it throw, the old value stays remembered and the next call
    // tries again.
    m_port.setReadTimeout(ms);
    m_timeout = ms;
}

uint8_t Protocol::read()
{
    // Kept as an int so that a negative "no byte" differs from the valid byte 0xFF.
    const int byte = m_port.read();
    if (byte < 0)
        throw std::runtime_error("Timeout");
    return static_cast<uint8_t>(byte);
}

// All or nothing: a timeout midway throws and discards what was collected.
std::vector<uint8_t> Protocol::readBytes(size_t count)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(read());
    return bytes;
}

bool Protocol::writeBytes(const std::vector<uint8_t>& bytes)
{
    // A partial write counts as a failure; the rest is not sent again.
    return m_port.writeBytes(bytes) == bytes.size();
}

uint16_t Protocol::crc16(uint16_t start, const std::vector<uint8_t>& bytes)
{
    return Z2151::Frame::crc16(bytes, start);
}

bool Protocol::transmit(const Message& message)
{
    const std::vector<uint8_t> frame = Z2151::Frame::build(message.serialize());
    if (frame.empty())
        return false;  // the payload does not fit the 16-bit length field
    Log::debug("[Protocol] TX Packet   : (%02d) %s", static_cast<int>(frame.size()), String::toHex(frame).c_str());
    return writeBytes(frame);
}

bool Protocol::receive(Message& message, int timeoutMs)
{
    // The limit applies to each byte read, so a whole frame may take longer than timeoutMs.
    setTimeout(timeoutMs);
    Z2151::FrameScanner scanner;
    try {
        for (;;) {
            // Reading only what the scanner wants leaves later bytes in the port for the next
            // call.
            const std::vector<uint8_t> bytes = readBytes(scanner.wanted());
            switch (scanner.feed(bytes.data(), bytes.size())) {
            case Z2151::FrameScanner::Event::ZmodemStart:
                message.deserialize(Z2151::zmodemStartPayload());
                return true;
            case Z2151::FrameScanner::Event::CrcError:
                Log::error("[Protocol] CRC Error (exp=%04X, recv=%04X)", scanner.computedCrc(), scanner.receivedCrc());
                return false;
            case Z2151::FrameScanner::Event::Frame: {
                const auto& payload = scanner.payload();
                // The 5 stands for the 1A, two length and two CRC bytes around the payload, so 3
                // payload bytes are logged as 08.
                Log::debug("[Protocol] RX Data     : (%02d) 1A%04x%s%04x", static_cast<int>(payload.size() + 5),
                           static_cast<unsigned>(payload.size()), String::toHex(payload).c_str(), scanner.receivedCrc());
                message.deserialize(payload);
                return true;
            }
            case Z2151::FrameScanner::Event::None:
                // A byte that starts nothing ends the call; an 'r' waits for
                // its next byte, which may itself start a frame.
                if (scanner.hunting())
                    return false;
                break;
            }
        }
    } catch (const std::runtime_error&) {
        return false;  // timeout: the bytes read so far are dropped
    }
}

// When sending fails nothing is read and the answer stays as it was.
bool Protocol::transceive(const Message& request, Message& answer, int timeoutMs)
{
    if (!transmit(request))
        return false;
    return receive(answer, timeoutMs);
}
