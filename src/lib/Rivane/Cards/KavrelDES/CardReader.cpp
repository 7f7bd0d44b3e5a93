#include "Cards/KavrelDES/CardReader.h"

#include "Cards/RecordCodec.h"
#include "Clock.h"
#include "Protocols/MifareSAM.h"
#include "String.h"

#include <exception>
#include <stdexcept>

namespace KavrelDES {

namespace {

using namespace RFID::records;

const char* const Name = "KavrelDES";
const char* const RwKey = "AppRwLimited";
constexpr unsigned RecordSize = 64;
constexpr unsigned MaxRecords = 5;
constexpr unsigned ContractFile = 6;
constexpr unsigned ContractFileSize = 448;
constexpr unsigned ContractSize = 23;
constexpr unsigned Contracts = 5;
constexpr unsigned TopupDataSize = 27;
constexpr unsigned MacSize = 4;

RFID::DESFireEV2CardReader::KeyTable keyTable()
{
    // Card key number and SAM key entry; the key values stay in the SAM.
    const auto entry = [](int cardKey, int samEntry) {
        return std::make_pair(cardKey, std::make_shared<RFID::Key>(samEntry, 0));
    };
    return {
        {"PiccAppMasterKey", entry(0, 49)},
        {"PiccAppChangeKey", entry(1, 50)},
        {"PiccAppChangeFileAccessKey", entry(2, 51)},
        {"PiccAppChangeFileAccessKey1", entry(3, 52)},
        {"AppReadAll", entry(4, 53)},
        {"AppReadAll1", entry(5, 54)},
        {"AppWriteAll", entry(6, 55)},
        {"AppWriteAll1", entry(7, 56)},
        {"AppWriteAll2", entry(8, 57)},
        {"AppWriteAll3", entry(9, 58)},
        {"AppRwLimited", entry(10, 60)},
        {"AppRwLimited1", entry(11, 61)},
        {"AppRwLimited2", entry(12, 62)},
        {"PiccAppRollKey", entry(13, 7)},
    };
}

const Record InfoRecord{{
    {"cardElectronicId", Kind::Hex, 7},
    {"cardIteration", Kind::U8},
    {"cardType", Kind::U8},
    {"cardVersion", Kind::U8},
    {"riderTypeExpirationTimestamp", Kind::U32},
    {"cardExpirationTimestamp", Kind::U32},
    {"riderTypeExternalId", Kind::U8},
    {"preferredLanguage", Kind::U16},
    {"cardLastInitializationTimestamp", Kind::U32},
    {"issuerId", Kind::U16},
    {"currencyCode", Kind::U16},
    {"refundableDeposit", Kind::U32},
}};

const Record StateRecord{{
    {"blockStatus", Kind::U8},
    {"blockTimestamp", Kind::U32},
}};

const Record CountersRecord{{
    {"transactionCounter", Kind::U32},
    {"alic", Kind::U32},
    {"alwc", Kind::U32},
    {"countersTimestamp", Kind::U32},
    {"storedValue", Kind::U32},
    {"contractValue2", Kind::U8},
    {"contractValue3", Kind::U8},
    {"contractValue4", Kind::U8},
    {"contractValue5", Kind::U8},
    {"dailyCumulativeSpending", Kind::U32},
    {"weeklyCumulativeSpending", Kind::U32},
    {"monthlyCumulativeSpending", Kind::U32},
    {"riderTypeExpirationTimestamp", Kind::U32},
}};

const Record ContractRecord{{
    {"contractId", Kind::U32},
    {"instanceId", Kind::InstanceId, 5},
    {"contractCategory", Kind::U8},
    {"contractState", Kind::U8},
    {"contractStateChangeDateTime", Kind::U32},
    {"startDateTime", Kind::U32},
    {"expirationDateTime", Kind::U32},
}};

const Record UsageRecord{{
    {"transactionDate", Kind::U32},
    {"secondsValid", Kind::U16},
    {"transfersLeft", Kind::U8},
    {"contractCategory", Kind::U8},
    {"contractId", Kind::U32},
    {"usageLogContractPointer", Kind::U8},
    {"activeTransitTypeId", Kind::U8},
    {"fareItemCategory", Kind::U8},
    {"fareItemType", Kind::U8},
    {"activityType", Kind::U8},
    {"boardingActivity", Kind::U8},
    {"passengerRiderTypeExternalId1", Kind::U8},
    {"noOfPassengers1", Kind::U8},
    {"passengerRiderTypeExternalId2", Kind::U8},
    {"noOfPassengers2", Kind::U8},
    {"passengerRiderTypeExternalId3", Kind::U8},
    {"noOfPassengers3", Kind::U8},
    {"routeMachineId", Kind::U16},
    {"boardingStopMachineId", Kind::U32},
    {"journeyId", Kind::U32},
    {"journeySequenceCounter", Kind::U8},
    {"terminalId", Kind::U16},
    {"terminalType", Kind::U8},
    {"transactionId", Kind::U32},
    {"amountDebited", Kind::U32},
    {"merchantShortNumber", Kind::U16},
    {"ptoReference", Kind::U8},
    {"alightingStopMachineId", Kind::U32},
    {"boardingZoneStageMachineId", Kind::U16},
    {"alightingZoneStageMachineId", Kind::U16},
    {"tripDistanceTraveled", Kind::U16},
    {"tripStagesOrZonesTraveled", Kind::U8},
    {"journeyDistanceTraveled", Kind::U16},
    {"journeyStagesOrZonesTraveled", Kind::U8},
}};

const Record TopupRecord{{
    {"transactionDate", Kind::U32},
    {"contractCategory", Kind::U8},
    {"contractId", Kind::U32},
    {"topupLogContractPointer", Kind::U8},
    {"fareItemCategory", Kind::U8},
    {"fareItemType", Kind::U8},
    {"activityType", Kind::U8},
    {"terminalId", Kind::U16},
    {"terminalType", Kind::U8},
    {"transactionId", Kind::U32},
    {"amountCredited", Kind::U32},
    {"merchantShorthNumber", Kind::U16},  // sic: the key clients know
    {"ptoReference", Kind::U8},
}};

// Whether the data holds anything at or below the key.
bool present(const VariantMap& data, const std::string& key)
{
    return !data.get(key).isNull();
}

} // namespace

struct CardReader::Section {
    unsigned fileNo;
    unsigned size;
    const char* name;
    const Record& record;
    const char* writer;
};

struct CardReader::Log {
    unsigned fileNo;
    const char* list;
    const Record& record;
    bool signed_;  // top-up records end their data with a SAM MAC
    const char* writer;
    const char* entries;  // what the records are, in a write's outcome
};

namespace {

const CardReader::Section Info{1, 64, "info", InfoRecord, "writeCardInfo"};
const CardReader::Section State{2, 32, "state", StateRecord, "writeCardState"};
const CardReader::Section Counters{3, 64, "counters", CountersRecord, "writeCardCounters"};
const CardReader::Log UsageLog{7, "usageLog", UsageRecord, false, "writeUsageLog", "usage-log entries"};
const CardReader::Log TopupLog{8, "topupLog", TopupRecord, true, "writeTopupLog", "top-up-log entries"};

} // namespace

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireEV2CardReader(Name, std::move(tag), std::move(sam), keyTable())
{
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

const RFID::CardFields& CardReader::cardFields()
{
    static const RFID::CardFields fields = [] {
        RFID::CardFields f;
        for (const Section* section : {&Info, &State, &Counters})
            f.add(section->name, section->record);
        for (unsigned i = 0; i < Contracts; ++i)
            f.add(String::format("contract%u", i), ContractRecord);
        return f.list(UsageLog.list, UsageLog.record).list(TopupLog.list, TopupLog.record);
    }();
    return fields;
}

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(::Log::Info, "Creating Card.");
    const double started = Clock::millis();
    if (!m_sam) {
        // A blank card personalised with the factory key.
        if (!(selectApplication(0) && authenticateEV2First(0, 0) && format() && createApplication(Application) &&
              selectApplication(Application) && authenticateEV2First(0, 0) && createBackupDataFile(Info.fileNo, Info.size) &&
              createBackupDataFile(State.fileNo, State.size) && createBackupDataFile(Counters.fileNo, Counters.size) &&
              createBackupDataFile(ContractFile, ContractFileSize) &&
              createCyclicRecordFile(UsageLog.fileNo, RecordSize, MaxRecords) &&
              createCyclicRecordFile(TopupLog.fileNo, RecordSize, MaxRecords)))
            return nullptr;
    }
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs)
{
    auto card = RFID::Card::make(m_tag, Name);
    VariantMap& data = card->data();
    log(::Log::Info, "Reading Card.");
    const double started = Clock::millis();
    if (!(selectApplication(Application) && authenticateEV2First(RwKey)))
        return nullptr;
    if (!(readCardInfo(data) && readCardState(data) && readCardCounters(data) && readContracts(data)))
        return nullptr;
    if (usageLogs && !readUsageLogs(data, usageLogs))
        return nullptr;
    // A top-up record that cannot be read or proved ends the list without
    // failing the read: the entries before it stay, no "_size" is set.
    if (topupLogs)
        readTopupLogs(data, topupLogs);
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card = card;
    return m_card->clone();
}

bool CardReader::readSection(const Section& section, VariantMap& data)
{
    Bytes bytes;
    if (!readDataFile(section.fileNo, section.size, bytes, 0))
        return false;
    decode(bytes, section.record, std::string(section.name) + "/", data);
    return true;
}

bool CardReader::readCardInfo(VariantMap& data) { return readSection(Info, data); }
bool CardReader::readCardState(VariantMap& data) { return readSection(State, data); }
bool CardReader::readCardCounters(VariantMap& data) { return readSection(Counters, data); }

bool CardReader::readContracts(VariantMap& data)
{
    Bytes bytes;
    if (!readDataFile(ContractFile, ContractFileSize, bytes, 0))
        return false;
    for (unsigned i = 0; i < Contracts; ++i) {
        const Bytes record(bytes.begin() + i * ContractSize, bytes.begin() + (i + 1) * ContractSize);
        decode(record, ContractRecord, String::format("contract%u/", i), data);
    }
    return true;
}

bool CardReader::readUsageLogs(VariantMap& data, unsigned count) { return readLogs(UsageLog, data, count); }
bool CardReader::readTopupLogs(VariantMap& data, unsigned count) { return readLogs(TopupLog, data, count); }
bool CardReader::readUsageLog(VariantMap& data, unsigned n) { return readLog(UsageLog, data, n); }
bool CardReader::readTopupLog(VariantMap& data, unsigned n) { return readLog(TopupLog, data, n); }

bool CardReader::readLogs(const Log& file, VariantMap& data, unsigned count)
{
    unsigned n = 0;
    for (; n < count; ++n) {
        if (!readLog(file, data, n))
            return false;
        if (!present(data, String::format("%s/%u", file.list, n)))
            break;  // no such record
    }
    data[std::string(file.list) + "/_size"] = n;
    // A list asked for and without entries is an empty list, not nothing.
    if (n == 0)
        data[file.list] = Variant::emptyContainer(true);
    return true;
}

bool CardReader::readLog(const Log& file, VariantMap& data, unsigned n)
{
    Bytes record;
    if (!(authenticateEV2First(RwKey) && readRecord(file.fileNo, n, RecordSize, record)))
        return false;
    if (record.empty())
        return true;
    VariantMap fields;
    decode(record, file.record, "", fields);
    if (file.signed_) {
        const Bytes input(record.begin(), record.begin() + TopupDataSize);
        const Bytes mac(record.begin() + TopupDataSize, record.begin() + TopupDataSize + MacSize);
        if (!verifySignature(mac, input))
            return false;
    }
    data.set(String::format("%s/%u", file.list, n), Variant(fields));
    return true;
}

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& data)
{
    if (!m_card && !read(0, 0))
        return nullptr;
    log(::Log::Info, "Writing Card.");
    const double started = Clock::millis();
    if (!(selectApplication(Application) && authenticateEV2First(RwKey)))
        return nullptr;
    // Counters go before the state.
    RFID::WritePlan plan;
    if (!(writeCardInfo(data, plan) && writeCardCounters(data, plan) && writeCardState(data, plan) &&
          writeContracts(data, plan) && writeUsageLogs(data, plan) && writeTopupLogs(data, plan) && sendPlan(plan, data)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card->setData(data);
    return m_card->clone();
}

bool CardReader::writeSection(const Section& section, const VariantMap& data, RFID::WritePlan& plan)
{
    if (!dataChanged(section.fileNo, static_cast<int>(section.size), section.name, data))
        return true;
    try {
        const Bytes bytes = encode(section.size, section.record, std::string(section.name) + "/", strict(data));
        plan.change(std::string("the ") + section.name + " section",
                    [this, &section, bytes] { return writeDataFile(section.fileNo, section.size, bytes, 0); });
        return true;
    } catch (const std::exception& e) {
        setError(section.writer, e.what());
        return false;
    }
}

bool CardReader::writeCardInfo(const VariantMap& data, RFID::WritePlan& plan) { return writeSection(Info, data, plan); }
bool CardReader::writeCardState(const VariantMap& data, RFID::WritePlan& plan) { return writeSection(State, data, plan); }
bool CardReader::writeCardCounters(const VariantMap& data, RFID::WritePlan& plan)
{
    return writeSection(Counters, data, plan);
}

bool CardReader::writeContracts(const VariantMap& data, RFID::WritePlan& plan)
{
    try {
        for (unsigned i = 0; i < Contracts; ++i) {
            if (!present(data, String::format("contract%u", i)))
                continue;
            const Bytes bytes = encode(ContractSize, ContractRecord, String::format("contract%u/", i), strict(data));
            plan.change(String::format("contract %u", i), [this, i, bytes] {
                return writeDataFile(ContractFile, ContractSize, bytes, i * ContractSize);
            });
        }
        return true;
    } catch (const std::exception& e) {
        setError("writeContracts", e.what());
        return false;
    }
}

bool CardReader::writeUsageLogs(const VariantMap& data, RFID::WritePlan& plan) { return writeLogs(UsageLog, data, plan); }
bool CardReader::writeTopupLogs(const VariantMap& data, RFID::WritePlan& plan) { return writeLogs(TopupLog, data, plan); }

bool CardReader::writeLogs(const Log& file, const VariantMap& data, RFID::WritePlan& plan)
{
    std::vector<Bytes> records;
    try {
        for (const unsigned n : logEntries(data, file.list, file.record))
            if (!encodeLog(file, data, n, records))
                return false;
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return false;
    }
    if (records.empty()) {
        log(::Log::Info, "Skipping file          : id=%02x", file.fileNo);
        return true;
    }
    // A retry of an unfinished write appends only what the card lacks. A read
    // past the oldest record ends the authentication the changes rely on.
    size_t onCard = 0;
    const ReadNewest readNewest = [this, &file](unsigned n, Bytes& record) {
        return authenticateEV2First(RwKey) && readRecord(file.fileNo, n, RecordSize, record);
    };
    if (!(recordsOnCard(data, file.fileNo, file.entries, records, readNewest, onCard) && authenticateEV2First(RwKey)))
        return false;
    // A commit between records or a missing record may have ended the session.
    for (size_t i = onCard; i < records.size(); ++i)
        plan.record(file.fileNo, file.entries, [this, &file, record = records[i]] {
            return authenticateEV2First(RwKey) && writeRecord(file.fileNo, RecordSize, record);
        });
    return true;
}

bool CardReader::encodeLog(const Log& file, const VariantMap& data, unsigned n, std::vector<Bytes>& records)
{
    try {
        const std::string key = String::format("%s/%u", file.list, n);
        Bytes record = encode(RecordSize, file.record, key + "/", lenient(data));
        if (file.signed_) {
            // The SAM signs while the plan is made: nothing goes to the card yet.
            Bytes mac;
            if (!generateSignature(mac, Bytes(record.begin(), record.begin() + TopupDataSize)))
                return false;
            std::copy(mac.begin(), mac.begin() + MacSize, record.begin() + TopupDataSize);
        }
        records.push_back(std::move(record));
        return true;
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return false;
    }
}

std::shared_ptr<NFC::MifareSAM> CardReader::macSam(const char* operation)
{
    auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam);
    if (!mifare) {
        log(::Log::Warning, "No active MIFARE SAM");
        setError(operation, "No active MIFARE SAM");
    }
    return mifare;
}

bool CardReader::generateSignature(Bytes& mac, const Bytes& data)
{
    log(::Log::Info, "Generating MAC signature for %s (size=%d, key=%Xh)", String::toHex(m_tag->uid()).c_str(),
        static_cast<int>(data.size()), MacKeyEntry);
    if (!m_sam) {
        log(::Log::Warning, "No active SAM");
        if (mac.size() < MacSize)
            mac.resize(MacSize, 0);
        return true;
    }
    const auto sam = macSam("generateSignature");
    if (!sam)
        return false;
    auto status = sam->activateOfflineKey(MacKeyEntry, 0, {});
    if (status == 0)
        status = sam->generateMAC(data, mac, MacSize);
    if (status == 0 && mac.size() < MacSize)
        status = NFC::MifareSAM::WrongResponseSize;
    if (status) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(status));
        return false;
    }
    return true;
}

bool CardReader::verifySignature(const Bytes& mac, const Bytes& data)
{
    log(::Log::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(data.size()), MacKeyEntry);
    if (!m_sam) {
        log(::Log::Warning, "No active SAM");
        return true;
    }
    const auto sam = macSam("verifySignature");
    if (!sam)
        return false;
    Bytes input = data;
    input.insert(input.end(), mac.begin(), mac.end());
    auto status = sam->activateOfflineKey(MacKeyEntry, 0, {});
    if (status == 0)
        status = sam->verifyMAC(input, MacSize);
    if (status) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(status));
        return false;
    }
    return true;
}

} // namespace KavrelDES
