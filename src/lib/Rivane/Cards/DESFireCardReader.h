#pragma once
// Base of the layouts on MIFARE DESFire EV1 cards: the card operations they
// share, each logged, returning a success flag and reporting its failure
// through setError under its own name. Caches of data-file bytes, values and
// file settings (for the selected application) let a layout read a card once
// and then send only what changes.
//
// The data-file cache holds only bytes known to be on the card: a read is
// answered from memory only when the known bytes cover all it asks for, and a
// write records exactly the range it wrote.
#include "Cards/FileCopy.h"
#include "Cards/RecordCodec.h"
#include "Cards/WritePlan.h"
#include "Protocols/DESFire.h"
#include "RFIDCardReader.h"
#include "RFIDKey.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace RFID {

// The command went out and no valid answer came back: the card may have
// carried it out.
inline bool unanswered(NFC::DESFire::Error status)
{
    return status == NFC::DESFire::Timeout || status == NFC::DESFire::InvalidResponseSize ||
           status == NFC::DESFire::CMACMismatch;
}

class DESFireCardReader : public CardReader {
public:
    using Bytes = std::vector<uint8_t>;
    // Key name -> (card key number, key whose position is the SAM key entry).
    using KeyTable = std::map<std::string, std::pair<int, std::shared_ptr<Key>>>;

    static constexpr uint32_t None = 0xFFFFFFFF;
    static constexpr uint16_t FreeAccess = 0xEEEE;

    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                      const KeyTable& keys);

    // Forgets application and authentication, then records the error.
    void setError(const std::string& operation, const std::string& detail) override;

    bool selectApplication(uint32_t application);
    bool createApplication(uint32_t application);
    bool format();
    bool authenticate(const std::string& keyName);
    bool authenticate(uint8_t cardKeyNo, uint8_t samKeyEntry);
    bool getFileSettings(unsigned fileNo, NFC::DESFire::FileSettings& settings);
    bool createDataFile(unsigned fileNo, unsigned size);
    bool createBackupDataFile(unsigned fileNo, unsigned size);
    bool createValueFile(unsigned fileNo, unsigned value);
    bool createCyclicRecordFile(unsigned fileNo, unsigned recordSize, unsigned maxRecords);
    bool readDataFile(unsigned fileNo, unsigned size, Bytes& data, unsigned offset = 0);
    bool writeDataFile(unsigned fileNo, unsigned size, const Bytes& data, unsigned offset = 0);
    bool readValueFile(unsigned fileNo, uint32_t& value);
    bool creditValueFile(unsigned fileNo, uint32_t amount);
    bool debitValueFile(unsigned fileNo, uint32_t amount);
    bool writeValueFile(unsigned fileNo, uint32_t value);
    // Record 0 is the newest; a record that is not there gives true and no bytes.
    bool readRecord(unsigned fileNo, unsigned record, unsigned recordSize, Bytes& data);
    bool writeRecord(unsigned fileNo, unsigned size, const Bytes& data);
    bool clearRecords(unsigned fileNo);
    bool commitTransaction();

    // The section of the data (every field read with the read-only look-up)
    // as a record of `size` bytes; a missing key or a value that cannot be
    // converted is recorded as the error of `writer` and gives false.
    bool encodeSection(const char* writer, const records::Record& record, unsigned size, const std::string& section,
                       const VariantMap& data, Bytes& bytes);

    // A cyclic log file whose records are built from a field table; entry i
    // of the card data lies under "<list>/<i>/", entry 0 the newest.
    struct LogFile {
        unsigned fileNo;
        const char* list;
        const records::Record& record;
        unsigned recordSize;
        const char* writer;  // the operation named in a write's error
        const char* entries; // what the records are ("usage-log entries")
    };

    // How many of `wanted` entries the log file holds (0 when its settings
    // cannot be read; nothing is asked when wanted is 0).
    unsigned logEntries(unsigned wanted, unsigned fileNo);
    // Entries 0 to count - 1 and "<list>/_size" = count; an absent record
    // adds nothing.
    bool readLog(const LogFile& file, unsigned entry, VariantMap& data);
    bool readLogs(const LogFile& file, unsigned count, VariantMap& data);
    // Plans the appending of entries 0 to "<list>/_size" - 1 of the data (a
    // missing field is an empty value; an empty entry is skipped), each
    // after `prepare` (an authentication) when given. A list, entry or field
    // of the wrong shape is recorded as the error of the file's writer:
    // false, nothing sent. Entries are always appended, except when the data
    // is that of a write that did not finish: the entries the card holds
    // from it are not appended twice (see CardReader::recordsOnCard).
    bool planLogs(const LogFile& file, const VariantMap& data, WritePlan& plan,
                  const std::function<bool()>& prepare = nullptr);

    // Sends a write's plan (see WritePlan) made from `data`, committing each
    // transaction. On failure a transaction left open is aborted, the caches
    // are dropped, the error names what reached the card and the data is
    // kept as unfinished.
    bool sendPlan(const WritePlan& plan, const VariantMap& data);

protected:
    using CreateData = NFC::DESFire::Error (NFC::DESFire::*)(uint8_t, NFC::DESFire::FileCommSet, uint16_t, uint32_t);

    void clearCaches();
    bool createFile(const char* operation, unsigned fileNo, unsigned size, CreateData create);
    bool changeValue(unsigned fileNo, uint32_t amount, bool credit);
    bool failed(const char* operation, NFC::DESFire::Error status);
    // The same for a command that changes the card.
    bool changeFailed(const char* operation, NFC::DESFire::Error status);

    std::shared_ptr<NFC::DESFire> m_desfire;
    uint32_t m_application = None;
    uint32_t m_authKey = None;
    std::map<unsigned, NFC::DESFire::FileSettings> m_fileSettings;
    std::map<unsigned, FileCopy> m_fileCache;
    std::map<unsigned, uint32_t> m_valueCache;
    KeyTable m_keys;
};

} // namespace RFID
