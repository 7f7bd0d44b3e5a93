#pragma once
// A raw serial line shared by the RC663's UART and the SC18IM700 LED bridge;
// the RTS line chooses which of the two listens (flag 0 sets RTS: the RC663;
// flag 1 clears it: the bridge).
#include <cstdint>
#include <string>

class CDevSerial {
public:
    explicit CDevSerial(std::string path) : m_path(std::move(path)) {}
    virtual ~CDevSerial();
    CDevSerial(const CDevSerial&) = delete;
    CDevSerial& operator=(const CDevSerial&) = delete;

    // Opens the line raw at 115,200 baud, non-blocking; an open line is kept.
    bool open();
    // 1 = 115,200, 2 = 460,800, 3 = 921,600, other = 9,600 baud; the line
    // is reconfigured only when the index changes.
    void setSpeed(int index);
    bool applyRts();
    // Writes the data with the RTS flag applied and, when an answer buffer is
    // given, waits for answerLength bytes until a deadline sized to them at
    // the line's speed plus a margin.
    bool exchange(const uint8_t* data, uint32_t length, uint8_t rts, uint8_t* answer, uint32_t answerLength);

    // Extra time an answer may take beyond its transfer time.
    void setAnswerMarginMs(uint32_t ms) { m_marginMs = ms; }
    static unsigned baudOf(int index);

private:
    int m_fd = -1;
    uint8_t m_rts = 0;
    int m_speedIndex = 0;
    std::string m_path;
    uint32_t m_marginMs = 100;
};
