#pragma once
// The server side of the Z2151 framing over the serial line: one frame (or
// the "rz" of a package sender) per receive() call, answers sent as frames.
#include <cstdint>
#include <vector>

#include "Z2151/Message.h"

class SerialPort;

using Message = Z2151::Message;

class Protocol {
public:
    // The result item (tag 2) of every answer.
    enum Result : uint8_t {
        Done = 0,
        Failed = 1,               // the reader or slot operation failed
        UnknownCommand = 3,
        MissingParameter = 4,
        OutOfRange = 5,           // slot number, clock index, bit rate
        NoPackage = 6,
        NotAPackage = 7,
        InstallFailed = 8,
        RebootRefused = 9,
        SaveFailed = 10,
        NoTag = 11,               // none found, or no longer present
        PowerOnFailed = 20,
    };

    explicit Protocol(SerialPort& port) : m_port(port) {}

    // Tells the port only when the value changes.
    void setTimeout(int ms);
    // One byte; throws std::runtime_error("Timeout") when none comes.
    uint8_t read();
    std::vector<uint8_t> readBytes(size_t count);
    bool writeBytes(const std::vector<uint8_t>& bytes);
    static uint16_t crc16(uint16_t start, const std::vector<uint8_t>& bytes);

    bool transmit(const Message& message);
    // Reads at most one frame start: true with a command in `message` after a
    // frame with a good CRC or after "rz" (an UpdateFirmware request); false
    // after a byte that starts nothing, a bad CRC or a timeout.
    bool receive(Message& message, int timeoutMs);
    bool transceive(const Message& request, Message& answer, int timeoutMs);

private:
    SerialPort& m_port;
    int m_timeout = 0;
};
