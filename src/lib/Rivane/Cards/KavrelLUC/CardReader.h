#pragma once
// The KavrelLUC layout on MIFARE Ultralight C cards: a header (pages 4 to
// 15) with a status word, a signed information block, a control page naming
// the current copy and one signature per copy, and two copies A (pages 16 to
// 23) and B (pages 24 to 31) of a 32-byte record. A write fills the copy that
// is not current and switches the control page last.
//
// The SAM in slot 0 authenticates the card (its key diversified with the
// UID) and makes and checks the signatures; the SAM in slot 1 serves card
// creation, as the block cipher of the card key's diversification.
#include "Cards/UltralightCCardReader.h"
#include "Protocols/MifareSAM.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KavrelLUC {

class CardReader : public RFID::UltralightCCardReader {
public:
    struct CardData {
        Bytes blockStatus;    // page 4
        Bytes info;           // 26 bytes from page 5
        Bytes infoSignature;  // 4 bytes
        Bytes layoutControl;  // page 13
        Bytes signatureA;     // page 14
        Bytes signatureB;     // page 15
        Bytes layoutData;     // the current copy, 32 bytes
    };

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    std::shared_ptr<RFID::Card> create() override;
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();
    void resetCardState() override;

    std::shared_ptr<NFC::MifareSAM> getSam(int slot) const;
    bool authenticate();
    bool generateAuthKey(Bytes& key);
    static void generateSubKeys(const Bytes& L, Bytes& K1, Bytes& K2);
    static Bytes XOR(const Bytes& a, const Bytes& b, size_t length);
    bool readCardData(CardData& data);
    static VariantMap decodeCardData(const CardData& data);
    // A missing key throws std::out_of_range "Key not found: <key>".
    static CardData encodeCardData(const VariantMap& map);
    bool writeCardData(const CardData& data);
    bool generateSignature(Bytes& signature, const Bytes& message);
    bool verifySignature(const Bytes& signature, const Bytes& message);
    bool writeDefaultData();

    uint32_t layout() const { return m_layout; }

protected:
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    using RFID::UltralightCCardReader::authenticate;

    uint32_t m_layout = 0;
    bool m_authenticated = false;
    std::vector<std::shared_ptr<NFC::MifareSAM>> m_sams;
};

} // namespace KavrelLUC
