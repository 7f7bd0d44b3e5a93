#pragma once
// The UlvoDESv1 layout: application 3 with a balance value file, the
// passenger's information, a block record and a ring of the last
// transactions behind a capacity/size/next header. Its integers and dates are
// written high byte first, not with the card byte codec.
#include "Cards/DESFireCardReader.h"
#include "Cards/UlvoDESv1/Card.h"

#include <cstdint>
#include <memory>

namespace UlvoDESv1 {

class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t Application = 0x000003;
    static constexpr unsigned LogCapacity = 115;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    std::shared_ptr<RFID::Card> create() override;
    // The counts are not used: the card data holds only the newest entry.
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();

    bool readPassengerInfo(VariantMap& data);
    bool readBlockInfo(VariantMap& data);
    bool readLogHeader(VariantMap& data);
    // Entry 0 is the newest.
    bool readLogEntry(unsigned index, VariantMap& data);
    bool readBalance(VariantMap& data);
    bool writeLogHeader(unsigned capacity, unsigned size, unsigned next);

protected:
    // Every key the write needs is checked before the first command, so a
    // refused write leaves the card unchanged.
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    struct LogInfo {
        unsigned capacity;
        unsigned size;
        unsigned next;

        // The header once one more entry is appended.
        LogInfo appended() const { return {capacity, size < capacity ? size + 1 : size, (next + 1) % capacity}; }
        bool operator==(const LogInfo&) const = default;
    };

    // What a write sends, built and checked before anything is sent.
    bool plan(VariantMap& data, RFID::WritePlan& plan);
    // The "logInfo" of the data when it fits the card's own log file (throws
    // std::invalid_argument otherwise).
    LogInfo logInfo(const VariantMap& data);
    // Entries the card's log file has room for, from its size.
    unsigned ringCapacity();
    // When the card already holds the data's "lastLog" appended to the
    // data's "logInfo" (a retry of a write that got through), the data takes
    // the card's header, so that it is not moved back.
    void keepAppendedHeader(VariantMap& data);
};

} // namespace UlvoDESv1
