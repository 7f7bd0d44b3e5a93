#include "Cards/UlvoDESv1/CardReader.h"

#include "Clock.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace UlvoDESv1 {

namespace {

using Bytes = std::vector<uint8_t>;
using RFID::records::number;
using RFID::records::required;

const char* const Name = "UlvoDESv1";

constexpr unsigned BalanceFile = 0;
constexpr unsigned PassengerFile = 1;
constexpr unsigned RingFile = 2;
constexpr unsigned BlockFile = 3;
constexpr unsigned PassengerSize = 55;
constexpr unsigned BlockSize = 35;
constexpr unsigned HeaderSize = 6;
constexpr unsigned NameSize = 30;
constexpr unsigned SerialSize = 20;
// The balance file holds a signed 32-bit value whose lower limit is 0.
constexpr uint32_t MaxValue = 0x7FFFFFFF;

// Key pairs (card key, SAM key entry).
constexpr uint8_t MasterKey = 0, MasterEntry = 0x11;
constexpr uint8_t ReadKey = 1, ReadEntry = 0x12;
constexpr uint8_t IssueKey = 2, IssueEntry = 0x13;

unsigned word(const Bytes& b, size_t at)
{
    return unsigned(b[at]) << 8 | b[at + 1];
}

void putWord(Bytes& b, unsigned value)
{
    b.push_back(static_cast<uint8_t>(value >> 8));
    b.push_back(static_cast<uint8_t>(value));
}

// Text of the bytes up to the first NUL.
std::string text(const Bytes& b, size_t at, size_t size)
{
    const auto first = b.begin() + static_cast<long>(at);
    return std::string(first, std::find(first, first + static_cast<long>(size), 0));
}

void putText(Bytes& b, const std::string& text, size_t size)
{
    Bytes field(size, 0);
    std::copy_n(text.begin(), std::min(text.size(), size), field.begin());
    b.insert(b.end(), field.begin(), field.end());
}

// Day, month, year high byte first; a day or month of 0 is the first.
std::string date(const Bytes& b, size_t at)
{
    return Date(static_cast<int>(word(b, at + 2)), b[at + 1], b[at]).toString(DateFormat);
}

// The card holds a 16-bit year; its text has four digits.
constexpr RFID::records::Years Years{0, 9999};

void putDate(Bytes& b, const Variant& text, const std::string& key)
{
    const Date date = RFID::records::dateTime(text, key, DateFormat, Years).value_or(DateTime()).date();
    b.push_back(static_cast<uint8_t>(date.day()));
    b.push_back(static_cast<uint8_t>(date.month()));
    putWord(b, static_cast<uint16_t>(date.year()));
}

unsigned entryOffset(unsigned slot)
{
    return HeaderSize + unsigned(LogEntry::Size) * slot;
}

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireCardReader(Name, std::move(tag), std::move(sam))
{
}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

const RFID::CardFields& CardReader::cardFields()
{
    static const RFID::CardFields fields = [] {
        using Fields = RFID::CardFields;
        Fields f;
        f.add("balance", Fields::whole(0, MaxValue))
            .add("cardInfo/userGroup", Fields::whole(0, 0xFF))
            .add("cardInfo/passengerName", Fields::textOf(NameSize))
            .add("cardInfo/studentSN", Fields::textOf(SerialSize))
            .add("cardInfo/expiryDate", Fields::text("YYYY-MM-DD"))
            .add("blockInfo/blocked", Fields::flag())
            .add("blockInfo/date", Fields::text("YYYY-MM-DD"));
        for (const char* field : {"logInfo/capacity", "logInfo/size", "logInfo/next"})
            f.add(field, Fields::whole(0, 0xFFFF));
        // An amount is written as an unsigned value and read back as a signed one.
        return f.add("lastLog/terminalID", Fields::textOf(static_cast<unsigned>(LogEntry::TerminalIdSize)))
            .add("lastLog/timestamp", Fields::text("YYYYMMDDhhmmss"))
            .add("lastLog/amount", Fields::whole(INT32_MIN, UINT32_MAX));
    }();
    return fields;
}

// --- create -------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(::Log::Info, "Creating Card.");
    const double started = Clock::millis();
    if (!(selectApplication(0) && authenticate(MasterKey, MasterEntry) && format() && createApplication(Application) &&
          selectApplication(Application) && authenticate(MasterKey, MasterEntry) && createValueFile(BalanceFile, 0) &&
          createDataFile(PassengerFile, PassengerSize) &&
          createDataFile(RingFile, entryOffset(LogCapacity)) && createDataFile(BlockFile, BlockSize) &&
          writeLogHeader(LogCapacity, 0, 0)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    return read(0, 0);
}

// --- read ---------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned)
{
    auto card = std::make_shared<Card>(*RFID::Card::make(m_tag, Name));
    log(::Log::Info, "Reading Card.");
    const double started = Clock::millis();
    VariantMap& data = card->data();
    if (!(selectApplication(Application) && authenticate(ReadKey, ReadEntry) && readPassengerInfo(data) &&
          readBlockInfo(data) && readLogHeader(data) && readLogEntry(0, data) && readBalance(data)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card = card;
    return m_card->clone();
}

bool CardReader::readPassengerInfo(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(PassengerFile, PassengerSize, b, 0))
        return false;
    data["cardInfo/userGroup"] = static_cast<int>(b[0]);
    data["cardInfo/passengerName"] = text(b, 1, NameSize);
    data["cardInfo/studentSN"] = text(b, 1 + NameSize, SerialSize);
    data["cardInfo/expiryDate"] = date(b, 1 + NameSize + SerialSize);
    return true;
}

bool CardReader::readBlockInfo(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(BlockFile, BlockSize, b, 0))
        return false;
    data["blockInfo/blocked"] = b[4] != 0;
    data["blockInfo/date"] = date(b, 0);
    return true;
}

bool CardReader::readLogHeader(VariantMap& data)
{
    Bytes b;
    if (!readDataFile(RingFile, HeaderSize, b, 0))
        return false;
    data["logInfo/capacity"] = static_cast<int>(word(b, 0));
    data["logInfo/size"] = static_cast<int>(word(b, 2));
    data["logInfo/next"] = static_cast<int>(word(b, 4));
    return true;
}

bool CardReader::readLogEntry(unsigned index, VariantMap& data)
{
    const int capacity = data["logInfo/capacity"].toInt();
    const int size = data["logInfo/size"].toInt();
    if (capacity <= 0 || size <= 0)
        return true;
    int slot = data["logInfo/next"].toInt() - 1 - static_cast<int>(index % static_cast<unsigned>(capacity));
    if (slot < 0)
        slot += capacity;
    Bytes b;
    // The header's bytes are cached; the entry's range is not, so it is read.
    if (!readDataFile(RingFile, LogEntry::Size, b, entryOffset(static_cast<unsigned>(slot))))
        return false;
    LogEntry entry;
    entry.fromVector(b);
    data["lastLog/terminalID"] = text(b, 0, LogEntry::TerminalIdSize);
    data["lastLog/timestamp"] = entry.timestamp().toString(TimestampFormat);
    data["lastLog/amount"] = static_cast<int>(entry.amount());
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

// --- write --------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& given)
{
    if (!m_card && !read(0, 0))
        return nullptr;
    VariantMap data = given;  // its "logInfo" follows the appended entry
    log(::Log::Info, "Writing Card.");
    const double started = Clock::millis();
    RFID::WritePlan steps;
    if (!(plan(data, steps) && sendPlan(steps, given)))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card->setData(data);
    return m_card->clone();
}

unsigned CardReader::ringCapacity()
{
    NFC::DESFire::FileSettings settings;
    if (!getFileSettings(RingFile, settings))
        throw std::runtime_error(m_error.what());
    return settings.fileSize < HeaderSize ? 0 : (settings.fileSize - HeaderSize) / unsigned(LogEntry::Size);
}

CardReader::LogInfo CardReader::logInfo(const VariantMap& data)
{
    const LogInfo info{number<uint16_t>(required(data, "logInfo/capacity"), "logInfo/capacity"),
                       number<uint16_t>(required(data, "logInfo/size"), "logInfo/size"),
                       number<uint16_t>(required(data, "logInfo/next"), "logInfo/next")};
    // A header that points past the ring would break every later log write.
    const unsigned slots = ringCapacity();
    if (info.capacity == 0)
        throw std::invalid_argument("Log capacity is 0: the card has no room for entries");
    if (info.capacity > slots)
        throw std::invalid_argument("Invalid value of logInfo/capacity: the card's log holds " +
                                    std::to_string(slots) + " entries");
    if (info.size > info.capacity)
        throw std::invalid_argument("Invalid value of logInfo/size: more than logInfo/capacity");
    if (info.next >= info.capacity)
        throw std::invalid_argument("Invalid value of logInfo/next: not below logInfo/capacity");
    return info;
}

void CardReader::keepAppendedHeader(VariantMap& data)
{
    const VariantMap& card = m_card->data();
    if (data.get("lastLog").isNull() || !data.exists("logInfo/next") || !card.exists("logInfo/next"))
        return;
    // Plain numbers: the check against the card's log file is the header
    // writer's, and an unchanged write asks the card nothing.
    const auto header = [](const VariantMap& from) {
        return LogInfo{number<uint16_t>(required(from, "logInfo/capacity"), "logInfo/capacity"),
                       number<uint16_t>(required(from, "logInfo/size"), "logInfo/size"),
                       number<uint16_t>(required(from, "logInfo/next"), "logInfo/next")};
    };
    const LogInfo given = header(data);
    const LogInfo held = header(card);
    if (given.capacity == 0 || given.appended() != held)
        return;
    log(::Log::Info, "The card holds this log entry already: header kept");
    data["logInfo/size"] = static_cast<int>(held.size);
    data["logInfo/next"] = static_cast<int>(held.next);
}

bool CardReader::plan(VariantMap& data, RFID::WritePlan& plan)
{
    // Runs one builder; a missing key or a value that is not valid fails the
    // write under the builder's name, before anything is sent.
    const auto build = [this](const char* writer, const std::function<void()>& builder) {
        try {
            builder();
            return true;
        } catch (const std::exception& e) {
            setError(writer, e.what());
            return false;
        }
    };
    const VariantMap& fixed = data;  // read-only look-ups throw for a missing key
    const bool built =
        build("writePassengerInfo",
              [&] {
                  if (!dataChanged(PassengerFile, PassengerSize, "cardInfo", data))
                      return;
                  Bytes b{number<uint8_t>(required(fixed, "cardInfo/userGroup"), "cardInfo/userGroup")};
                  putText(b, required(fixed, "cardInfo/passengerName").toString(), NameSize);
                  putText(b, required(fixed, "cardInfo/studentSN").toString(), SerialSize);
                  putDate(b, required(fixed, "cardInfo/expiryDate"), "cardInfo/expiryDate");
                  plan.change(
                      "the passenger information",
                      [this, b] {
                          return authenticate(IssueKey, IssueEntry) && writeDataFile(PassengerFile, PassengerSize, b, 0);
                      },
                      true);
              }) &&
        build("writeBalance",
              [&] {
                  const uint32_t balance = number<uint32_t>(required(fixed, "balance"), "balance", 0, MaxValue);
                  const VariantMap& known = m_card->data();
                  const uint32_t old = known.exists("balance") ? number<uint32_t>(known["balance"], "balance") : 0;
                  if (balance == old) {
                      log(::Log::Info, "Skipping file         : id=%02x", BalanceFile);
                      return;
                  }
                  plan.change("balance", [this, balance, old] {
                      if (balance < old)
                          return debitValueFile(BalanceFile, old - balance);
                      return authenticate(IssueKey, IssueEntry) && creditValueFile(BalanceFile, balance - old);
                  });
              }) &&
        build("writeBlockInfo",
              [&] {
                  if (!dataChanged(BlockFile, BlockSize, "blockInfo", data))
                      return;
                  Bytes b;
                  putDate(b, required(fixed, "blockInfo/date"), "blockInfo/date");
                  b.push_back(required(fixed, "blockInfo/blocked").toBool() ? 1 : 0);
                  b.resize(BlockSize, 0);
                  plan.change(
                      "the block information", [this, b] { return writeDataFile(BlockFile, BlockSize, b, 0); }, true);
              }) &&
        build("writeLogEntry", [&] {
            if (!dataChanged(RingFile, LogEntry::Size, "lastLog", data)) {
                keepAppendedHeader(data);
                return;
            }
            LogInfo info = logInfo(fixed);
            // Written as an unsigned value, read back as a signed one: both are taken.
            const int64_t amount = number<int64_t>(required(fixed, "lastLog/amount"), "lastLog/amount", INT32_MIN, UINT32_MAX);
            LogEntry entry;
            entry.setAmount(static_cast<int32_t>(static_cast<uint32_t>(amount)));
            entry.setTimestamp(RFID::records::dateTime(required(fixed, "lastLog/timestamp"), "lastLog/timestamp",
                                                       TimestampFormat, Years)
                                   .value_or(DateTime()));
            entry.setTerminalID(required(fixed, "lastLog/terminalID").toString());
            log(::Log::Info, "Log header: [max=%d, cur=%d, next=%d, index=%d]", info.capacity, info.size, info.next,
                entryOffset(info.next));
            const unsigned offset = entryOffset(info.next);
            plan.change(
                "the newest log entry",
                [this, offset, bytes = entry.toVector()] {
                    return writeDataFile(RingFile, LogEntry::Size, bytes, offset);
                },
                true);
            info = info.appended();
            data["logInfo/capacity"] = static_cast<int>(info.capacity);
            data["logInfo/size"] = static_cast<int>(info.size);
            data["logInfo/next"] = static_cast<int>(info.next);
        });
    if (!built)
        return false;
    return build("writeLogHeader", [&] {
        if (!dataChanged(RingFile, HeaderSize, "logInfo", data))
            return;
        const LogInfo info = logInfo(fixed);
        Bytes b;
        for (const unsigned value : {info.capacity, info.size, info.next})
            putWord(b, value);
        plan.change(
            "the log header",
            [this, b] {
                log(::Log::Info, "Log header: [max=%d, cur=%d, next=%d]", word(b, 0), word(b, 2), word(b, 4));
                return writeDataFile(RingFile, HeaderSize, b, 0);
            },
            true);
    });
}

bool CardReader::writeLogHeader(unsigned capacity, unsigned size, unsigned next)
{
    log(::Log::Info, "Log header: [max=%d, cur=%d, next=%d]", capacity, size, next);
    Bytes b;
    for (const unsigned value : {capacity, size, next})
        putWord(b, value);
    return writeDataFile(RingFile, HeaderSize, b, 0);
}

} // namespace UlvoDESv1
