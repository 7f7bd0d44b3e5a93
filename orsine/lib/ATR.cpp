/*
 * Splits a smart card's answer to reset into its fields, builds the bytes again from those fields
 * and logs them in readable form. Decoding follows a chain: T0 announces the interface bytes of
 * level 1, and each TD announces those of the next level and names a protocol. The bytes are held
 * in one map per letter, keyed by level, and both encoding and printing walk these maps level by
 * level. A caller has to decode before the other steps have anything to work on, and m_valid tells
 * whether the input was complete.
 */
#include "ATR.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "Log.h"
#include "String.h"

namespace NFC {

namespace {

// ISO/IEC 7816-3 tables 7 and 8, by the four bits of TA1; -1 is reserved.
constexpr std::array<int, 16> FI = {372, 372, 558, 744, 1116, 1488, 1860, -1, -1, 512, 768, 1024, 1536, 2048, -1, -1};
// In MHz, with the same index as FI. The reserved entries sit at the same places in both tables,
// so checking Fi covers this value too.
constexpr std::array<double, 16> FMAX = {4, 5, 6, 8, 12, 16, 20, -1, -1, 5, 7.5, 10, 15, 20, -1, -1};
// Indexed by the low four bits of TA1, while FI and FMAX use the high four.
constexpr std::array<int, 16> DI = {-1, 1, 2, 4, 8, 16, 32, 64, 12, 20, -1, -1, -1, -1, -1, -1};

// Global interface byte TBi (i > 2) of T=15, ETSI TS 102 221.
const std::map<uint8_t, const char*>& t15Features()
{
    // Built on the first call and kept until the program ends, so the returned reference and
    // iterators into it stay valid.
    static const std::map<uint8_t, const char*> table = {
        {0x00, "No additional global interface parameters supported"},
        {0x82, "eUICC-related functions supported"},
        {0x88, "Secure Channel supported as defined in TS 102 484"},
        {0x8C, "Secured APDU - Platform to Platform required as defined in TS 102 484"},
        {0x90, "Low Impedance drivers and protocol available on the I/O line available (see clause 7.2.1)"},
        {0xA0, "UICC-CLF interface supported as defined in TS 102 613"},
        {0xC0, "Inter-Chip USB UICC-Terminal interface supported as defined in TS 102 600"},
    };
    return table;
}

// Levels 1 and 2 have fixed meanings and are tested first; from level 3 on the protocol decides.
std::string describeTA(int level, int protocol, uint8_t x)
{
    if (level == 1) {
        const int fi = FI[x >> 4];
        const int di = DI[x & 0x0F];
        std::string text = String::format("Fi=%d, Di=%d, ", fi, di);
        if (fi < 0 || di < 0)
            return text + "INVALID VALUE";
        // Integer division drops the remainder, but the result cannot be 0: the smallest case is
        // 372 / 64 = 5. For TA1 = 0x96, Fi is 512 and Di is 32, giving 16 cycles and 5000000 / 16
        // = 312500 bps.
        const int cycles = fi / di;
        const double fmax = FMAX[x >> 4];
        return text + String::format("%d cycles/ETU, %d bps at fMax=%.2fMHz", cycles,
                                     static_cast<int>(fmax * 1000000 / cycles), fmax);
    }
    if (level == 2)
        return String::format("Protocol to be used in spec mode: T=%d", x & 0x0F) +
               ((x & 0x80) ? " - Unable to change" : " - Capable to change") +
               ((x & 0x10) ? " - implicity defined" : " - defined by interface bytes");
    if (protocol == 1)
        return String::format("IFSC: %d", x);
    // The top two bits select the clock stop text and the low five each add a class. 0xC7 gives
    // "no preference" with classes A, B and C.
    static constexpr const char* clockStop[] = {"not supported", "state L", "state H", "no preference"};
    static constexpr const char* classes[] = {"A 5V ", "B 3V ", "C 1.8V ", "D RFU ", "E RFU"};
    std::string accepted = "(3G) ";
    for (int bit = 0; bit < 5; ++bit)
        if (x & (1 << bit))
            accepted += classes[bit];
    return String::format("Clock stop: %s - Class accepted by the card: %s", clockStop[x >> 6], accepted.c_str());
}

std::string describeTB(int level, int protocol, uint8_t x)
{
    if (level == 1) {
        if ((x & 0x1F) == 0)
            return "VPP is not electrically connected";
        // Bits 0 to 4 hold the voltage and bits 5 and 6 the current: 0x25 reads as 5 volts and 50
        // milliamperes.
        static constexpr const char* current[] = {"25 milliAmperes", "50 milliAmperes", "100 milliAmperes", "RFU"};
        return String::format("Programming Param P: %d Volts, I: %s", x & 0x1F, current[(x >> 5) & 0x03]);
    }
    if (level == 2)
        return String::format("Programming param PI2 (PI1 should be ignored): %d", x) + " (dV)";
    if (protocol == 1)
        return String::format("Block Waiting Integer: %d - Character Waiting Integer: %d", x >> 4, x & 0x0F);
    if (protocol == 15) {
        // The whole byte is the key; a value without an entry of its own reads as RFU.
        const auto it = t15Features().find(x);
        return it == t15Features().end() ? "RFU" : it->second;
    }
    return "Undocumented";
}

std::string describeTC(int level, uint8_t x)
{
    if (level == 1)
        return String::format("Extra guard time: %d", x) + (x == 0xFF ? " (special value)" : "");
    if (level == 2)
        return String::format("Work waiting time: 960 x %d x (Fi/F)", x);
    return std::string("Error detection code: ") + (x == 0 ? "LRC" : x == 1 ? "CRC" : "RFU");
}

std::string describeTD(int level, uint8_t x)
{
    // The high half announces the bytes of the next level, the low half names the protocol: 0x81
    // means that just a TD follows, with T=1.
    return String::format("Y(i+1) : 0x%02X, Protocol T=%d", x >> 4, x & 0x0F) +
           (level == 1 && (x & 0x0F) == 15 ? " (INVALID VALUE for TD1)" : "");
}

const char* const SEPARATOR = "[NFC::ATR] ---------------------------------------------------------------------";

} // namespace

// protocol is the one named by the TD of the level before, and matters for TA and TB from level 3
// on. A letter other than A, B or C is treated as D.
std::string describeInterfaceByte(char name, int level, int protocol, uint8_t value)
{
    switch (name) {
    case 'A': return describeTA(level, protocol, value);
    case 'B': return describeTB(level, protocol, value);
    case 'C': return describeTC(level, value);
    default: return describeTD(level, value);
    }
}

// Returns the object itself, so success has to be read from its validity. Input that ends early
// leaves it invalid, with the fields read up to that point kept.
ATR& ATR::decode(const std::vector<uint8_t>& bytes)
{
    m_valid = false;
    if (bytes.size() < 2)
        return *this;
    TS = bytes[0];
    T0 = bytes[1];
    size_t at = 2;
    int y = T0 >> 4;
    for (int level = 1; y != 0; ++level) {
        // Checked for the whole level before a byte is taken, so the reads below stay in range. at
        // never passes the size, so the unsigned subtraction cannot wrap.
        if (bytes.size() - at < std::bitset<4>(y).count())
            return *this;
        // The order matters twice: it matches bits 0 to 3 of y and the order in which the bytes
        // are sent.
        std::map<int, uint8_t>* const characters[] = {&TA, &TB, &TC, &TD};
        for (int bit = 0; bit < 4; ++bit)
            if (y & (1 << bit))
                (*characters[bit])[level] = bytes[at++];
        // TD[level] was stored just above when its bit is set, so the lookup adds no entry. With
        // 3B 80 80 01 01, T0 leads to TD1 = 80, which leads to TD2 = 01, whose high half 0 ends
        // the loop.
        y = (y & 0x08) ? TD[level] >> 4 : 0;
    }
    const size_t k = T0 & 0x0F;
    if (bytes.size() - at < k)
        return *this;
    // Bytes after the historical ones stay unread; encode works out the check byte itself.
    historical.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + k));
    m_valid = true;
    return *this;
}

// The highest level in any of the four maps, or 0 when all are empty. TD alone would not do, since
// the last level often has none.
int ATR::levels() const
{
    int last = 0;
    for (const auto* characters : {&TA, &TB, &TC, &TD})
        if (!characters->empty())
            last = std::max(last, characters->rbegin()->first);
    return last;
}

std::vector<uint8_t> ATR::encode() const
{
    // T0 and the TD bytes go out as held. Code that adds or removes an interface byte must also
    // adjust the bit announcing it, or the result cannot be decoded correctly.
    std::vector<uint8_t> bytes = {TS, T0};
    // Every level held: a TD announcing the next level is followed by it.
    for (int level = 1, last = levels(); level <= last; ++level)
        for (const auto* characters : {&TA, &TB, &TC, &TD})
            if (const auto it = characters->find(level); it != characters->end())
                bytes.push_back(it->second);
    bytes.insert(bytes.end(), historical.begin(), historical.end());
    // The check byte is added when the last TD names a protocol other than T=0, and leaves out TS.
    // For 3B 80 80 01 it is 80 ^ 80 ^ 01 = 01.
    if (!TD.empty() && (TD.rbegin()->second & 0x0F) != 0)
        bytes.push_back(checksum(std::vector<uint8_t>(bytes.begin() + 1, bytes.end())));
    return bytes;
}

// XOR of all bytes, 0 for an empty list. Running it from T0 through a correct check byte gives 0.
uint8_t ATR::checksum(const std::vector<uint8_t>& bytes)
{
    uint8_t sum = 0;
    for (const uint8_t b : bytes)
        sum ^= b;
    return sum;
}

void ATR::print() const
{
    ::Log::info("%s", SEPARATOR);
    ::Log::info("[NFC::ATR] ANSWER-TO-RESET");
    ::Log::info("%s", SEPARATOR);
    ::Log::info("[NFC::ATR] TS   = 0x%02X : %s convention", TS, TS == 0x3B ? "Direct" : "Inverse");
    ::Log::info("[NFC::ATR] T0   = 0x%02X : Y(1): %X, K: %d", T0, T0 >> 4, T0 & 0x0F);
    // Pointers to members let one loop print all four maps in the order of transmission.
    static constexpr struct {
        const char* name;
        char letter;
        std::map<int, uint8_t> ATR::*characters;
    } rows[] = {{"TA", 'A', &ATR::TA}, {"TB", 'B', &ATR::TB}, {"TC", 'C', &ATR::TC}, {"TD", 'D', &ATR::TD}};
    for (int level = 1, last = levels(); level <= last; ++level) {
        // Level 1 has no TD before it, so the protocol falls back to 0. find is used because
        // operator[] would insert and is not available in a const method.
        const auto previous = TD.find(level - 1);
        const int protocol = previous == TD.end() ? 0 : previous->second & 0x0F;
        for (const auto& row : rows) {
            const auto& characters = this->*row.characters;
            if (const auto it = characters.find(level); it != characters.end())
                ::Log::info("[NFC::ATR] %s%d  = 0x%02X : %s", row.name, level, it->second,
                          describeInterfaceByte(row.letter, level, protocol, it->second).c_str());
        }
    }
    ::Log::info("[NFC::ATR] Historical  : %s", historical.c_str());
    ::Log::info("[NFC::ATR] Raw         : %s", String::toHex(encode()).c_str());
    ::Log::info("%s", SEPARATOR);
}

} // namespace NFC
