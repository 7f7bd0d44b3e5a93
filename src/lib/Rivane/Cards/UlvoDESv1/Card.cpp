#include "Cards/UlvoDESv1/Card.h"

#include <algorithm>

namespace UlvoDESv1 {

namespace {

std::vector<uint8_t> dateBytes(const Date& date)
{
    const auto year = static_cast<uint16_t>(date.year());
    return {static_cast<uint8_t>(date.day()), static_cast<uint8_t>(date.month()), static_cast<uint8_t>(year >> 8),
            static_cast<uint8_t>(year & 0xFF)};
}

} // namespace

LogEntry::LogEntry()
{
    m_map["amount"] = 0;
    m_map["terminalID"] = "";
    m_map["timestamp"] = DateTime().toString(TimestampFormat);
}

int32_t LogEntry::amount() const
{
    return m_map["amount"].toInt();
}

void LogEntry::setAmount(int32_t amount)
{
    m_map["amount"] = static_cast<int>(amount);
}

std::string LogEntry::terminalID() const
{
    return m_map["terminalID"].toString();
}

void LogEntry::setTerminalID(const std::string& id)
{
    m_map["terminalID"] = id;
}

DateTime LogEntry::timestamp() const
{
    return DateTime::fromString(m_map["timestamp"].toString(), TimestampFormat);
}

void LogEntry::setTimestamp(const DateTime& when)
{
    m_map["timestamp"] = when.toString(TimestampFormat);
}

std::vector<uint8_t> LogEntry::toVector() const
{
    std::vector<uint8_t> bytes(TerminalIdSize, 0);
    const std::string id = terminalID();
    std::copy_n(id.begin(), std::min(id.size(), TerminalIdSize), bytes.begin());
    const DateTime when = timestamp();
    const auto date = dateBytes(when.date());
    bytes.insert(bytes.end(), date.begin(), date.end());
    const Time time = when.time();
    bytes.push_back(static_cast<uint8_t>(time.hour()));
    bytes.push_back(static_cast<uint8_t>(time.minute()));
    bytes.push_back(static_cast<uint8_t>(time.second()));
    const auto value = static_cast<uint32_t>(amount());
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    return bytes;
}

void LogEntry::fromVector(const std::vector<uint8_t>& input)
{
    std::vector<uint8_t> b = input;
    b.resize(Size, 0);
    setTerminalID(std::string(b.begin(), b.begin() + TerminalIdSize));
    setTimestamp(DateTime(Date(b[7] << 8 | b[8], b[6], b[5]), Time(b[9], b[10], b[11])));
    setAmount(static_cast<int32_t>(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]));
}

uint32_t Card::balance() const
{
    return data()["balance"].toUInt();
}

void Card::setBalance(uint32_t balance)
{
    data()["balance"] = static_cast<unsigned>(balance);
}

std::string Card::passengerName() const
{
    return data()["cardInfo/passengerName"].toString();
}

void Card::setPassengerName(const std::string& name)
{
    data()["cardInfo/passengerName"] = name;
}

std::string Card::studentSN() const
{
    return data()["cardInfo/studentSN"].toString();
}

void Card::setStudentSN(const std::string& serial)
{
    data()["cardInfo/studentSN"] = serial;
}

Date Card::expiryDate() const
{
    return Date::fromString(data()["cardInfo/expiryDate"].toString(), DateFormat);
}

void Card::setExpiryDate(const Date& date)
{
    data()["cardInfo/expiryDate"] = date.toString(DateFormat);
}

bool Card::blocked() const
{
    return data()["blockInfo/blocked"].toBool();
}

void Card::setBlocked(bool blocked)
{
    data()["blockInfo/blocked"] = blocked;
}

Date Card::blockDate() const
{
    return Date::fromString(data()["blockInfo/date"].toString(), DateFormat);
}

void Card::setBlockDate(const Date& date)
{
    data()["blockInfo/date"] = date.toString(DateFormat);
}

int Card::logCapacity() const
{
    return data()["logInfo/capacity"].toInt();
}

int Card::logSize() const
{
    return data()["logInfo/size"].toInt();
}

void Card::setLastLogEntry(const LogEntry& entry)
{
    data()["lastLog/amount"] = static_cast<int>(entry.amount());
    data()["lastLog/terminalID"] = entry.terminalID();
    data()["lastLog/timestamp"] = entry.timestamp().toString(TimestampFormat);
}

} // namespace UlvoDESv1
