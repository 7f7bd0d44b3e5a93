/*
 * Maps one DESFire application onto a card's state, info, product, balance, counter and log data,
 * and moves that data both ways. Reading selects the application, authenticates and decodes the
 * state file first, because its flags decide which product files and whether the balance are read;
 * the result is kept in m_card and handed out as a clone. Writing starts from a known m_card,
 * turns each section into steps of a plan, and sends the plan only after every section has been
 * built. Creating formats a blank card or, when a SAM is present, clears the files of an existing
 * application; both ways end in a commit and a fresh read.
 */
#include "Cards/UlvoDESv3/CardReader.h"

#include "Clock.h"
#include "String.h"

#include <exception>
#include <vector>

namespace UlvoDESv3 {

namespace {

using namespace RFID::records;

const char* const Name = "UlvoDESv3";

// Files 5 to 7 have no constant of their own: creating and resetting loop from a literal 5 up to
// BalanceFile, so those three and the balance are handled alike. The products take files 2, 3 and
// 4.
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
// Stored when the counter file is created. Resetting a production card does not put it back.
constexpr uint32_t InitialCounter = 65535;

// Key pairs (card key, SAM key entry).
constexpr uint8_t MasterKey = 0, MasterEntry = 0x11;
// Despite its name this key also covers writes: state, products, counter, logs and a falling
// balance.
constexpr uint8_t ReadKey = 1, ReadEntry = 0x12;
// Needed to build or reset the application, to write the information file and to raise the
// balance.
constexpr uint8_t IssueKey = 2, IssueEntry = 0x13;

// Bit 4 has no name here. The reader looks up "state/flags/hasEPurse" and
// "state/flags/hasProduct0" to "hasProduct2" by these names, so renaming a flag means changing
// read as well.
const Record StateRecord{
    {
        {"status", Kind::U8},       {"statusTimestamp", Kind::Timestamp}, {"statusDeviceType", Kind::U8},
        {"statusDeviceId", Kind::U16}, {"flags", Kind::Flags},            {"passengerType", Kind::U8},
        {"", Kind::Reserved, 6},
    },
    {{0, "hasEPurse"}, {1, "hasProduct0"}, {2, "hasProduct1"}, {3, "hasProduct2"}, {5, "personalized"}, {6, "employee"}},
};

const Record InfoRecord{{
    {"version", Kind::U8},      {"issuerId", Kind::U16},         {"issueTimestamp", Kind::Timestamp},
    {"carrierId", Kind::U16},   {"passengerTypeExpiryDate", Kind::Date}, {"passengerId", Kind::U32},
    {"", Kind::Reserved, 1},
}};

// One layout serves all three product files. The fields without timestamps take 1+2+1+2+2 = 8 of
// the 16 bytes, which leaves 4 for each of the two timestamps.
const Record ProductRecord{{
    {"productType", Kind::U8},          {"productId", Kind::U16},           {"status", Kind::U8},
    {"issueTimestamp", Kind::Timestamp}, {"activationTimestamp", Kind::Timestamp}, {"initialValue", Kind::U16},
    {"remainingValue", Kind::U16},
}};

// Must fill RecordSize: the fields without timestamps take 24 bytes, and two timestamps of 4 bytes
// bring it to 32.
const Record UsageRecord{{
    {"transType", Kind::U8},        {"transTimestamp", Kind::Timestamp}, {"transCounter", Kind::U16},
    {"transAmount", Kind::U32},     {"deviceId", Kind::U16},             {"deviceType", Kind::U8},
    {"productId", Kind::U16},       {"initialTimestamp", Kind::Timestamp}, {"routeExecutionId", Kind::U16},
    {"routeId", Kind::U16},         {"vehicleId", Kind::U16},            {"boardingStopId", Kind::U16},
    {"alightingStopId", Kind::U16}, {"", Kind::Reserved, 2},
}};

// The 16 reserved bytes pad the shorter entry to the same 32 bytes as a usage entry: 28 bytes plus
// one 4-byte timestamp.
const Record TopupRecord{{
    {"transType", Kind::U8},    {"transTimestamp", Kind::Timestamp}, {"transCounter", Kind::U16},
    {"transAmount", Kind::U32}, {"deviceId", Kind::U16},             {"deviceType", Kind::U8},
    {"productId", Kind::U16},   {"", Kind::Reserved, 16},
}};

// Both log descriptions must stay below the records they use, since objects at namespace scope are
// initialised from top to bottom within a file.
const RFID::DESFireCardReader::LogFile UsageLog{UsageFile,     "usageLog",      UsageRecord,
                                                RecordSize,    "writeUsageLog", "usage-log entries"};
const RFID::DESFireCardReader::LogFile TopupLog{TopupFile,     "topupLog",      TopupRecord,
                                                RecordSize,    "writeTopupLog", "top-up-log entries"};

// A value file holds a signed 32-bit value whose lower limit is 0.
constexpr uint32_t MaxValue = 0x7FFFFFFF;

// Gives "product0" to "product2", used both as the section name when writing and, with a slash
// added, as the path prefix when reading.
std::string productSection(unsigned product)
{
    return String::format("product%u", product);
}

// Product 0 maps to file 2 and product 1 to file 3; any higher number ends up at file 4, so
// callers must keep to 0 to 2.
unsigned productFile(unsigned product)
{
    return product < 1 ? FirstProductFile : product == 1 ? FirstProductFile + 1 : FirstProductFile + 2;
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t applicationId)
    : DESFireCardReader(Name, std::move(tag), std::move(sam)), m_applicationId(applicationId)
{
}

bool CardReader::readKeyed()
{
    return authenticate(ReadKey, ReadEntry);
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

// Built once, on the first call, from the same records that drive decoding, so a field added to a
// record shows up here too. The balance and counter are value files without a record and are added
// by hand.
const RFID::CardFields& CardReader::cardFields()
{
    static const RFID::CardFields fields = [] {
        RFID::CardFields f;
        f.add("state", StateRecord).add("info", InfoRecord);
        f.add("balance", RFID::CardFields::whole(0, MaxValue)).add("transactionCounter", RFID::CardFields::whole(0, MaxValue));
        for (unsigned product = 0; product < 3; ++product)
            f.add(productSection(product), ProductRecord);
        return f.list(UsageLog.list, UsageLog.record).list(TopupLog.list, TopupLog.record);
    }();
    return fields;
}

// --- create -------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(::Log::Info, "Creating Card.");
    const double started = Clock::millis();
    // The presence of a SAM picks the path: with one the existing application is cleared, without
    // one the card is formatted and built anew.
    if (!(m_sam ? resetProductionCard() : createBlankCard()))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // Reads the card back without logs, which also fills m_card for a later write.
    return read(0, 0);
}

// The order matters: formatting and creating the application happen at card level (application 0)
// under the master key, and the files can be added only after selecting the new application and
// authenticating again with the issue key. The first state byte, the status, starts at 1.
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
    // Files 5 to 8 start at zero; the counter has its own starting value and is created
    // separately.
    for (unsigned file = 5; file <= BalanceFile; ++file)
        if (!createValueFile(file, 0))
            return false;
    // Backup files keep written data pending until a commit, so without this last step the state
    // written above would be lost.
    return createValueFile(CounterFile, InitialCounter) && createCyclicRecordFile(UsageFile, RecordSize, MaxRecords) &&
           createCyclicRecordFile(TopupFile, RecordSize, MaxRecords) && commitTransaction();
}

// Keeps the application and its files and overwrites only their contents. The counter file is left
// out, so its value carries on across a reset.
bool CardReader::resetProductionCard()
{
    if (!(selectApplication(m_applicationId) && authenticate(IssueKey, IssueEntry)))
        return false;
    log(::Log::Warning, "Production card detected. Resetting card.");
    Bytes state(FileSize, 0);
    state[0] = 1;
    if (!writeDataFile(StateFile, FileSize, state))
        return false;
    // Covers files 1 to 4: the information file and the three products. File 0 was written above
    // because its status byte is not zero.
    for (unsigned file = InfoFile; file < FirstProductFile + 3; ++file)
        if (!writeDataFile(file, FileSize, Bytes(FileSize, 0)))
            return false;
    for (unsigned file = 5; file <= BalanceFile; ++file)
        if (!writeValueFile(file, 0))
            return false;
    return clearRecords(UsageFile) && clearRecords(TopupFile) && commitTransaction();
}

// --- read ---------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned usageLogs, unsigned topupLogs)
{
    // A local card is filled first and m_card is replaced only at the end, so a read that fails
    // halfway leaves the previously known card in place.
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
    // Relies on the state section already being in data. A product whose flag is off is not read
    // and causes no failure.
    for (unsigned product = 0; product < 3; ++product)
        if (data[String::format("state/flags/hasProduct%u", product)].toBool() && !readProductFile(product, data))
            return nullptr;
    if (data["state/flags/hasEPurse"].toBool() && !readBalance(data))
        return nullptr;
    if (!readTransactionCounter(data))
        return nullptr;
    // A count of zero skips that log entirely.
    if ((usage && !readUsageLogs(usage, data)) || (topups && !readTopupLogs(topups, data)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // The caller gets a clone, so edits to it do not alter the copy that later writes are measured
    // against.
    m_card = card;
    return m_card->clone();
}

bool CardReader::readCardState(VariantMap& data)
{
    Bytes record;
    if (!readDataFile(StateFile, FileSize, record, 0))
        return false;
    decode(record, StateRecord, "state/", data);
    return true;
}

bool CardReader::readCardInfo(VariantMap& data)
{
    Bytes record;
    if (!readDataFile(InfoFile, FileSize, record, 0))
        return false;
    decode(record, InfoRecord, "info/", data);
    return true;
}

// The file number comes from productFile and the path prefix from productSection, so product 1 is
// read from file 3 into "product1/...".
bool CardReader::readProductFile(unsigned product, VariantMap& data)
{
    Bytes record;
    if (!readDataFile(productFile(product), FileSize, record, 0))
        return false;
    decode(record, ProductRecord, productSection(product) + "/", data);
    return true;
}

// Leaves data untouched when the read fails; read calls it only for cards with the e-purse flag.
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

// Fetches a single entry, while readUsageLogs fetches a number of them; both use the UsageLog
// description for file, record and list name.
bool CardReader::readUsageLog(unsigned entry, VariantMap& data)
{
    return readLog(UsageLog, entry, data);
}

bool CardReader::readUsageLogs(unsigned count, VariantMap& data)
{
    return readLogs(UsageLog, count, data);
}

bool CardReader::readTopupLog(unsigned entry, VariantMap& data)
{
    return readLog(TopupLog, entry, data);
}

bool CardReader::readTopupLogs(unsigned count, VariantMap& data)
{
    return readLogs(TopupLog, count, data);
}

// --- write --------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& data)
{
    // The planning steps dereference m_card, so a card must be known before any of them runs.
    if (!m_card && !read(0, 0))
        return nullptr;
    log(::Log::Info, "Writing Card.");
    const double started = Clock::millis();
    RFID::WritePlan plan;
    // From here to sendPlan the sections are only encoded and queued. A bad value in a late
    // section therefore stops the write before an earlier one has been sent.
    if (!(selectApplication(m_applicationId) && writeCardState(data, plan) && writeCardInfo(data, plan)))
        return nullptr;
    for (unsigned product = 0; product < 3; ++product)
        if (!writeProductFile(product, data, plan))
            return nullptr;
    if (!(writeBalanceValue(data, plan) && writeTransactionCounter(data, plan) && writeUsageLogs(data, plan) &&
          writeTopupLogs(data, plan) && sendPlan(plan, data)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // Updated only after the plan went through, so m_card keeps the old values when sending fails.
    m_card->setData(data);
    return m_card->clone();
}

// Queues one 16-byte file, or nothing when the section has not changed. The queued step
// authenticates by itself because neighbouring steps may need another key, and it captures the
// record by value because it runs after this method has returned.
bool CardReader::writeSection(const char* writer, unsigned fileNo, const std::string& section, const VariantMap& data,
                              uint8_t cardKey, uint8_t samEntry, RFID::WritePlan& plan)
{
    if (!dataChanged(fileNo, FileSize, section, data))
        return true;
    // Any name other than "state" or "info" is taken as a product, which covers "product0" to
    // "product2".
    const Record& fields = section == "state" ? StateRecord : section == "info" ? InfoRecord : ProductRecord;
    Bytes record;
    if (!encodeSection(writer, fields, FileSize, section, data, record))
        return false;
    // The information file is a standard data file: it changes at once.
    plan.change(
        "the " + section + " section",
        [this, fileNo, record, cardKey, samEntry] {
            return authenticate(cardKey, samEntry) && writeDataFile(fileNo, FileSize, record, 0);
        },
        fileNo == InfoFile);
    return true;
}

bool CardReader::writeCardState(const VariantMap& data, RFID::WritePlan& plan)
{
    return writeSection("writeCardState", StateFile, "state", data, ReadKey, ReadEntry, plan);
}

// Unlike the state and product sections this one needs the issue key.
bool CardReader::writeCardInfo(const VariantMap& data, RFID::WritePlan& plan)
{
    return writeSection("writeCardInfo", InfoFile, "info", data, IssueKey, IssueEntry, plan);
}

bool CardReader::writeProductFile(unsigned product, const VariantMap& data, RFID::WritePlan& plan)
{
    return writeSection("writeProductFile", productFile(product), productSection(product), data, ReadKey, ReadEntry,
                        plan);
}

// A missing balance means no change and counts as success. A value outside 0 to MaxValue is
// reported through setError while planning, before anything is sent.
bool CardReader::writeBalanceValue(const VariantMap& data, RFID::WritePlan& plan)
{
    try {
        const auto given = scalar(data, "balance");
        if (!given) {
            log(::Log::Info, "Skipping file          : id=%02x", BalanceFile);
            return true;
        }
        const uint32_t balance = number<uint32_t>(*given, "balance", 0, MaxValue);
        const VariantMap& known = m_card->data();
        // A card read without the e-purse flag has no known balance. It counts as 0, so any
        // positive amount is treated as a rise.
        const uint32_t old = known.exists("balance") ? number<uint32_t>(known["balance"], "balance") : 0;
        // The direction picks the key: from 500 to 300 uses the read key, from 500 to 800 the
        // issue key. An equal balance does not authenticate here and runs under whatever session
        // is active. The value passed on is the new balance, not the difference.
        plan.change("balance", [this, balance, old] {
            if (balance < old && !authenticate(ReadKey, ReadEntry))
                return false;
            if (balance > old && !authenticate(IssueKey, IssueEntry))
                return false;
            return writeValueFile(BalanceFile, balance);
        });
        return true;
    } catch (const std::exception& e) {
        setError("writeBalanceValue", e.what());
        return false;
    }
}

// Queued whenever a counter is given, without comparing it to the known one. The read key is
// enough in either direction.
bool CardReader::writeTransactionCounter(const VariantMap& data, RFID::WritePlan& plan)
{
    try {
        const auto given = scalar(data, "transactionCounter");
        if (!given) {
            log(::Log::Info, "Skipping file          : id=%02x", CounterFile);
            return true;
        }
        const uint32_t counter = number<uint32_t>(*given, "transactionCounter", 0, MaxValue);
        plan.change("transaction counter", [this, counter] {
            return authenticate(ReadKey, ReadEntry) && writeValueFile(CounterFile, counter);
        });
        return true;
    } catch (const std::exception& e) {
        setError("writeTransactionCounter", e.what());
        return false;
    }
}

// The callback hands the shared log planner this layout's authentication, so the planner needs no
// key numbers.
bool CardReader::writeUsageLogs(const VariantMap& data, RFID::WritePlan& plan)
{
    return planLogs(UsageLog, data, plan, [this] { return readKeyed(); });
}

bool CardReader::writeTopupLogs(const VariantMap& data, RFID::WritePlan& plan)
{
    return planLogs(TopupLog, data, plan, [this] { return readKeyed(); });
}

} // namespace UlvoDESv3
