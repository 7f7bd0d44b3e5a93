#pragma once
// A tty device in raw mode: byte, block and line reads with a read timeout,
// block writes and a few line controls. Never logs and never throws; failures
// are results, and the errno behind the last one is kept for errorStr().
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SerialPort {
public:
    // Longest line getline() collects; a longer line comes back in pieces.
    static constexpr size_t MAX_LINE = 64 * 1024;

    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Data bits 5, 6 or 7 (else 8), stop bits 2 (else 1), parity 1 even,
    // 2 odd (else none). The read timeout as setReadTimeout() takes it.
    bool open(const std::string& device, int baudrate, int readTimeout, int dataBits, int stopBits,
              int parity);
    bool close();

    // One byte (0-255), or -1 when none came within the read timeout or the
    // line has hung up (see hungUp()).
    int read();
    bool write(uint8_t byte);
    // Bytes written by one write(); 0 on error.
    size_t writeBytes(const std::string& text);
    size_t writeBytes(const std::vector<uint8_t>& bytes);
    size_t writeBytes(const uint8_t* data, size_t size);
    // Up to `count` bytes: short on a timeout, empty on an error.
    std::vector<uint8_t> readBytes(unsigned count);
    // One line without its CR, LF, CR LF or LF CR end; what came before a
    // silent read timeout, or MAX_LINE bytes when no line end came sooner.
    std::string getline();

    // The descriptor, for code that reads and writes it directly (a byte
    // getline() kept back after a line end is not seen there).
    int getUnderlying() const;

    // Rates outside the supported table run the line at 9600.
    bool setBaudrate(unsigned baudrate);
    // Whether the rate is in that table.
    static bool supportsBaudrate(unsigned baudrate);
    // -1 waits for the first byte without limit, 0 never waits, other values
    // wait in tenths of a second (at least 1, at most 255).
    bool setReadTimeout(int ms);
    bool setLowLatency(bool on);
    bool flush();
    bool drain();
    int available();
    // Whether a read found the line hung up: end of file (the other side of a
    // pseudo-terminal closed, a modem dropped its carrier) or an I/O error (a
    // USB adapter unplugged). Such a line gives nothing more until it is
    // closed and opened again; open() and close() clear this.
    bool hungUp() const;

    std::string errorStr() const;

    // Orsine's build: queries of the line and bulk reads.
    int fd() const { return getUnderlying(); }
    int error() const;
    void setError(int number);
    // Bytes up to `delimiter` (not stored); CR and LF are dropped unless they
    // are the delimiter. False on a read error or timeout, keeping what came.
    bool getline(std::string& text, uint8_t delimiter);
    // The line's speed; 9600 for every speed the table does not hold.
    bool getBaudrate(unsigned& rate);
    // -1 without limit, 0 no wait, else milliseconds; other settings leave ms as it is.
    bool getReadTimeout(int& ms);
    bool getLowLatency(bool& on);
    // One read of at most 250 bytes; the count read (0 on an error).
    size_t readBytes(std::string& text);
    size_t readBytes(std::vector<uint8_t>& bytes);

    struct impl;

private:
    std::unique_ptr<impl> m_impl;
};
