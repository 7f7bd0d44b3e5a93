#pragma once
// The Answer-To-Reset of a contact card, split into its ISO/IEC 7816-3
// characters: decoded from bytes, encoded back with its check character and
// printed with the meaning of each character.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NFC {

class ATR {
public:
    ATR() = default;
    explicit ATR(const std::vector<uint8_t>& bytes) { decode(bytes); }

    // Adds the characters found to those held; valid() tells whether the
    // bytes held a whole ATR (a TCK after the historical bytes is not read).
    ATR& decode(const std::vector<uint8_t>& bytes);
    bool valid() const { return m_valid; }
    // TS, T0, the interface characters level by level, the historical bytes
    // and, when the last protocol indicated is not T=0, TCK.
    std::vector<uint8_t> encode() const;
    static uint8_t checksum(const std::vector<uint8_t>& bytes);
    // The highest level holding an interface character (0 for none).
    int levels() const;
    // Writes the characters and their meanings to the log at info level.
    void print() const;

    uint8_t TS = 0;
    uint8_t T0 = 0;
    std::map<int, uint8_t> TA, TB, TC, TD;  // by level, from 1
    std::string historical;

private:
    bool m_valid = false;
};

// Meaning of one interface character ('A' to 'D') at a level under protocol T.
std::string describeInterfaceByte(char name, int level, int protocol, uint8_t value);

} // namespace NFC
