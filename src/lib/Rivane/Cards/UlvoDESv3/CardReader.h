#pragma once
// The UlvoDESv3 layout: one DESFire application with a state file, an
// information file, three product files, five value files (three spare, the
// balance and a transaction counter) and cyclic usage and top-up logs.
#include "Cards/DESFireCardReader.h"

#include <cstdint>
#include <memory>

namespace UlvoDESv3 {

class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t DefaultApplication = 0xA9C003;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t applicationId);

    std::shared_ptr<RFID::Card> create() override;
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();

    bool readCardState(VariantMap& data);
    bool readCardInfo(VariantMap& data);
    bool readProductFile(unsigned product, VariantMap& data);
    bool readBalance(VariantMap& data);
    bool readTransactionCounter(VariantMap& data);
    bool readUsageLog(unsigned entry, VariantMap& data);
    bool readUsageLogs(unsigned count, VariantMap& data);
    bool readTopupLog(unsigned entry, VariantMap& data);
    bool readTopupLogs(unsigned count, VariantMap& data);

    // The writers plan their section (encoded and checked, nothing sent);
    // write sends the plan once every section is built.
    bool writeCardState(const VariantMap& data, RFID::WritePlan& plan);
    bool writeCardInfo(const VariantMap& data, RFID::WritePlan& plan);
    bool writeProductFile(unsigned product, const VariantMap& data, RFID::WritePlan& plan);
    bool writeBalanceValue(const VariantMap& data, RFID::WritePlan& plan);
    bool writeTransactionCounter(const VariantMap& data, RFID::WritePlan& plan);
    bool writeUsageLogs(const VariantMap& data, RFID::WritePlan& plan);
    bool writeTopupLogs(const VariantMap& data, RFID::WritePlan& plan);

protected:
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    bool createBlankCard();
    bool resetProductionCard();
    bool readKeyed();
    bool writeSection(const char* writer, unsigned fileNo, const std::string& section, const VariantMap& data,
                      uint8_t cardKey, uint8_t samEntry, RFID::WritePlan& plan);

    uint32_t m_applicationId;
};

} // namespace UlvoDESv3
