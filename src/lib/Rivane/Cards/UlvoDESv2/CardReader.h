#pragma once
// The UlvoDESv2 layout: one DESFire application with a state record, an
// information record, two period-pass contracts, a stored-journeys contract,
// three value files (transaction counter, balance, remaining journeys) and
// cyclic usage and top-up logs of 48-byte records.
#include "Cards/DESFireCardReader.h"

#include <cstdint>
#include <memory>

namespace UlvoDESv2 {

class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t DefaultApplication = 0xA9C002;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t applicationId);
    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                            uint32_t applicationId);

    std::shared_ptr<RFID::Card> create() override;
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();

    // One data file or one value file of the layout.
    struct Section;
    struct Value;

protected:
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    bool createBlankCard();
    bool resetProductionCard();
    bool readSection(const Section& section, VariantMap& data);
    bool readValue(const Value& value, VariantMap& data);
    // Plan one section or value of a write (encoded and checked, nothing sent).
    bool writeSection(const Section& section, const VariantMap& data, RFID::WritePlan& plan);
    bool writeValue(const Value& value, const VariantMap& data, RFID::WritePlan& plan);

    uint32_t m_applicationId;
};

} // namespace UlvoDESv2
