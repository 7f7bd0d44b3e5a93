#pragma once
// Z2151 frames over a serial port: one frame out, one frame back.
#include "Z2151/Message.h"

class SerialPort;

namespace Z2151 {

class Transport {
public:
    explicit Transport(SerialPort& port);

    SerialPort& serial() { return m_port; }

    // Sends one frame; true when every byte of it was written.
    bool transmit(const Message& message);
    bool transmit(const MessagePtr& message) { return message && transmit(*message); }

    // Waits up to `timeoutMs` (negative: without limit; below 100 ms: 100 ms,
    // the port's resolution) for one frame and returns its message, or null
    // on a timeout, a short frame or a CRC error. A frame that has begun may
    // run past the limit while its bytes keep coming, each group within
    // `timeoutMs` of the last. The bytes "rz" come back as an UpdateFirmware
    // request. Inside an NFC::Log::SecretScope the logged frame data are masked.
    MessagePtr receive(int timeoutMs);

    // transmit() and, when that worked, receive().
    MessagePtr transceive(const Message& message, int timeoutMs);
    MessagePtr transceive(const MessagePtr& message, int timeoutMs)
    {
        return message ? transceive(*message, timeoutMs) : nullptr;
    }

private:
    void settle();

    SerialPort& m_port;
    int m_timeout = 0;     // read timeout last set on the port
    bool m_unsettled = false; // the last receive failed: late bytes may follow
};

} // namespace Z2151
