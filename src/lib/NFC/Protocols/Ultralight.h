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
    // The ISO/IEC 14443-3 type A CRC; over a frame with its own CRC (low
    // byte first) it gives 0.
    static uint16_t crcA(const std::vector<uint8_t>& bytes);

    // --- Orsine's build: frames with their CRC_A through TDX3 -------------
    static std::shared_ptr<Ultralight> make(std::shared_ptr<ISO14443> iso14443, const std::vector<uint8_t>& uid,
                                            const std::vector<uint8_t>& ats);
    // One-byte acknowledgements of Orsine's build (Classic looks at the low
    // four bits, Ultralight at the whole byte).
    static Error acknowledgement(uint8_t answer);
    Error incrCounter(uint8_t counter, uint32_t amount);
    Error readCounter(uint8_t counter, uint32_t& value);
    Error checkTearingEvent(uint8_t counter, uint8_t& flag);
    Error readSignature(std::vector<uint8_t>& signature);
    Error authenticatePass(const std::vector<uint8_t>& password, std::vector<uint8_t>& acknowledgement);
    Error compWrite(uint8_t page, const std::vector<uint8_t>& data);
    Error vcsl(const std::vector<uint8_t>& installationId, uint32_t capabilities, uint8_t& id);
    // Not available in this build: Unknown, nothing sent.
    Error authenticate(const std::vector<uint8_t>& key);
    Error authenticateSAM(int slot, uint8_t keyNo, const std::vector<uint8_t>& data);
    static const char* errorToStr(Error error);

private:
    // Sends request + CRC_A; on success `payload` holds the answer without
    // its CRC and without the first `skip` bytes.
    Error command(const std::vector<uint8_t>& request, size_t replyLength, size_t skip,
                  std::vector<uint8_t>& payload, size_t visible = SIZE_MAX);
};

} // namespace NFC
