#pragma once
// Transport of the Elatec TWN simple protocol: one call is a two-byte
// function code plus parameters, one reply a result byte plus return values.
// The reader speaks one of four framings (binary or hexadecimal text, each
// with or without a CRC-16); Detect probes for it when the port opens.
//
// The protocol carries no sequence number, so a reply that comes after the
// read timeout cannot be told from the answer to the next call. Unread input
// is therefore discarded before every exchange, and after a failed exchange
// the line must first stay quiet for one read timeout.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SerialPort;

class PRS {
public:
    using Bytes = std::vector<uint8_t>;

    // Bits 0-3: framing (1 ASCII, 2 binary); bit 4: a CRC is added.
    enum Mode : int {
        Detect = 0x00,
        ASCII = 0x01,
        Binary = 0x02,
        ASCII_CRC = 0x11,
        Binary_CRC = 0x12,
        Undetected = 0xFF, // calls then go out as ASCII without CRC
    };

    // Result codes of xfer besides the reader's own result byte (0-255).
    static constexpr int TransferFailed = -1;
    static constexpr int BadCRC = -2;

    // Opens the port at 115200 8N1; a port that does not open fails every
    // later call.
    PRS(const std::string& port, Mode mode);
    ~PRS();
    PRS(const PRS&) = delete;
    PRS& operator=(const PRS&) = delete;

    Mode mode() const { return m_mode; }
    Mode detectMode();

    // The reply's result byte, TransferFailed or BadCRC. `reply` receives the
    // bytes after the result byte.
    int xfer(uint16_t function, const Bytes* parameters, Bytes* reply);
    // One raw exchange in the binary or ASCII framing: 0 or TransferFailed.
    int xferBinary(const Bytes& message, Bytes& reply);
    int xferAscii(const Bytes& message, Bytes& reply);

    // CRC-16/MCRF4XX (reflected 0x1021, initial 0xFFFF, no final XOR).
    static uint16_t crc16(const uint8_t* data, size_t length);
    // Orsine's build: the same check sum advanced by one byte, and over bytes from 0xFFFF.
    static uint16_t CRC(uint16_t running, uint8_t byte);
    static uint16_t CRC(const Bytes& bytes);

private:
    static constexpr int NormalTimeoutMs = 1000;
    static constexpr int ProbeTimeoutMs = 100;

    void setReadTimeout(int ms);
    // Discards unread input; after a failure also waits for a quiet line.
    void resync();
    void discardInput();
    // One reply line without its end; false when the read timeout (or the
    // length limit) ended it before a CR or LF came.
    bool readLine(std::string& line);
    int failed();

    std::unique_ptr<SerialPort> m_port;
    Mode m_mode = Detect;
    int m_readTimeoutMs = NormalTimeoutMs;
    bool m_unsettled = false;  // the last exchange failed; a late reply may follow
    double m_failedAt = 0;     // monotonic ms of that failure
    int m_settleMs = 0;        // the read timeout that failed
};
