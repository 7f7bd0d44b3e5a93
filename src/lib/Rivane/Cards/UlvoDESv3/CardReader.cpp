#include "Cards/UlvoDESv3/CardReader.h"

#include "Cards/KavrelDES/CardUtils.h"
#include "Clock.h"
#include "String.h"

#include <exception>
#include <vector>

namespace UlvoDESv3 {

namespace records {

using Bytes = std::vector<uint8_t>;

const char* const Name = "UlvoDESv3";
const char* const TimestampFormat = "%Y-%m-%dT%H:%M:%SZ";
const char* const DateFormat = "%Y-%m-%d";

constexpr unsigned StateFile = 0;
constexpr unsigned InfoFile = 1;
constexpr unsigned FirstProductFile = 2;
constexpr unsigned BalanceFile = 8;
constexpr unsigned CounterFile = 9;
constexpr unsigned UsageFile = 10;
constexpr unsigned TopupFile = 11;
constexpr unsigned FileSize = 16;
constexpr unsigned RecordSize = 32;
constexpr unsigned MaxRecords = 10;
constexpr uint32_t InitialCounter = 65535;

// Key pairs (card key, SAM key entry).
constexpr uint8_t MasterKey = 0, MasterEntry = 0x11;
constexpr uint8_t ReadKey = 1, ReadEntry = 0x12;
constexpr uint8_t IssueKey = 2, IssueEntry = 0x13;

enum class Kind { U8, U16, U32, Timestamp, Date, Flags, Reserved };

struct Field {
    const char* key;
    Kind kind;
    unsigned width = 0;  // reserved bytes only
};

// Bits of the state file's flag byte.
const std::vector<std::pair<int, const char*>> StateFlags{
    {0, "hasEPurse"}, {1, "hasProduct0"}, {2, "hasProduct1"}, {3, "hasProduct2"}, {5, "personalized"}, {6, "employee"},
};

const std::vector<Field> StateFields{
    {"status", Kind::U8},       {"statusTimestamp", Kind::Timestamp}, {"statusDeviceType", Kind::U8},
    {"statusDeviceId", Kind::U16}, {"flags", Kind::Flags},            {"passengerType", Kind::U8},
    {"", Kind::Reserved, 6},
};

const std::vector<Field> InfoFields{
    {"version", Kind::U8},      {"issuerId", Kind::U16},         {"issueTimestamp", Kind::Timestamp},
    {"carrierId", Kind::U16},   {"passengerTypeExpiryDate", Kind::Date}, {"passengerId", Kind::U32},
    {"", Kind::Reserved, 1},
};

const std::vector<Field> ProductFields{
    {"productType", Kind::U8},          {"productId", Kind::U16},           {"status", Kind::U8},
    {"issueTimestamp", Kind::Timestamp}, {"activationTimestamp", Kind::Timestamp}, {"initialValue", Kind::U16},
    {"remainingValue", Kind::U16},
};

const std::vector<Field> UsageFields{
    {"transType", Kind::U8},        {"transTimestamp", Kind::Timestamp}, {"transCounter", Kind::U16},
    {"transAmount", Kind::U32},     {"deviceId", Kind::U16},             {"deviceType", Kind::U8},
    {"productId", Kind::U16},       {"initialTimestamp", Kind::Timestamp}, {"routeExecutionId", Kind::U16},
    {"routeId", Kind::U16},         {"vehicleId", Kind::U16},            {"boardingStopId", Kind::U16},
    {"alightingStopId", Kind::U16}, {"", Kind::Reserved, 2},
};

const std::vector<Field> TopupFields{
    {"transType", Kind::U8},    {"transTimestamp", Kind::Timestamp}, {"transCounter", Kind::U16},
    {"transAmount", Kind::U32}, {"deviceId", Kind::U16},             {"deviceType", Kind::U8},
    {"productId", Kind::U16},   {"", Kind::Reserved, 16},
};

// Fields of a record into data, each under prefix + its key.
void decode(const Bytes& record, const std::vector<Field>& fields, const std::string& prefix, VariantMap& data)
{
    Bytes bytes = record;
    CardUtils::Position it = bytes.begin();
    for (const Field& field : fields) {
        const std::string key = prefix + field.key;
        switch (field.kind) {
        case Kind::U8:
            data[key] = static_cast<unsigned>(*it++);
            break;
        case Kind::U16:
            data[key] = static_cast<unsigned>(CardUtils::popShort(it));
            break;
        case Kind::U32:
            data[key] = static_cast<unsigned>(CardUtils::popLong(it));
            break;
        case Kind::Timestamp:
            data[key] = CardUtils::popDateTimeC(it).toString(TimestampFormat);
            break;
        case Kind::Date:
            data[key] = CardUtils::popDateC(it).toString(DateFormat);
            break;
        case Kind::Flags: {
            const uint8_t bits = *it++;
            for (const auto& [bit, name] : StateFlags)
                data[key + "/" + name] = ((bits >> bit) & 1) != 0;
            break;
        }
        case Kind::Reserved:
            it += field.width;
            break;
        }
    }
}

// A record from data; `value` gives the value under a key (and decides what
// a missing one does).
template <typename Lookup>
Bytes encode(size_t size, const std::vector<Field>& fields, const std::string& prefix, Lookup value)
{
    Bytes record(size, 0);
    CardUtils::Position it = record.begin();
    for (const Field& field : fields) {
        const std::string key = prefix + field.key;
        switch (field.kind) {
        case Kind::U8:
            CardUtils::pushByte(it, static_cast<uint8_t>(value(key).toUInt()));
            break;
        case Kind::U16:
            CardUtils::pushShort(it, static_cast<uint16_t>(value(key).toUInt()));
            break;
        case Kind::U32:
            CardUtils::pushLong(it, value(key).toUInt());
            break;
        case Kind::Timestamp:
            CardUtils::pushDateTimeC(it, DateTime::fromString(value(key).toString(), TimestampFormat));
            break;
        case Kind::Date:
            CardUtils::pushDateC(it, Date::fromString(value(key).toString(), DateFormat));
            break;
        case Kind::Flags: {
            uint8_t bits = 0;
            for (const auto& [bit, name] : StateFlags)
                if (value(key + "/" + name).toBool())
                    bits = static_cast<uint8_t>(bits | (1 << bit));
            CardUtils::pushByte(it, bits);
            break;
        }
        case Kind::Reserved:
            it += field.width;
            break;
        }
    }
    return record;
}

std::string productSection(unsigned product)
{
    return String::format("product%u", product);
}

unsigned productFile(unsigned product)
{
    return product < 1 ? FirstProductFile : product == 1 ? FirstProductFile + 1 : FirstProductFile + 2;
}

} // namespace records

using namespace records;

struct CardReader::LogFile {
    unsigned fileNo;
    const char* list;  // key prefix of the entries, "usageLog"
    const std::vector<Field>& fields;
    const char* writer;
};

namespace {

const CardReader::LogFile* usageLog()
{
    static const CardReader::LogFile file{UsageFile, "usageLog", UsageFields, "writeUsageLog"};
    return &file;
}

const CardReader::LogFile* topupLog()
{
    static const CardReader::LogFile file{TopupFile, "topupLog", TopupFields, "writeTopupLog"};
    return &file;
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t applicationId)
    : DESFireCardReader(Name, std::move(tag), std::move(sam)), m_applicationId(applicationId)
{
}

// --- create -------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(::Log::Info, "Creating Card.");
    const double started = Clock::millis();
    if (!(m_sam ? resetProductionCard() : createBlankCard()))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    return read(0, 0);
}

bool CardReader::createBlankCard()
{
    Bytes state(FileSize, 0);
    state[0] = 1;
    if (!(selectApplication(0) && authenticate(MasterKey, MasterEntry) && format() &&
          createApplication(m_applicationId) && selectApplication(m_applicationId) &&
          authenticate(IssueKey, IssueEntry) && createBackupDataFile(StateFile, FileSize) &&
          writeDataFile(StateFile, FileSize, state) && createDataFile(InfoFile, FileSize)))
        return false;
    for (unsigned file = FirstProductFile; file < FirstProductFile + 3; ++file)
        if (!createBackupDataFile(file, FileSize))
            return false;
    for (unsigned file = 5; file <= BalanceFile; ++file)
        if (!createValueFile(file, 0))
            return false;
    return createValueFile(CounterFile, InitialCounter) && createCyclicRecordFile(UsageFile, RecordSize, MaxRecords) &&
           createCyclicRecordFile(TopupFile, RecordSize, MaxRecords) && commitTransaction();
}

bool CardReader::resetProductionCard()
{
    if (!(selectApplication(m_applicationId) && authenticate(IssueKey, IssueEntry)))
        return false;
    log(::Log::Warning, "Production card detected. Resetting card.");
    Bytes state(FileSize, 0);
    state[0] = 1;
    if (!writeDataFile(StateFile, FileSize, state))
        return false;
    for (unsigned file = InfoFile; file < FirstProductFile + 3; ++file)
        if (!writeDataFile(file, FileSize, Bytes(FileSize, 0)))
            return false;
    for (unsigned file = 5; file <= BalanceFile; ++file)
        if (!writeValueFile(file, 0))
            return false;
    return clearRecords(UsageFile) && clearRecords(TopupFile) && commitTransaction();
}

// --- read ---------------------------------------------------------------------

unsigned CardReader::logEntries(unsigned wanted, unsigned fileNo)
{
    if (wanted == 0)
        return 0;
    NFC::DESFire::FileSettings settings;
    if (!getFileSettings(fileNo, settings))
        return 0;
    return std::min(wanted, settings.currentRecords);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs)
{
    auto card = RFID::Card::make(m_tag, Name);
    log(::Log::Info, "Reading Card.");
    const double started = Clock::millis();
    if (!selectApplication(m_applicationId))
        return nullptr;
    const unsigned usage = logEntries(usageLogs, UsageFile);
    const unsigned topups = logEntries(topupLogs, TopupFile);
    VariantMap& data = card->data();
    if (!(authenticate(ReadKey, ReadEntry) && readCardState(data) && readCardInfo(data)))
        return nullptr;
    for (unsigned product = 0; product < 3; ++product)
        if (data[String::format("state/flags/hasProduct%u", product)].toBool() && !readProductFile(product, data))
            return nullptr;
    if (data["state/flags/hasEPurse"].toBool() && !readBalance(data))
        return nullptr;
    if (!readTransactionCounter(data))
        return nullptr;
    if ((usage && !readUsageLogs(usage, data)) || (topups && !readTopupLogs(topups, data)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card = card;
    return m_card->clone();
}

bool CardReader::readCardState(VariantMap& data)
{
    Bytes record;
    if (!readDataFile(StateFile, FileSize, record, 0))
        return false;
    decode(record, StateFields, "state/", data);
    return true;
}

bool CardReader::readCardInfo(VariantMap& data)
{
    Bytes record;
    if (!readDataFile(InfoFile, FileSize, record, 0))
        return false;
    decode(record, InfoFields, "info/", data);
    return true;
}

bool CardReader::readProductFile(unsigned product, VariantMap& data)
{
    Bytes record;
    if (!readDataFile(productFile(product), FileSize, record, 0))
        return false;
    decode(record, ProductFields, productSection(product) + "/", data);
    return true;
}

bool CardReader::readBalance(VariantMap& data)
{
    uint32_t value = 0;
    if (!readValueFile(BalanceFile, value))
        return false;
    data["balance"] = static_cast<unsigned>(value);
    return true;
}

bool CardReader::readTransactionCounter(VariantMap& data)
{
    uint32_t value = 0;
    if (!readValueFile(CounterFile, value))
        return false;
    data["transactionCounter"] = static_cast<unsigned>(value);
    return true;
}

bool CardReader::readLog(const LogFile& file, unsigned entry, VariantMap& data)
{
    Bytes record;
    if (!readRecord(file.fileNo, entry, RecordSize, record))
        return false;
    if (record.size() < RecordSize)
        return true;  // no such record: nothing to decode
    VariantMap fields;
    decode(record, file.fields, "", fields);
    data.set(String::format("%s/%u", file.list, entry), Variant(fields));
    return true;
}

bool CardReader::readLogs(const LogFile& file, unsigned count, VariantMap& data)
{
    for (unsigned entry = 0; entry < count; ++entry)
        if (!readLog(file, entry, data))
            return false;
    data[std::string(file.list) + "/_size"] = count;
    return true;
}

bool CardReader::readUsageLog(unsigned entry, VariantMap& data)
{
    return readLog(*usageLog(), entry, data);
}

bool CardReader::readUsageLogs(unsigned count, VariantMap& data)
{
    return readLogs(*usageLog(), count, data);
}

bool CardReader::readTopupLog(unsigned entry, VariantMap& data)
{
    return readLog(*topupLog(), entry, data);
}

bool CardReader::readTopupLogs(unsigned count, VariantMap& data)
{
    return readLogs(*topupLog(), count, data);
}

// --- write --------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    if (!m_card && !read(0, 0))
        return nullptr;
    log(::Log::Info, "Writing Card.");
    const double started = Clock::millis();
    if (!(selectApplication(m_applicationId) && writeCardState(data) && writeCardInfo(data)))
        return nullptr;
    for (unsigned product = 0; product < 3; ++product)
        if (!writeProductFile(product, data))
            return nullptr;
    if (!(writeBalanceValue(data) && writeTransactionCounter(data) && writeUsageLogs(data) && writeTopupLogs(data) &&
          commitTransaction()))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card->setData(data);
    return m_card->clone();
}

bool CardReader::writeSection(const char* writer, unsigned fileNo, const std::string& section, const VariantMap& data,
                              uint8_t cardKey, uint8_t samEntry)
{
    if (!dataChanged(fileNo, FileSize, section, data))
        return true;
    try {
        const std::vector<Field>& fields =
            section == "state" ? StateFields : section == "info" ? InfoFields : ProductFields;
        // Every field must be there: the read-only lookup throws "Key not found: <key>".
        const Bytes record =
            encode(FileSize, fields, section + "/", [&data](const std::string& key) { return data[key]; });
        return authenticate(cardKey, samEntry) && writeDataFile(fileNo, FileSize, record, 0);
    } catch (const std::exception& e) {
        setError(writer, e.what());
        return false;
    }
}

bool CardReader::writeCardState(const VariantMap& data)
{
    return writeSection("writeCardState", StateFile, "state", data, ReadKey, ReadEntry);
}

bool CardReader::writeCardInfo(const VariantMap& data)
{
    return writeSection("writeCardInfo", InfoFile, "info", data, IssueKey, IssueEntry);
}

bool CardReader::writeProductFile(unsigned product, const VariantMap& data)
{
    return writeSection("writeProductFile", productFile(product), productSection(product), data, ReadKey, ReadEntry);
}

bool CardReader::writeBalanceValue(const VariantMap& data)
{
    if (!data.exists("balance")) {
        log(::Log::Info, "Skipping file          : id=%02x", BalanceFile);
        return true;
    }
    try {
        const uint32_t balance = data["balance"].toUInt();
        const uint32_t old = m_card->data().exists("balance") ? m_card->data()["balance"].toUInt() : 0;
        if (balance < old && !authenticate(ReadKey, ReadEntry))
            return false;
        if (balance > old && !authenticate(IssueKey, IssueEntry))
            return false;
        return writeValueFile(BalanceFile, balance);
    } catch (const std::exception& e) {
        setError("writeBalanceValue", e.what());
        return false;
    }
}

bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    if (!data.exists("transactionCounter")) {
        log(::Log::Info, "Skipping file          : id=%02x", CounterFile);
        return true;
    }
    try {
        return authenticate(ReadKey, ReadEntry) && writeValueFile(CounterFile, data["transactionCounter"].toUInt());
    } catch (const std::exception& e) {
        setError("writeTransactionCounter", e.what());
        return false;
    }
}

bool CardReader::writeLog(const LogFile& file, unsigned entry, const VariantMap& data)
{
    try {
        const VariantMap fields = data.get(String::format("%s/%u", file.list, entry)).toMap();
        if (fields.empty()) {
            log(::Log::Info, "Skipping file          : id=%02x", file.fileNo);
            return true;
        }
        // A missing field is written as an empty value.
        const Bytes record = encode(RecordSize, file.fields, "", [&fields](const std::string& key) {
            return fields.exists(key) ? fields[key] : Variant();
        });
        return authenticate(ReadKey, ReadEntry) && writeRecord(file.fileNo, RecordSize, record);
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return false;
    }
}

bool CardReader::writeLogs(const LogFile& file, const VariantMap& data)
{
    const std::string sizeKey = std::string(file.list) + "/_size";
    const unsigned size = data.exists(sizeKey) ? data[sizeKey].toUInt() : 0;
    for (unsigned entry = 0; entry < size; ++entry) {
        if (!writeLog(file, entry, data))
            return false;
        // The last entry goes with the write's own commit.
        if (entry + 1 < size && !commitTransaction())
            return false;
    }
    return true;
}

bool CardReader::writeUsageLog(unsigned entry, const VariantMap& data)
{
    return writeLog(*usageLog(), entry, data);
}

bool CardReader::writeUsageLogs(const VariantMap& data)
{
    return writeLogs(*usageLog(), data);
}

bool CardReader::writeTopupLog(unsigned entry, const VariantMap& data)
{
    return writeLog(*topupLog(), entry, data);
}

bool CardReader::writeTopupLogs(const VariantMap& data)
{
    return writeLogs(*topupLog(), data);
}


} // namespace UlvoDESv3
