#pragma once
// The KavrelDES transit card: DESFire EV2 application 5 with card info,
// state, counters and five contracts in backup data files and usage and
// top-up logs in cyclic record files, all under EV2 secure messaging with the
// key "AppRwLimited"; each top-up record carries a 4-byte MAC of the SAM.
#include "Cards/DESFireEV2CardReader.h"

#include <cstdint>
#include <memory>

namespace KavrelDES {

class CardReader : public RFID::DESFireEV2CardReader {
public:
    static constexpr uint32_t Application = 0x000005;
    static constexpr uint8_t MacKeyEntry = 0x71;

    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    std::shared_ptr<RFID::Card> create() override;
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();

    bool readCardInfo(VariantMap& data);
    bool readCardState(VariantMap& data);
    bool readCardCounters(VariantMap& data);
    bool readContracts(VariantMap& data);
    bool readUsageLogs(VariantMap& data, unsigned count);
    bool readTopupLogs(VariantMap& data, unsigned count);
    bool readUsageLog(VariantMap& data, unsigned n);
    bool readTopupLog(VariantMap& data, unsigned n);

    // The writers plan their section (encoded and checked, nothing sent);
    // write sends the plan once every section is built.
    bool writeCardInfo(const VariantMap& data, RFID::WritePlan& plan);
    bool writeCardState(const VariantMap& data, RFID::WritePlan& plan);
    bool writeCardCounters(const VariantMap& data, RFID::WritePlan& plan);
    bool writeContracts(const VariantMap& data, RFID::WritePlan& plan);
    bool writeUsageLogs(const VariantMap& data, RFID::WritePlan& plan);
    bool writeTopupLogs(const VariantMap& data, RFID::WritePlan& plan);

    bool generateSignature(Bytes& mac, const Bytes& data);
    bool verifySignature(const Bytes& mac, const Bytes& data);

    struct Section;
    struct Log;

protected:
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    bool readSection(const Section& section, VariantMap& data);
    bool writeSection(const Section& section, const VariantMap& data, RFID::WritePlan& plan);
    bool readLogs(const Log& log, VariantMap& data, unsigned count);
    bool readLog(const Log& log, VariantMap& data, unsigned n);
    bool writeLogs(const Log& log, const VariantMap& data, RFID::WritePlan& plan);
    // Appends entry n's record, signed when the log is, to `records`.
    bool encodeLog(const Log& log, const VariantMap& data, unsigned n, std::vector<Bytes>& records);
    std::shared_ptr<NFC::MifareSAM> macSam(const char* operation);
};

} // namespace KavrelDES
