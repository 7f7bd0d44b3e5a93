#pragma once
// A pseudo-terminal pair standing in for a serial line: the code under test
// opens slavePath() like a tty device, the test plays the peer on the master.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <termios.h>

namespace testsupport {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }

    // Writes all bytes to the master side (they arrive on the slave).
    void write(const std::vector<uint8_t>& bytes) const;
    void write(const std::string& text) const;
    // Reads what the slave side sent, waiting at most timeout for the first
    // byte and then until the line has been quiet for `quiet`.
    std::vector<uint8_t> read(std::chrono::milliseconds timeout,
                              std::chrono::milliseconds quiet = std::chrono::milliseconds(20)) const;
    // Reads exactly n bytes or fewer if timeout runs out first.
    std::vector<uint8_t> readExactly(size_t n, std::chrono::milliseconds timeout) const;

    // The termios settings the slave side currently has (speed, raw mode...).
    termios slaveSettings() const;
    // The input speed the slave side is set to, as a baud number (0 if unknown).
    unsigned slaveBaud() const;

private:
    int m_master = -1;
    int m_slave = -1; // kept open so the master never sees a hang-up between opens
    std::string m_slavePath;
};

unsigned baudFromSpeed(speed_t speed);

} // namespace testsupport
