#pragma once
// MIFARE Ultralight (EV1 and C) tag: one exchange per card command, with the
// CRC_A appended to every request and checked on every answer. The caller
// does the Ultralight C authentication's ciphering and supplies passwords.
#include "Common/NFCTag.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {

class Ultralight : public Tag {
public:
    enum class Error : int {
        None = 0,
        InvalidArgument = 1,      // NAK 0x0
        InvalidCrc = 2,           // NAK 0x1, or an answer with a bad CRC
        CounterOverflow = 3,      // NAK 0x4
        EEPROMWriteError = 4,     // NAK 0x5 or 0x7
        OtherError = 5,           // NAK 0x6 or 0x9
        ArgumentRefused = 252,    // refused here, before anything was sent
        Timeout = 253,            // the exchange failed
        InvalidResponseSize = 254,
        Unknown = 255,            // a one-byte answer that is no ACK/NAK
    };

    Ultralight(std::shared_ptr<ISO14443> iso14443, const std::vector<uint8_t>& uid,
               const std::vector<uint8_t>& ats);

    // Outputs are written only on success.
    Error read(uint8_t page, std::vector<uint8_t>& data);               // 16 bytes
    Error fastRead(uint8_t startPage, int pageCount, std::vector<uint8_t>& data);
    Error write(uint8_t page, const std::vector<uint8_t>& data);
    Error getVersion(std::vector<uint8_t>& version);                    // 8 bytes
    Error authenticatePass(uint32_t password, uint16_t& pack);
    // Ultralight C three-pass authentication: ek(RndB) out, then
    // ek(RndA || RndB') in (16 bytes) and ek(RndA') out (8 bytes).
    Error authenticatePart1(std::vector<uint8_t>& encRndB);
    Error authenticatePart2(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);

    static Error checkACK(uint8_t answer);
    static const char* errorToStr(Error error);

private:
    // Sends request + CRC_A; on success `payload` holds the answer without
    // its CRC and without the first `skip` bytes.
    Error command(const std::vector<uint8_t>& request, size_t replyLength, size_t skip,
                  std::vector<uint8_t>& payload, size_t visible = SIZE_MAX);
};

} // namespace NFC
