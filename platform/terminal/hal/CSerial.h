#pragma once
// A serial port of the terminal over termios. The port identifier maps to a
// device path from the platform settings ("serialPorts": {"1": "/dev/..."},
// default /dev/ttyS<n-1>).
#include <cstdint>
#include <string>

namespace hal {

class CSerial {
public:
    enum SerialPorts { COM1 = 1, COM2 = 2, COM3 = 3, COM4 = 4, USB1 = 11, USB2 = 12 };
    // The enumeration values are the baud numbers.
    enum BaudRate {
        BAUD_9600 = 9600, BAUD_19200 = 19200, BAUD_38400 = 38400, BAUD_57600 = 57600,
        BAUD_115200 = 115200, BAUD_230400 = 230400, BAUD_460800 = 460800, BAUD_921600 = 921600
    };

    explicit CSerial(SerialPorts port);
    ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    void setFlow(int flow) { m_flow = flow; }   // 0 none, 1 RTS/CTS
    void setBaud(BaudRate baud) { m_baud = baud; }
    void setMode(int mode) { m_mode = mode; }   // data bits, no parity, one stop bit
    void setICT(int ms) { m_ict = ms; }         // inter-character time-out
    void setTimeout(int ms);
    bool open(bool blocking);
    void close();
    bool isOpened() const { return m_fd >= 0; }
    // Discards pending input and/or output.
    bool flush(bool input, bool output);
    bool send(const uint8_t* data, size_t length);
    bool send(const std::string& data) { return send(reinterpret_cast<const uint8_t*>(data.data()), data.size()); }
    // Fills text with the bytes received within the time-out (none after it).
    bool receive(std::string* text, size_t maximum);

    const std::string& devicePath() const { return m_path; }

private:
    SerialPorts m_port;
    std::string m_path;
    int m_fd = -1;
    int m_flow = 0;
    BaudRate m_baud = BAUD_115200;
    int m_mode = 8;
    int m_ict = 0;
    int m_timeout = 1000;
};

} // namespace hal
