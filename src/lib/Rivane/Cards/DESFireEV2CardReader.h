#pragma once
// Base of the layouts on MIFARE DESFire EV2 cards used with EV2 secure
// messaging: the card operations they share, each logged, returning a success
// flag and reporting its failure through setError under its own name. Every
// command goes through NFC::DESFireEV2, which keeps the session keys, the
// command counter and the MACs.
//
// The data-file cache holds only bytes known to be on the card (see
// FileCopy), so a region written to a file that was never read is not taken
// for the whole file.
#include "Cards/FileCopy.h"
#include "Cards/WritePlan.h"
#include "Protocols/DESFireEV2.h"
#include "RFIDCardReader.h"
#include "RFIDKey.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace RFID {

class DESFireEV2CardReader : public CardReader {
public:
    using Bytes = std::vector<uint8_t>;
    // Key name -> (card key number, key whose position is the SAM key entry).
    using KeyTable = std::map<std::string, std::pair<int, std::shared_ptr<Key>>>;

    static constexpr uint32_t None = 0xFFFFFFFF;

    DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                         const KeyTable& keys);

    // Forgets application and authentication, then records the error.
    void setError(const std::string& operation, const std::string& detail) override;

    bool selectApplication(uint32_t application);
    // An application with one AES key.
    bool createApplication(uint32_t application);
    bool format();
    bool authenticateEV2First(const std::string& keyName);
    bool authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyEntry);
    bool readDataFile(unsigned fileNo, unsigned size, Bytes& data, unsigned offset = 0);
    bool writeDataFile(unsigned fileNo, unsigned size, const Bytes& data, unsigned offset = 0);
    // Record 0 is the newest; a record that is not there gives true and no bytes.
    bool readRecord(unsigned fileNo, unsigned record, unsigned recordSize, Bytes& data);
    bool writeRecord(unsigned fileNo, unsigned size, const Bytes& data);
    // Files are MACed and guarded by key 0, the key the personalisation proves.
    bool createBackupDataFile(unsigned fileNo, unsigned size);
    bool createCyclicRecordFile(unsigned fileNo, unsigned recordSize, unsigned maxRecords);
    bool commitTransaction();
    // Sends a write's plan (see WritePlan) made from `data`, committing each
    // transaction. On failure a transaction left open is aborted, the cache
    // is dropped, the error names what reached the card and the data is kept
    // as unfinished (see retrying).
    bool sendPlan(const WritePlan& plan, const VariantMap& data);

protected:
    static constexpr uint16_t KeyZeroAccess = 0x0000;

    bool failed(const char* operation, NFC::DESFire::Error status);
    // The same for a command that changes the card.
    bool changeFailed(const char* operation, NFC::DESFire::Error status);

    std::shared_ptr<NFC::DESFireEV2> m_desfire;
    uint32_t m_application = None;
    uint32_t m_authKey = None;
    std::map<unsigned, FileCopy> m_fileCache;
    KeyTable m_keys;
};

} // namespace RFID
