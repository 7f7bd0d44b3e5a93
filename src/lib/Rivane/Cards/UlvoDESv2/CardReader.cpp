/*
 * Reads, creates and writes cards of one DESFire layout, driven by tables that tie each file
 * number to its place in the card data. Reading decodes the state first, because its flags decide
 * which contracts and values are fetched, and keeps the result in m_card. Writing compares the new
 * data with m_card, collects the differences as steps in a plan, and sends them once every
 * section, value and log entry has been encoded. Steps run under whichever key was authenticated
 * last unless they authenticate themselves, so their order matters.
 */
#include "Cards/UlvoDESv2/CardReader.h"

#include "Clock.h"

#include <exception>
#include <vector>

namespace UlvoDESv2 {

namespace {

using namespace RFID::records;

// Names both the reader and the cards that read() makes.
const char* const Name = "UlvoDESv2";

// File numbers run through the layout: 0 to 4 are data files, 5 to 7 value files, 8 and 9 the
// logs.
constexpr unsigned UsageFile = 8;
constexpr unsigned TopupFile = 9;
// Both logs use the same record size. The usage fields take 32 bytes and the top-up fields 24, so
// the rest of each 48-byte record has no field here.
constexpr unsigned RecordSize = 48;
constexpr unsigned MaxRecords = 10;
// The sizes must match the records below. The state adds up to 1 + 4 + 1 + 2 + 1 + 1 = 10 bytes,
// and a contract to 2 + 1 + 4 + 4 + 2 = 13.
constexpr unsigned StateSize = 10;
constexpr unsigned InfoSize = 16;
constexpr unsigned ContractSize = 13;
// Equals the largest number that the 16-bit transactionCounter field of a log record can hold.
constexpr uint32_t InitialCounter = 65535;

// Key pairs (card key, SAM key entry).
constexpr uint8_t MasterKey = 0, MasterEntry = 0x11;
// Used for reading, for the reads made while a write is planned, and for debits of the transaction
// counter.
constexpr uint8_t ReadKey = 1, ReadEntry = 0x12;
// Used for creating and resetting the files, for the information section and for every credit of a
// value file.
constexpr uint8_t IssueKey = 2, IssueEntry = 0x13;

// The second list names the bits of cardType, which appear as "state/cardType/hasEPurse" and so
// on. Bit 4 has no name. read() relies on the first four flags to choose what to fetch.
const Record StateRecord{
    {
        {"status", Kind::U8},
        {"statusTimestamp", Kind::Timestamp},
        {"statusDeviceType", Kind::U8},
        {"statusDeviceId", Kind::U16},
        {"cardType", Kind::Flags},
        {"passengerType", Kind::U8},
    },
    {{0, "hasEPurse"}, {1, "hasPeriodPass0"}, {2, "hasPeriodPass1"}, {3, "hasStoredJourneys"}, {5, "personalized"}},
};

const Record InfoRecord{{
    {"version", Kind::U8},
    {"issuerId", Kind::U16},
    {"issueTimestamp", Kind::Timestamp},
    {"expiryDate", Kind::Date},
    {"passengerTypeExpiryDate", Kind::Date},
    {"passengerId", Kind::U32},
}};

// Same shape as the stored-journeys contract except for the last field, which counts days here and
// journeys there. Both must stay ContractSize bytes long.
const Record PeriodPassRecord{{
    {"productId", Kind::U16},
    {"status", Kind::U8},
    {"issueTimestamp", Kind::Timestamp},
    {"activationTimestamp", Kind::Timestamp},
    {"days", Kind::U16},
}};

const Record StoredJourneysRecord{{
    {"productId", Kind::U16},
    {"status", Kind::U8},
    {"issueTimestamp", Kind::Timestamp},
    {"activationTimestamp", Kind::Timestamp},
    {"journeys", Kind::U16},
}};

// The top-up record is the first 24 bytes of the usage record.
const std::vector<Field> TopupFields{
    {"deviceType", Kind::U8},         {"deviceId", Kind::U16},      {"productType", Kind::U8},
    {"productId", Kind::U16},         {"timestamp", Kind::Timestamp}, {"transactionCounter", Kind::U16},
    {"balanceBefore", Kind::U32},     {"balanceAfter", Kind::U32},  {"journeysBefore", Kind::U16},
    {"journeysAfter", Kind::U16},
};

const Record TopupRecord{TopupFields};

// Built from a copy of TopupFields plus four 16-bit fields, 24 + 8 = 32 bytes, so a change to
// TopupFields moves the fields of both logs. TopupFields has to be defined above this, since it is
// read during initialization.
const Record UsageRecord{[] {
    std::vector<Field> fields = TopupFields;
    fields.insert(fields.end(), {{"routeId", Kind::U16},
                                 {"routeExecutionId", Kind::U16},
                                 {"fromStopId", Kind::U16},
                                 {"toStopId", Kind::U16}});
    return fields;
}()};

const RFID::DESFireCardReader::LogFile UsageLog{UsageFile,     "usageLog",      UsageRecord,
                                                RecordSize,    "writeUsageLog", "usage-log entries"};
const RFID::DESFireCardReader::LogFile TopupLog{TopupFile,     "topupLog",      TopupRecord,
                                                RecordSize,    "writeTopupLog", "top-up-log entries"};

// A value file holds a signed 32-bit value whose lower limit is 0.
constexpr uint32_t MaxValue = 0x7FFFFFFF;

} // namespace

// Defined outside the unnamed namespace because a member struct must be defined in a namespace
// that encloses its class. The record is held by reference, so it has to outlive the section, as
// the constants above do.
struct CardReader::Section {
    unsigned fileNo;
    unsigned size;
    const char* key;  // the section of the card data
    const Record& record;
    // Reported as the origin of an error when the section cannot be encoded.
    const char* writer;
    unsigned periodPasses;  // "periodPass/_size" once read (0: not a period pass)
    bool issuing;           // written under the issuing key
};

struct CardReader::Value {
    unsigned fileNo;
    const char* key;
    const char* writer;
    bool debitUnderReadKey;  // authenticate the read key before a debit
};

namespace {

const CardReader::Section State{0, StateSize, "state", StateRecord, "writeCardState", 0, false};
const CardReader::Section Info{1, InfoSize, "info", InfoRecord, "writeCardInfo", 0, true};
const CardReader::Section PeriodPass0{2, ContractSize, "periodPass/0", PeriodPassRecord, "writePeriodPassContract", 1,
                                      false};
const CardReader::Section PeriodPass1{3, ContractSize, "periodPass/1", PeriodPassRecord, "writePeriodPassContract2", 2,
                                      false};
const CardReader::Section StoredJourneys{4, ContractSize, "storedJourneys", StoredJourneysRecord,
                                         "writeStoredJourneysContract", 0, false};
// The order in which sections are offered to a write plan. cardFields() and writeData() follow
// this table, but read() and the two create paths name the sections one by one, so a new entry
// must be added there as well.
const CardReader::Section* const Sections[] = {&State, &Info, &PeriodPass0, &PeriodPass1, &StoredJourneys};

// The one value whose debit authenticates the read key itself. The other two are debited under the
// authentication in force when their step runs.
const CardReader::Value Counter{5, "transactionCounter", "writeTransactionCounter", true};
const CardReader::Value Balance{6, "balance", "writeBalanceValue", false};
const CardReader::Value Journeys{7, "remainingJourneys", "writeRemainingJourneysValue", false};
const CardReader::Value* const Values[] = {&Counter, &Balance, &Journeys};

// A state with status 1 and all else zero, so no cardType flag is set and a read of the new card
// skips contracts, balance and journeys.
Bytes freshState()
{
    Bytes state(StateSize, 0);
    state[0] = 1;
    return state;
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, uint32_t applicationId)
    : DESFireCardReader(Name, std::move(tag), std::move(sam)), m_applicationId(applicationId)
{
}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                             uint32_t applicationId)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam), applicationId);
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

// Built once, on the first call, from the same tables that drive writing, so the described fields
// follow the records.
const RFID::CardFields& CardReader::cardFields()
{
    static const RFID::CardFields fields = [] {
        RFID::CardFields f;
        for (const Section* section : Sections)
            f.add(section->key, section->record);
        for (const Value* value : Values)
            f.add(value->key, RFID::CardFields::whole(0, MaxValue));
        // Two period passes at most: "periodPass/_size" is read, not written.
        return f.add("periodPass/_size", RFID::CardFields::whole(0, 2)).list(UsageLog.list, UsageLog.record).list(TopupLog.list, TopupLog.record);
    }();
    return fields;
}

// --- create -------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(::Log::Info, "Creating Card.");
    const double started = Clock::millis();
    // With a SAM the existing application is kept and its contents are cleared; without one the
    // whole card is formatted and the application is built anew.
    if (!(m_sam ? resetProductionCard() : createBlankCard()))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    return read(0, 0);
}

bool CardReader::createBlankCard()
{
    // Each step needs the one before it, and the first failure ends the chain. Formatting requires
    // the card's master key at application 0, and the new application must be selected before its
    // own key can be authenticated. The state lies in a backup file, so its first contents take
    // effect only with the commit at the end.
    return selectApplication(0) && authenticate(MasterKey, MasterEntry) && format() &&
           createApplication(m_applicationId) && selectApplication(m_applicationId) &&
           authenticate(IssueKey, IssueEntry) && createBackupDataFile(State.fileNo, StateSize) &&
           writeDataFile(State.fileNo, StateSize, freshState()) && createDataFile(Info.fileNo, InfoSize) &&
           createBackupDataFile(PeriodPass0.fileNo, ContractSize) &&
           createBackupDataFile(PeriodPass1.fileNo, ContractSize) &&
           createBackupDataFile(StoredJourneys.fileNo, ContractSize) &&
           createValueFile(Counter.fileNo, InitialCounter) && createValueFile(Journeys.fileNo, 0) &&
           createValueFile(Balance.fileNo, 0) && createCyclicRecordFile(UsageFile, RecordSize, MaxRecords) &&
           createCyclicRecordFile(TopupFile, RecordSize, MaxRecords) && commitTransaction();
}

bool CardReader::resetProductionCard()
{
    if (!(selectApplication(m_applicationId) && authenticate(IssueKey, IssueEntry)))
        return false;
    log(::Log::Warning, "Production card detected. Resetting card.");
    if (!writeDataFile(State.fileNo, StateSize, freshState()))
        return false;
    // The state is left out of this loop because it needs its fresh contents, not zeros.
    for (const Section* section : {&Info, &PeriodPass0, &PeriodPass1, &StoredJourneys})
        if (!writeDataFile(section->fileNo, section->size, Bytes(section->size, 0)))
            return false;
    // The transaction counter keeps counting.
    return writeValueFile(Balance.fileNo, 0) && writeValueFile(Journeys.fileNo, 0) && clearRecords(UsageFile) &&
           clearRecords(TopupFile) && commitTransaction();
}

// --- read ---------------------------------------------------------------------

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
    if (!(authenticate(ReadKey, ReadEntry) && readSection(State, data) && readSection(Info, data)))
        return nullptr;
    // Looks up the flags that readSection(State) has just decoded, so the state must be read
    // first. With only hasEPurse set, the counter and balance are read and the contracts and
    // journeys skipped.
    const auto has = [&data](const char* flag) { return data[std::string("state/cardType/") + flag].toBool(); };
    const bool purse = has("hasEPurse");
    const bool journeys = has("hasStoredJourneys");
    if ((has("hasPeriodPass0") && !readSection(PeriodPass0, data)) ||
        (has("hasPeriodPass1") && !readSection(PeriodPass1, data)) ||
        (journeys && !readSection(StoredJourneys, data)) || !readValue(Counter, data) ||
        (purse && !readValue(Balance, data)) || (journeys && !readValue(Journeys, data)))
        return nullptr;
    if ((usage && !readLogs(UsageLog, usage, data)) || (topups && !readLogs(TopupLog, topups, data)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // Set only after everything was read, so a failed read keeps the earlier card. Later writes
    // compare with m_card, which is why the caller gets a clone.
    m_card = card;
    return m_card->clone();
}

bool CardReader::readSection(const Section& section, VariantMap& data)
{
    Bytes bytes;
    if (!readDataFile(section.fileNo, section.size, bytes, 0))
        return false;
    decode(bytes, section.record, std::string(section.key) + "/", data);
    // Pass 0 is read before pass 1, so with both present the size goes from 1 to 2. A card holding
    // only pass 1 also gets 2, since the size must cover index 1.
    if (section.periodPasses)
        data["periodPass/_size"] = static_cast<int>(section.periodPasses);
    return true;
}

bool CardReader::readValue(const Value& value, VariantMap& data)
{
    uint32_t read = 0;
    if (!readValueFile(value.fileNo, read))
        return false;
    data[value.key] = static_cast<unsigned>(read);
    return true;
}

// --- write --------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& data)
{
    // A write needs m_card to compare with; read() fills it, and the clone it returns is not
    // needed here.
    if (!m_card && !read(0, 0))
        return nullptr;
    log(::Log::Info, "Writing Card.");
    const double started = Clock::millis();
    // Authenticated before planning because writeValue() may have to read a value file that the
    // last read skipped.
    if (!(selectApplication(m_applicationId) && authenticate(ReadKey, ReadEntry)))
        return nullptr;
    RFID::WritePlan plan;
    for (const Section* section : Sections)
        if (!writeSection(*section, data, plan))
            return nullptr;
    for (const Value* value : Values)
        if (!writeValue(*value, data, plan))
            return nullptr;
    // Log entries are appended under the current authentication.
    if (!(planLogs(UsageLog, data, plan) && planLogs(TopupLog, data, plan) && sendPlan(plan, data)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // Reached only after the plan was sent, so the next write is compared with what this one
    // stored.
    m_card->setData(data);
    return m_card->clone();
}

bool CardReader::writeSection(const Section& section, const VariantMap& data, RFID::WritePlan& plan)
{
    if (!dataChanged(section.fileNo, static_cast<int>(section.size), section.key, data))
        return true;
    Bytes bytes;
    if (!encodeSection(section.writer, section.record, section.size, section.key, data, bytes))
        return false;
    // The information file is a standard data file: it changes at once.
    plan.change(
        std::string("the ") + section.key + " section",
        [this, &section, bytes] {
            return (!section.issuing || authenticate(IssueKey, IssueEntry)) &&
                   writeDataFile(section.fileNo, section.size, bytes, 0);
        },
        section.fileNo == Info.fileNo);
    return true;
}

bool CardReader::writeValue(const Value& value, const VariantMap& data, RFID::WritePlan& plan)
{
    uint32_t updated = 0;
    try {
        const auto given = scalar(data, value.key);
        if (!given) {
            log(::Log::Info, "Skipping file          : id=%02x", value.fileNo);
            return true;
        }
        updated = number<uint32_t>(*given, value.key, 0, MaxValue);
    } catch (const std::exception& e) {
        setError(value.writer, e.what());
        return false;
    }
    // A value is missing here when the card's flags made read() skip it, such as the balance
    // without hasEPurse. It is then fetched now and kept in m_card.
    VariantMap& known = m_card->data();
    if (!known.exists(value.key) && !readValue(value, known))
        return false;
    uint32_t old = 0;
    try {
        old = number<uint32_t>(known[value.key], value.key);
    } catch (const std::exception& e) {
        setError(value.writer, e.what());
        return false;
    }
    // DESFire value files are changed by an amount, not overwritten, so the new value becomes a
    // signed difference. 64 bits keep the subtraction from wrapping: 300 minus 500 gives -200.
    const auto difference = static_cast<int64_t>(updated) - static_cast<int64_t>(old);
    if (difference == 0) {
        log(::Log::Info, "Skipping file          : id=%02x", value.fileNo);
        return true;
    }
    plan.change(value.key, [this, &value, difference] {
        // From 500 to 300 debits 200, and from 300 to 500 credits 200 under the issuing key. A
        // counter going from 65535 to 65534 is a debit of 1 after the read key is authenticated.
        if (difference < 0)
            return (!value.debitUnderReadKey || authenticate(ReadKey, ReadEntry)) &&
                   debitValueFile(value.fileNo, static_cast<uint32_t>(-difference));
        return authenticate(IssueKey, IssueEntry) && creditValueFile(value.fileNo, static_cast<uint32_t>(difference));
    });
    return true;
}

} // namespace UlvoDESv2
