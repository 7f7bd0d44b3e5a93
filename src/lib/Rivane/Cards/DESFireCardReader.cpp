/*
 * Carries out a layout's file operations on a DESFire card while keeping track of what the card is
 * known to hold. The selected application, the proved key pair and the caches of file bytes,
 * values and settings let repeated selections, authentications, reads and unchanged writes go
 * without a command. A layout selects an application, authenticates, then reads or changes files;
 * changes to the transactional file types count only after commitTransaction. The caches take such
 * changes in at once, so they run ahead of the card until the commit and are dropped when it
 * fails. Log records are compared with the card first, and only the missing ones are planned.
 */
#include "Cards/DESFireCardReader.h"

#include "Protocols/DESFireEV2.h"
#include "Protocols/MifareSAM.h"

#include "String.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace RFID {

namespace {

// The card's answer to a read past its oldest record; readRecord turns it into an empty result.
constexpr NFC::DESFire::Error BoundaryError = 0xBE;
constexpr NFC::DESFire::Error NoChanges = 0x0C;
// The upper limit given to value files made here. Their lower limit is 0.
constexpr uint32_t ValueUpperLimit = 0xFFFFFF;

} // namespace

// With the empty key table authenticate finds no key by name, but the form that takes key numbers
// still works.
DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam)
    : DESFireCardReader(name, std::move(tag), std::move(sam), KeyTable())
{
}

DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam, const KeyTable& keys)
    : CardReader(name, std::move(tag), std::move(sam)), m_keys(keys)
{
    const auto iso = m_tag->iso14443();
    log(Log::Info, "Detected DESFire card : \n%s", NFC::DESFireEV2::version(iso).toString().c_str());
    m_desfire = std::make_shared<NFC::DESFire>(iso, m_tag->uid(), m_tag->ats());
    // The cast gives an empty pointer when the reader has no SAM.
    m_desfire->assignSAM(std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam));
}

// A DESFire card drops its authentication on an error, so the remembered state goes too. The next
// selectApplication then reaches the card again, and its success clears the caches.
void DESFireCardReader::setError(const std::string& operation, const std::string& detail)
{
    m_application = None;
    m_authKey = None;
    CardReader::setError(operation, detail);
}

// Returns false in every case, so that a caller can report the status and give up in one
// statement.
bool DESFireCardReader::failed(const char* operation, NFC::DESFire::Error status)
{
    setError(operation, m_desfire->errorstr(status));
    return false;
}

// For commands that change the card. When no answer came, the change may or may not have been
// made, so that is noted before the error is set.
bool DESFireCardReader::changeFailed(const char* operation, NFC::DESFire::Error status)
{
    noteChangeFailure(unanswered(status));
    return failed(operation, status);
}

// The caches are keyed by file number alone, and another application may use the same numbers, so
// they hold for one selection only.
void DESFireCardReader::clearCaches()
{
    m_valueCache.clear();
    m_fileCache.clear();
    m_fileSettings.clear();
}

bool DESFireCardReader::selectApplication(uint32_t application)
{
    // Leaving early keeps the authentication and the caches, both of which a real selection would
    // end.
    if (application == m_application)
        return true;
    log(Log::Info, "Selecting Application  : %06x", application);
    // A DESFire application number has three bytes, so the top byte is masked off for the card;
    // the comparison above uses the unmasked number.
    if (const auto status = m_desfire->selectApplication(application & 0xFFFFFF))
        return failed("selectApplication", status);
    clearCaches();
    m_application = application;
    // A selection ends the card's authentication.
    m_authKey = None;
    return true;
}

// Makes an application with a single key, number 0, which also governs key changes. The new
// application is not selected by this: selectApplication has to follow before files are made in
// it.
bool DESFireCardReader::createApplication(uint32_t application)
{
    NFC::DESFire::KeySettings1 settings;
    settings.allowChangeMasterKey = true;
    settings.freeDirectoryList = true;
    settings.freeCreateDelete = true;
    settings.configurationChangeable = true;
    settings.changeKeyAccessRights = 0;
    NFC::DESFire::KeySettings2 keys;
    keys.numberOfKeys = 1;
    log(Log::Info, "Creating Application ID #%06x.", application & 0xFFFFFF);
    log(Log::Info, "allowChangeMasterKey  = %d.", int(settings.allowChangeMasterKey));
    log(Log::Info, "freeDirectoryList     = %d.", int(settings.freeDirectoryList));
    log(Log::Info, "freeCreateDelete      = %d.", int(settings.freeCreateDelete));
    log(Log::Info, "changeKeyAccessRights = %d.", int(settings.changeKeyAccessRights));
    log(Log::Info, "numberOfKeys          = %d.", int(keys.numberOfKeys));
    if (const auto status = m_desfire->createApplication(application & 0xFFFFFF, settings, keys))
        return failed("createApplication", status);
    clearCaches();
    return true;
}

// Formatting deletes the applications with their files, so nothing cached may outlive it.
bool DESFireCardReader::format()
{
    log(Log::Info, "Formatting card.");
    if (const auto status = m_desfire->format())
        return failed("format", status);
    clearCaches();
    return true;
}

// Looks the name up for its card key number and SAM entry, and leaves the proof to the other form.
// An unknown name fails through setError, so the remembered application and key are forgotten as
// well.
bool DESFireCardReader::authenticate(const std::string& keyName)
{
    const auto it = m_keys.find(keyName);
    if (it == m_keys.end()) {
        setError("authenticate", "Invalid key requested for authentication");
        return false;
    }
    return authenticate(static_cast<uint8_t>(it->second.first), static_cast<uint8_t>(it->second.second->position()));
}

bool DESFireCardReader::authenticate(uint8_t cardKeyNo, uint8_t samKeyEntry)
{
    // Both numbers share one integer for the comparison: card key 1 with SAM entry 0x12 gives
    // 0x0112. planLogs takes it apart the same way.
    const uint32_t pair = uint32_t(cardKeyNo) << 8 | samKeyEntry;
    if (pair == m_authKey)
        return true;
    NFC::DESFire::Error status;
    if (m_sam) {
        log(Log::Info, "Authenticating         : des=%02x, sam=%02x", cardKeyNo, samKeyEntry);
        status = m_desfire->authenticate(cardKeyNo, samKeyEntry);
    } else {
        // Without a SAM only card key 0 with the factory key can be proved.
        log(Log::Info, "Authenticating (default)");
        status = m_desfire->authenticate(0, m_desfire->defaultKey());
    }
    if (status)
        return failed("authenticate", status);
    // Set only after success; on failure setError has already put None here.
    m_authKey = pair;
    return true;
}

// The cached settings include the count of records, which is why writeRecord and clearRecords
// erase a file's entry.
bool DESFireCardReader::getFileSettings(unsigned fileNo, NFC::DESFire::FileSettings& settings)
{
    if (const auto it = m_fileSettings.find(fileNo); it != m_fileSettings.end()) {
        log(Log::Info, "Cached File Settings   : id=%d", fileNo);
        settings = it->second;
        return true;
    }
    log(Log::Info, "Gettting File Settings : id = %d", fileNo);
    if (const auto status = m_desfire->getFileSettings(static_cast<uint8_t>(fileNo), settings))
        return failed("getFileSettings", status);
    m_fileSettings[fileNo] = settings;
    return true;
}

bool DESFireCardReader::createDataFile(unsigned fileNo, unsigned size)
{
    log(Log::Info, "Creating Data file (fileID=%d, size=%d).", fileNo, size);
    return createFile("createDataFile", fileNo, size, &NFC::DESFire::createDataFile);
}

// Writes to a backup file take effect at the commit, those to a plain data file at once.
bool DESFireCardReader::createBackupDataFile(unsigned fileNo, unsigned size)
{
    log(Log::Info, "Creating Backup Data file (fileID=%d, size=%d).", fileNo, size);
    return createFile("createBackupDataFile", fileNo, size, &NFC::DESFire::createBackupFile);
}

// Serves both kinds of data file; create points to the DESFire method to call. Because the new
// file's zeros are cached, a later writeDataFile of zeros is skipped without a command.
bool DESFireCardReader::createFile(const char* operation, unsigned fileNo, unsigned size, CreateData create)
{
    if (const auto status = ((*m_desfire).*create)(static_cast<uint8_t>(fileNo), NFC::DESFire::Plain, FreeAccess, size))
        return failed(operation, status);
    // A new file holds zeros.
    m_fileCache[fileNo] = FileCopy::zeros(size);
    return true;
}

bool DESFireCardReader::createValueFile(unsigned fileNo, unsigned value)
{
    log(Log::Info, "Creating Value file (fileID=%d).", fileNo);
    if (const auto status = m_desfire->createValueFile(static_cast<uint8_t>(fileNo), NFC::DESFire::Plain, FreeAccess,
                                                       0, ValueUpperLimit, value, true, true))
        return failed("createValueFile", status);
    // The starting value is known, so the first readValueFile or changeValue need not ask the
    // card.
    m_valueCache[fileNo] = value;
    return true;
}

// A full cyclic file gives up its oldest record for a new one. Nothing is cached here: settings
// and records are read from the card when asked for.
bool DESFireCardReader::createCyclicRecordFile(unsigned fileNo, unsigned recordSize, unsigned maxRecords)
{
    log(Log::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d).", fileNo, recordSize, maxRecords);
    if (const auto status = m_desfire->createCyclicRecordFile(static_cast<uint8_t>(fileNo), NFC::DESFire::Plain,
                                                              FreeAccess, recordSize, maxRecords))
        return failed("createCyclicRecordFile", status);
    return true;
}

bool DESFireCardReader::readDataFile(unsigned fileNo, unsigned size, Bytes& data, unsigned offset)
{
    // The cache serves only a range it covers in full. With bytes 0 to 31 cached, a read of 32
    // bytes at offset 16 goes to the card as a whole.
    if (const auto it = m_fileCache.find(fileNo); it != m_fileCache.end() && it->second.covers(offset, size)) {
        log(Log::Info, "Cached   'Data' file   : id=%02x, size=% 4d", fileNo, size);
        const auto first = it->second.bytes.begin() + offset;
        data.assign(first, first + size);
        return true;
    }
    log(Log::Info, "Reading  'Data' file   : id=%02x, size=% 4d", fileNo, size);
    Bytes read;
    if (const auto status = m_desfire->readData(static_cast<uint8_t>(fileNo), offset, size, read))
        return failed("readDataFile", status);
    // A short answer is a failure, and a longer one is cut to size below. The caller's data is set
    // only after both steps, so a failure leaves it as it was.
    if (read.size() < size) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    read.resize(size);
    m_fileCache[fileNo].store(offset, read);
    data = read;
    return true;
}

bool DESFireCardReader::writeDataFile(unsigned fileNo, unsigned size, const Bytes& data, unsigned offset)
{
    // Sends at most size bytes, and fewer when data is shorter.
    const Bytes bytes(data.begin(), data.begin() + std::min<size_t>(size, data.size()));
    const auto it = m_fileCache.find(fileNo);
    // Skipped only when the whole range is cached and the bytes are equal. Without a cached copy
    // the write is always sent, as nothing shows what the card holds.
    if (it != m_fileCache.end() && it->second.covers(offset, size) && it->second.holds(offset, bytes)) {
        log(Log::Info, "Skipping 'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo, size, offset);
        return true;
    }
    log(Log::Info, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo, size, offset);
    if (const auto status = m_desfire->writeData(static_cast<uint8_t>(fileNo), offset, bytes))
        return changeFailed("writeDataFile", status);
    m_fileCache[fileNo].store(offset, bytes);
    return true;
}

bool DESFireCardReader::readValueFile(unsigned fileNo, uint32_t& value)
{
    if (const auto it = m_valueCache.find(fileNo); it != m_valueCache.end()) {
        log(Log::Info, "Cached   'Value' file  : id=%02x", fileNo);
        value = it->second;
        return true;
    }
    log(Log::Info, "Reading  'Value' file  : id=%02x", fileNo);
    if (const auto status = m_desfire->getValue(static_cast<uint8_t>(fileNo), value))
        return failed("readValueFile", status);
    m_valueCache[fileNo] = value;
    return true;
}

bool DESFireCardReader::creditValueFile(unsigned fileNo, uint32_t amount)
{
    return changeValue(fileNo, amount, true);
}

bool DESFireCardReader::debitValueFile(unsigned fileNo, uint32_t amount)
{
    return changeValue(fileNo, amount, false);
}

// The value has to be in the cache before the change, because the update below adds to the cached
// number and a missing entry would start from 0. A debit adds the wrapped negative: 500 less 200
// is 500 + 0xFFFFFF38, which wraps to 300.
bool DESFireCardReader::changeValue(unsigned fileNo, uint32_t amount, bool credit)
{
    uint32_t current = 0;
    if (!m_valueCache.count(fileNo) && !readValueFile(fileNo, current))
        return false;
    log(Log::Info, credit ? "Credit   'Value' file  : id=%02x, value=%d" : "Debit    'Value' file  : id=%02x, value=%d",
        fileNo, static_cast<int>(amount));
    const uint8_t file = static_cast<uint8_t>(fileNo);
    if (const auto status = credit ? m_desfire->credit(file, amount) : m_desfire->debit(file, amount))
        return changeFailed(credit ? "creditValueFile" : "debitValueFile", status);
    // The value the card holds once the transaction is committed.
    m_valueCache[fileNo] += credit ? amount : 0u - amount;
    return true;
}

// Reaches the wanted value by crediting or debiting the difference. From 500 to 300 the
// subtraction wraps, reads as -200 when signed, and becomes a debit of 200.
bool DESFireCardReader::writeValueFile(unsigned fileNo, uint32_t value)
{
    uint32_t current = 0;
    if (!readValueFile(fileNo, current))
        return false;
    const auto difference = static_cast<int32_t>(value - current);
    // Negated in 64 bits, since the lowest 32-bit number has no positive counterpart in 32 bits.
    if (difference < 0)
        return debitValueFile(fileNo, static_cast<uint32_t>(-static_cast<int64_t>(difference)));
    if (difference == 0) {
        log(Log::Info, "Skipping 'Value' file  : id=%02x, value=%d", fileNo, difference);
        return true;
    }
    return creditValueFile(fileNo, static_cast<uint32_t>(difference));
}

// Records are counted from the newest, which is 0. A number past the oldest returns true with
// empty data, so callers must check the size to tell it from a record found.
bool DESFireCardReader::readRecord(unsigned fileNo, unsigned record, unsigned recordSize, Bytes& data)
{
    log(Log::Info, "Reading  'Record' file : id=%02x, size=% 4d, record=% 2d", fileNo, recordSize, record);
    const auto status = m_desfire->readRecords(static_cast<uint8_t>(fileNo), record, 1, recordSize, data);
    if (status == BoundaryError) {
        log(Log::Info, "Record not found. Aborting.");
        // The card's error ended the authentication but not the selection, so only the key is
        // forgotten, where setError would forget both.
        m_authKey = None;
        data.clear();
        return true;
    }
    if (status)
        return failed("readRecord", status);
    if (data.size() < recordSize) {
        setError("readRecord", "Wrong response size");
        return false;
    }
    return true;
}

// The card gets all of data, and size serves the log alone, so data has to be encoded to the
// record size beforehand, as planLogs does.
bool DESFireCardReader::writeRecord(unsigned fileNo, unsigned size, const Bytes& data)
{
    log(Log::Info, "Writing  'Record' file : id=%02x, size=% 4d", fileNo, size);
    if (const auto status = m_desfire->writeRecord(static_cast<uint8_t>(fileNo), 0, data))
        return changeFailed("writeRecord", status);
    // The cached record count no longer fits after this write; the next getFileSettings asks the
    // card.
    m_fileSettings.erase(fileNo);
    return true;
}

bool DESFireCardReader::clearRecords(unsigned fileNo)
{
    log(Log::Info, "Clearing 'Record' file : id=%02x", fileNo);
    if (const auto status = m_desfire->clearRecordFile(static_cast<uint8_t>(fileNo)))
        return changeFailed("clearRecords", status);
    m_fileSettings.erase(fileNo);
    return true;
}

bool DESFireCardReader::commitTransaction()
{
    log(Log::Info, "Commit transaction.");
    // "No changes" is no failure: the card keeps the application selected
    // and the authentication, and the caches still hold what it holds.
    const auto status = m_desfire->commitTransaction();
    if (status == 0 || status == NoChanges)
        return true;
    // The caches already hold the values and bytes that were to be committed, so they must go
    // along with the failed transaction.
    changeFailed("commitTransaction", status);
    clearCaches();
    return false;
}

// Turns an exception from the encoder into the reader's error under the name writer, so callers
// handle bad data like a failed command. When encoding throws, bytes keeps its old content.
bool DESFireCardReader::encodeSection(const char* writer, const records::Record& record, unsigned size,
                                      const std::string& section, const VariantMap& data, Bytes& bytes)
{
    try {
        bytes = records::encode(size, record, section + "/", records::strict(data));
        return true;
    } catch (const std::exception& e) {
        setError(writer, e.what());
        return false;
    }
}

// The smaller of the number wanted and the number held: 10 wanted with 4 on the card gives 4. A
// wanted 0 costs no command, and a failed settings read gives 0 with the error set.
unsigned DESFireCardReader::logEntries(unsigned wanted, unsigned fileNo)
{
    if (wanted == 0)
        return 0;
    NFC::DESFire::FileSettings settings;
    if (!getFileSettings(fileNo, settings))
        return 0;
    return std::min(wanted, settings.currentRecords);
}

bool DESFireCardReader::readLog(const LogFile& file, unsigned entry, VariantMap& data)
{
    Bytes record;
    if (!readRecord(file.fileNo, entry, file.recordSize, record))
        return false;
    if (record.size() < file.recordSize)
        return true;  // no such record: nothing to decode
    VariantMap fields;
    // Decoded with no prefix into a map of its own, which then goes into data as one value under a
    // key such as "list/3".
    records::decode(record, file.record, "", fields);
    data.set(String::format("%s/%u", file.list, entry), Variant(fields));
    return true;
}

// The count written to "_size" is the one passed in, not the number of records found, so it should
// be capped by logEntries first. If a read fails, "_size" is not set.
bool DESFireCardReader::readLogs(const LogFile& file, unsigned count, VariantMap& data)
{
    for (unsigned entry = 0; entry < count; ++entry)
        if (!readLog(file, entry, data))
            return false;
    data[std::string(file.list) + "/_size"] = count;
    return true;
}

// Plans the log records the card does not hold yet. All of them are encoded before the card is
// read, so one bad entry fails the call with nothing planned. When given, prepare runs before each
// read here and before each planned write.
bool DESFireCardReader::planLogs(const LogFile& file, const VariantMap& data, WritePlan& plan,
                                 const std::function<bool()>& prepare)
{
    std::vector<Bytes> records;
    try {
        for (const unsigned entry : records::logEntries(data, file.list, file.record)) {
            const std::string key = String::format("%s/%u", file.list, entry);
            records.push_back(records::encode(file.recordSize, file.record, key + "/", records::lenient(data)));
        }
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return false;
    }
    if (records.empty()) {
        log(Log::Info, "Skipping file          : id=%02x", file.fileNo);
        return true;
    }
    size_t onCard = 0;
    const ReadNewest readNewest = [this, &file, &prepare](unsigned entry, Bytes& record) {
        return (!prepare || prepare()) && readRecord(file.fileNo, entry, file.recordSize, record);
    };
    // A read past the oldest record ends the authentication the plan relies on.
    const uint32_t authenticated = m_authKey;
    if (!recordsOnCard(data, file.fileNo, file.entries, records, readNewest, onCard))
        return false;
    // Proves the earlier key pair again if the comparison lost it. If none was proved before,
    // there is nothing to restore.
    if (authenticated != None && m_authKey != authenticated &&
        !authenticate(static_cast<uint8_t>(authenticated >> 8), static_cast<uint8_t>(authenticated)))
        return false;
    // The first onCard records are there already: with 3 records and onCard at 1, the second and
    // third are planned, in that order. Each step copies its record and prepare but refers to
    // file, so the LogFile must outlive the plan.
    for (size_t i = onCard; i < records.size(); ++i)
        plan.record(file.fileNo, file.entries, [this, &file, record = records[i], prepare] {
            return (!prepare || prepare()) && writeRecord(file.fileNo, file.recordSize, record);
        });
    return true;
}

// Hands the base class this card's ways to commit, to abort and to drop the caches. An abort needs
// the caches dropped as well, since they hold changes that the card then discards.
bool DESFireCardReader::sendPlan(const WritePlan& plan, const VariantMap& data)
{
    return CardReader::sendPlan(plan,
                                {[this] { return commitTransaction(); }, [this] { m_desfire->abortTransaction(); },
                                 [this] { clearCaches(); }},
                                data);
}

} // namespace RFID
