#pragma once
// Base of the layouts on MIFARE Ultralight C cards (48 pages; AUTH0 in page
// 42, AUTH1 in page 43, the write-only 2-key 3DES key in pages 44 to 47):
// 3DES mutual authentication with a key held here or in a MIFARE SAM, page
// reads four pages an exchange that fill a page cache, and page writes that
// leave out pages whose cached bytes are unchanged. Every operation returns a
// success flag and reports its failure through setError under its own name.
#include "Cards/UltralightPages.h"
#include "Protocols/Ultralight.h"
#include "RFIDCardReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

class UltralightCCardReader : public CardReader {
public:
    using Bytes = std::vector<uint8_t>;

    // The chip maker's factory key of blank cards ("BREAKMEIFYOUCAN!").
    static const Bytes DefaultKey;

    struct Configuration {
        uint8_t auth0 = 0x30;  // page 42 byte 0: first protected page
        uint8_t auth1 = 0;     // page 43 byte 0: bit 0 set protects writes only
    };

    UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    bool authenticate(const Bytes& key);
    // Through a MIFARE SAM key entry (low 8 bits of keyNo); any other SAM is
    // refused before a card command.
    bool authenticate(const std::shared_ptr<NFC::SAM>& sam, int keyNo, uint8_t authMode, const Bytes& divInput);
    bool normalReadPages(int start, int count, Bytes& out);
    bool writePages(int start, int count, const Bytes& bytes);
    bool writeConfig(const Configuration& configuration);
    bool writeAuthKey(const Bytes& key);

    // The four key page images, pages 44 to 47: each half byte-reversed.
    static std::vector<Bytes> keyPages(const Bytes& key);

protected:
    UltralightPages::Cache m_pages;
    std::shared_ptr<NFC::Ultralight> m_ultralight;
};

} // namespace RFID
