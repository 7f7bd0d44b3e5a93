#pragma once
// Base of the layouts on MIFARE Ultralight EV1 cards (41 pages; page 3 is
// the OTP page, pages 37 to 40 the configuration pages CFG0, CFG1, PWD and
// PACK): password proof, OTP access, fast page reads that fill a page cache
// and page writes that leave out pages whose cached bytes are unchanged.
// Every operation returns a success flag and reports its failure through
// setError under its own name.
#include "Cards/UltralightPages.h"
#include "Protocols/Ultralight.h"
#include "RFIDCardReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

class UltralightEV1CardReader : public CardReader {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr int OTPPage = 3;
    static constexpr int ConfigPage = 37;
    static constexpr int PasswordPage = 39;

    // The configuration pages' content; bytes not named here are written 0.
    struct Configuration {
        uint8_t mirror = 0;    // page 37 byte 0
        uint8_t auth0 = 0xFF;  // page 37 byte 3: first protected page
        uint8_t access = 0;    // page 38 byte 0
        uint8_t vctid = 0;     // page 38 byte 1
        uint32_t password = 0; // page 39, most significant byte first
        uint16_t pack = 0;     // page 40 bytes 0-1, most significant byte first
    };

    UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    bool verifyPassword(uint32_t password, uint16_t pack);
    bool readOTP(Bytes& out);
    bool writeOTP(const Bytes& bytes);
    bool fastReadPages(int start, int count, Bytes& out);
    bool writePages(int start, int count, const Bytes& bytes);
    bool writeConfig(const Configuration& configuration);

    // The four configuration page images, pages 37 to 40.
    static std::vector<Bytes> configPages(const Configuration& configuration);

protected:
    UltralightPages::Cache m_pages;
    std::shared_ptr<NFC::Ultralight> m_ultralight;
};

} // namespace RFID
