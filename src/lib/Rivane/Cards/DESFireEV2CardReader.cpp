#include "Cards/DESFireEV2CardReader.h"

#include "Cards/DESFireCardReader.h"
#include "Protocols/MifareSAM.h"

#include <algorithm>

namespace RFID {

namespace {

constexpr NFC::DESFire::Error BoundaryError = 0xBE;
constexpr NFC::DESFire::Error NoChanges = 0x0C;

} // namespace

DESFireEV2CardReader::DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam, const KeyTable& keys)
    : CardReader(name, std::move(tag), std::move(sam)), m_keys(keys)
{
    const auto iso = m_tag->iso14443();
    log(Log::Info, "Detected DESFire card : \n%s", NFC::DESFireEV2::version(iso).toString().c_str());
    m_desfire = std::make_shared<NFC::DESFireEV2>(iso, m_tag->uid(), m_tag->ats());
    m_desfire->assignSAM(std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam));
}

void DESFireEV2CardReader::setError(const std::string& operation, const std::string& detail)
{
    m_application = None;
    m_authKey = None;
    CardReader::setError(operation, detail);
}

bool DESFireEV2CardReader::failed(const char* operation, NFC::DESFire::Error status)
{
    setError(operation, m_desfire->errorstr(status));
    return false;
}

bool DESFireEV2CardReader::changeFailed(const char* operation, NFC::DESFire::Error status)
{
    noteChangeFailure(unanswered(status));
    return failed(operation, status);
}

bool DESFireEV2CardReader::selectApplication(uint32_t application)
{
    if (application == m_application)
        return true;
    log(Log::Info, "Selecting Application  : %06x", application);
    if (const auto status = m_desfire->selectApplication(application & 0xFFFFFF))
        return failed("selectApplication", status);
    m_fileCache.clear();
    m_application = application;
    // A selection ends the card's authentication.
    m_authKey = None;
    return true;
}

bool DESFireEV2CardReader::createApplication(uint32_t application)
{
    NFC::DESFire::KeySettings1 settings;
    settings.allowChangeMasterKey = true;
    settings.freeDirectoryList = true;
    settings.freeCreateDelete = true;
    settings.configurationChangeable = true;
    settings.changeKeyAccessRights = 0;
    NFC::DESFire::KeySettings2 keys;
    keys.numberOfKeys = 1;
    // EV2First needs an AES key.
    keys.keyType = NFC::DESFire::KeyType::AES;
    log(Log::Info, "Creating Application ID #%06x.", application & 0xFFFFFF);
    log(Log::Info, "allowChangeMasterKey  = %d.", int(settings.allowChangeMasterKey));
    log(Log::Info, "freeDirectoryList     = %d.", int(settings.freeDirectoryList));
    log(Log::Info, "freeCreateDelete      = %d.", int(settings.freeCreateDelete));
    log(Log::Info, "changeKeyAccessRights = %d.", int(settings.changeKeyAccessRights));
    log(Log::Info, "numberOfKeys          = %d.", int(keys.numberOfKeys));
    if (const auto status = m_desfire->createApplication(application & 0xFFFFFF, settings, keys))
        return failed("createApplication", status);
    m_fileCache.clear();
    return true;
}

bool DESFireEV2CardReader::format()
{
    log(Log::Info, "Formatting card.");
    if (const auto status = m_desfire->format())
        return failed("format", status);
    m_fileCache.clear();
    return true;
}

bool DESFireEV2CardReader::authenticateEV2First(const std::string& keyName)
{
    const auto it = m_keys.find(keyName);
    if (it == m_keys.end()) {
        setError("authenticateEV2First", "Invalid key requested for authentication");
        return false;
    }
    return authenticateEV2First(static_cast<uint8_t>(it->second.first),
                                static_cast<uint8_t>(it->second.second->position()));
}

bool DESFireEV2CardReader::authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyEntry)
{
    const uint32_t pair = uint32_t(cardKeyNo) << 8 | samKeyEntry;
    if (pair == m_authKey)
        return true;
    if (!m_desfire) {
        setError("authenticateEV2First", "Cannot perform EV2 secure messaging with DESFire EV1");
        return false;
    }
    NFC::DESFire::Error status;
    if (m_sam) {
        // The card key stays in the SAM, which only a MIFARE SAM can use.
        const auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam);
        if (!mifare) {
            setError("authenticateEV2First", "No active MIFARE SAM");
            return false;
        }
        log(Log::Info, "Authenticating EV2 (F) : des=%02x, sam=%02x", cardKeyNo, samKeyEntry);
        status = m_desfire->authenticateEV2First(cardKeyNo, samKeyEntry, mifare);
    } else {
        // Without a SAM only card key 0 with the factory key can be proved.
        log(Log::Info, "Authenticating EV2 First (default)");
        status = m_desfire->authenticateEV2First(0, m_desfire->defaultKey());
    }
    if (status)
        return failed("authenticateEV2First", status);
    m_authKey = pair;
    return true;
}

bool DESFireEV2CardReader::readDataFile(unsigned fileNo, unsigned size, Bytes& data, unsigned offset)
{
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
    if (read.size() < size) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    read.resize(size);
    m_fileCache[fileNo].store(offset, read);
    data = read;
    return true;
}

bool DESFireEV2CardReader::writeDataFile(unsigned fileNo, unsigned size, const Bytes& data, unsigned offset)
{
    const Bytes bytes(data.begin(), data.begin() + std::min<size_t>(size, data.size()));
    if (const auto it = m_fileCache.find(fileNo); it != m_fileCache.end() && it->second.holds(offset, bytes)) {
        log(Log::Info, "Skipping 'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo, size, offset);
        return true;
    }
    log(Log::Info, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo, size, offset);
    if (const auto status = m_desfire->writeData(static_cast<uint8_t>(fileNo), offset, bytes))
        return changeFailed("writeDataFile", status);
    m_fileCache[fileNo].store(offset, bytes);
    return true;
}

bool DESFireEV2CardReader::readRecord(unsigned fileNo, unsigned record, unsigned recordSize, Bytes& data)
{
    log(Log::Info, "Reading  'Record' file : id=%02x, size=% 4d, record=% 2d", fileNo, recordSize, record);
    const auto status = m_desfire->readRecords(static_cast<uint8_t>(fileNo), record, 1, recordSize, data);
    if (status == BoundaryError) {
        log(Log::Info, "Record not found. Aborting.");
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

bool DESFireEV2CardReader::writeRecord(unsigned fileNo, unsigned size, const Bytes& data)
{
    log(Log::Info, "Writing  'Record' file : id=%02x, size=% 4d", fileNo, size);
    if (const auto status = m_desfire->writeRecord(static_cast<uint8_t>(fileNo), 0, data))
        return changeFailed("writeRecord", status);
    return true;
}

bool DESFireEV2CardReader::createBackupDataFile(unsigned fileNo, unsigned size)
{
    log(Log::Info, "Creating Backup Data file (fileID=%d, size=%d).", fileNo, size);
    if (const auto status =
            m_desfire->createBackupFile(static_cast<uint8_t>(fileNo), NFC::DESFire::MACed, KeyZeroAccess, size))
        return failed("createBackupDataFile", status);
    // A new file holds zeros.
    m_fileCache[fileNo] = FileCopy::zeros(size);
    return true;
}

bool DESFireEV2CardReader::createCyclicRecordFile(unsigned fileNo, unsigned recordSize, unsigned maxRecords)
{
    log(Log::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d).", fileNo, recordSize, maxRecords);
    if (const auto status = m_desfire->createCyclicRecordFile(static_cast<uint8_t>(fileNo), NFC::DESFire::MACed,
                                                              KeyZeroAccess, recordSize, maxRecords))
        return failed("createCyclicRecordFile", status);
    return true;
}

bool DESFireEV2CardReader::commitTransaction()
{
    log(Log::Info, "Commit transaction.");
    // "No changes" is no failure: the card keeps the application selected
    // and the authentication, and the caches still hold what it holds.
    const auto status = m_desfire->commitTransaction();
    if (status == 0 || status == NoChanges)
        return true;
    changeFailed("commitTransaction", status);
    m_fileCache.clear();
    return false;
}

bool DESFireEV2CardReader::sendPlan(const WritePlan& plan, const VariantMap& data)
{
    return CardReader::sendPlan(plan,
                                {[this] { return commitTransaction(); }, [this] { m_desfire->abortTransaction(); },
                                 [this] { m_fileCache.clear(); }},
                                data);
}

} // namespace RFID
