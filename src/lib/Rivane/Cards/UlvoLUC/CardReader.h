#pragma once
// The UlvoLUC layout: a limited-use ticket on a MIFARE Ultralight EV1 card,
// one 80-byte record in pages 4 to 23 and its 8-byte certificate (a SAM MAC
// with a key diversified from the UID) in pages 24 and 25. Pages from 4 on
// are protected by a password and PACK that the SAM derives from the UID.
#include "Cards/UltralightEV1CardReader.h"
#include "Protocols/MifareSAM.h"
#include "Protocols/Ultralight.h"
#include "RFIDCardReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace UlvoLUC {

class CardReader : public RFID::CardReader {
public:
    using Bytes = std::vector<uint8_t>;
    using PageMap = std::map<int32_t, Bytes>;

    // The configuration pages' content, laid out as the Ultralight EV1 base does.
    using Configuration = RFID::UltralightEV1CardReader::Configuration;

    static constexpr int FirstPage = 4;
    static constexpr int EndPage = 26;  // record and certificate: pages 4 to 25
    static constexpr size_t RecordSize = 80;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    std::shared_ptr<RFID::Card> create() override;
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();

    bool readPages(int first, int end, Bytes& out);
    int cacheRead(int first, int end, PageMap& map);
    bool fastRead(int first, int end, PageMap& map);
    bool normalRead(int first, int end, PageMap& map);
    bool writePages(int first, int end, const Bytes& bytes);
    bool writeConfig(const Configuration& configuration);

    bool generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack);
    bool verifyPassword(uint32_t password, uint16_t pack);
    bool generateCert(Bytes& out, const Bytes& record);
    bool verifyCert(const Bytes& image);

    bool activateOfflineKey(uint8_t channel, uint8_t entry, uint8_t version);
    bool encipherOfflineData(uint8_t channel, Bytes& out, const Bytes& in);
    bool generateMac(uint8_t channel, Bytes& out, const Bytes& in);
    bool verifyMac(uint8_t channel, const Bytes& in);

    // The record (80 bytes) from data; a missing key other than
    // "info/carrierId" throws std::out_of_range "Key not found: <key>".
    static Bytes serializeData(const VariantMap& data);
    static VariantMap deserializeData(const Bytes& image);

protected:
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    bool proveCard();

    NFC::Ultralight m_ultralight;
    std::shared_ptr<NFC::MifareSAM> m_mifareSam;
    PageMap m_pages;
    std::vector<uint32_t> m_activeKeys;
    uint32_t m_password = 0xFFFFFFFF;
    uint16_t m_pack = 0xFFFF;
};

} // namespace UlvoLUC
