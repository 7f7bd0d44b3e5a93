#pragma once
// The UlvoLUCv2 layout (Ultralight EV1 with layout version 2 in page 3): a
// header in pages 4 to 11 whose last page is the selector, and two signed
// copies of the content, A (pages 12 to 23) and B (pages 24 to 35). A write
// fills the copy that is not current and turns the selector last, so an
// interrupted write leaves the previous copy current. Pages from 4 on are
// protected by a password and PACK that the SAM derives from the UID.
#include "Cards/UltralightEV1CardReader.h"
#include "Protocols/MifareSAM.h"
#include "Protocols/Ultralight.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace UlvoLUCv2 {

class CardReader : public RFID::UltralightEV1CardReader {
public:
    struct CardData {
        Bytes header;  // pages 4 to 11
        Bytes body;    // the 44 content bytes; as read, followed by the signature
    };

    static constexpr uint32_t CopyA = 0;
    static constexpr uint32_t CopyB = 1;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    // The layout version: the first byte of page 3, 0 when it cannot be read.
    static uint8_t readCardVersion(NFC::Ultralight& card);
    static uint8_t readCardVersion(const std::shared_ptr<NFC::Ultralight>& card) { return readCardVersion(*card); }

    std::shared_ptr<RFID::Card> create() override;
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();

    bool generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack);
    bool generateSignature(Bytes& out, const Bytes& content);
    bool verifySignature(const Bytes& copy);
    bool readCardData(CardData& data);
    bool writeCardData(const CardData& data);
    bool writeDefaultData();

    // A missing key throws std::out_of_range "Key not found: <key>".
    static CardData encodeData(const VariantMap& data);
    static VariantMap decodeData(const CardData& data);

    uint32_t currentLayout() const { return m_currentLayout; }

protected:
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    bool proveCard();
    // Activates an offline key on its channel unless it still is.
    bool activate(const char* operation, uint8_t channel, uint8_t entry);

    std::shared_ptr<NFC::MifareSAM> m_mifareSam;
    std::vector<uint32_t> m_activeKeys;
    // Before any read succeeded copy B counts as current, so a write fills
    // copy A and turns the selector to it.
    uint32_t m_currentLayout = CopyB;
    uint32_t m_password = 0xFFFFFFFF;
    uint16_t m_pack = 0xFFFF;
};

} // namespace UlvoLUCv2
