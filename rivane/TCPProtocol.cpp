#include "TCPProtocol.h"

#include "Cards/RecordCodec.h"
#include "Log.h"
#include "String.h"

#include <algorithm>
#include <optional>

namespace IPC::TCP::Protocol {

namespace {

constexpr unsigned MaxLength = 255;  // refused on reception
constexpr unsigned HeaderLength = 3; // LEN, OP, DIR
constexpr size_t UidSize = 7;
constexpr size_t NameSize = 30;
constexpr size_t SerialSize = 20;
constexpr uint8_t ProductNumber = 0x03;

void protocolLog(Log::Level level, const std::string& text)
{
    Log::print(level, "[Protocol] " + text);
}

uint32_t getLong(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Day, month, year high byte first: a day the calendar has, never carried
// into another (30 February is no 2 March); nothing for any other.
std::optional<Date> getDate(const Bytes& b, size_t at)
{
    const int year = b[at + 2] << 8 | b[at + 3];
    if (!RFID::records::calendarDay(year, b[at + 1], b[at])) {
        protocolLog(Log::Error, String::format("Not a date: day %d, month %d, year %d.", b[at], b[at + 1], year));
        return std::nullopt;
    }
    return Date(year, b[at + 1], b[at]);
}

// The date, then hour, minute and second: a time of day, or nothing.
std::optional<DateTime> getTimestamp(const Bytes& b, size_t at)
{
    const auto date = getDate(b, at);
    if (!date)
        return std::nullopt;
    if (b[at + 4] > 23 || b[at + 5] > 59 || b[at + 6] > 59) {
        protocolLog(Log::Error, String::format("Not a time of day: %d:%d:%d.", b[at + 4], b[at + 5], b[at + 6]));
        return std::nullopt;
    }
    return DateTime(*date, Time(b[at + 4], b[at + 5], b[at + 6]));
}

// Sets the value when there is one.
template <typename T>
bool take(const std::optional<T>& read, T& value)
{
    if (read)
        value = *read;
    return read.has_value();
}

// The bytes up to the first NUL.
std::string getText(const Bytes& b, size_t at, size_t size)
{
    const auto first = b.begin() + static_cast<long>(at);
    return std::string(first, std::find(first, first + static_cast<long>(size), 0));
}

void putLong(Bytes& b, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<uint8_t>(value >> shift));
}

void putShort(Bytes& b, uint16_t value)
{
    b.push_back(static_cast<uint8_t>(value >> 8));
    b.push_back(static_cast<uint8_t>(value));
}

void putDate(Bytes& b, const Date& date)
{
    b.push_back(static_cast<uint8_t>(date.day()));
    b.push_back(static_cast<uint8_t>(date.month()));
    putShort(b, static_cast<uint16_t>(date.year()));
}

// Cut or padded with zeros to size bytes.
void putField(Bytes& b, const Bytes& field, size_t size)
{
    Bytes fixed(field.begin(), field.begin() + static_cast<long>(std::min(field.size(), size)));
    fixed.resize(size, 0);
    b.insert(b.end(), fixed.begin(), fixed.end());
}

void putText(Bytes& b, const std::string& text, size_t size)
{
    putField(b, Bytes(text.begin(), text.end()), size);
}

Bytes cardRecord(const CardInfo& info)
{
    Bytes b;
    putField(b, info.uid, UidSize);
    b.push_back(ProductNumber);
    putLong(b, info.balance);
    b.push_back(static_cast<uint8_t>(info.type));
    putDate(b, info.expiryDate);
    b.push_back(info.blocked);
    putText(b, info.passengerName, NameSize);
    putText(b, info.studentSN, SerialSize);
    return b;
}

// The frame without its checksum in one write, then the two SUM bytes.
void send(TCPClient& client, uint8_t opcode, const Bytes& data = {})
{
    const Bytes bytes = frame(opcode, data);
    client.write(Bytes(bytes.begin(), bytes.end() - 2));
    client.write(bytes[bytes.size() - 2]);
    client.write(bytes[bytes.size() - 1]);
}

// Why a complete frame is refused, or an empty text when it is accepted.
std::string refusal(unsigned length, const Bytes& rest)
{
    if (length == MaxLength)
        return String::format("Packet too large (cur=%u, max=%u).", length, MaxLength);
    // Too short to hold OP and DIR: SUM would lie outside the bytes read.
    if (length < HeaderLength)
        return String::format("Packet too short (cur=%u, min=%u).", length, HeaderLength);
    // The frame without LEN; SUM is its last two bytes.
    const uint16_t received = static_cast<uint16_t>(rest[rest.size() - 2] << 8 | rest[rest.size() - 1]);
    Bytes counted{static_cast<uint8_t>(length)};
    counted.insert(counted.end(), rest.begin(), rest.end() - 2);
    const uint16_t expected = checksum(counted);
    if (received != expected)
        return String::format("Wrong checksum (recv=0x%04x, exp=0x%04x).", received, expected);
    const uint8_t opcode = rest[0];
    if (opcode == Ack)
        protocolLog(Log::Debug, "ACK received.");
    else if (opcode == Nack)
        protocolLog(Log::Debug, "NACK received.");
    else if ((opcode & 0xE0) != 0xE0)
        return String::format("Opcode not supported (0x%02x).", opcode);
    if (rest[1] != FromHost)
        return "Packet received with wrong direction.";
    return "";
}

} // namespace

uint16_t checksum(const Bytes& bytes)
{
    unsigned sum = 0;
    for (const uint8_t byte : bytes)
        sum += byte;
    return static_cast<uint16_t>((0x10000 - (sum & 0xFF)) & 0xFFFF);
}

Bytes frame(uint8_t opcode, const Bytes& data)
{
    // Built byte by byte: GCC misreads an insert after a list-initialised vector.
    Bytes bytes;
    bytes.reserve(HeaderLength + data.size() + 2);
    bytes.push_back(static_cast<uint8_t>(HeaderLength + data.size()));
    bytes.push_back(opcode);
    bytes.push_back(FromRivane);
    bytes.insert(bytes.end(), data.begin(), data.end());
    const uint16_t sum = checksum(bytes);
    bytes.push_back(static_cast<uint8_t>(sum >> 8));
    bytes.push_back(static_cast<uint8_t>(sum & 0xFF));
    return bytes;
}

bool receive(TCPClient& client, Packet& packet)
{
    client.setReadTimeout(ReadTimeoutMs);
    const int length = client.read();
    if (length < 0)
        return false;
    Bytes rest;
    const int got = client.read(rest, static_cast<unsigned>(length) + 1);
    if (got != length + 1) {
        Log::print(Log::Error, String::format("[Protocol] Incomplete packet received (exp=%d, rcv=%d).", length + 1,
                                              got));
        sendNACK(client);
        return false;
    }
    if (const std::string why = refusal(static_cast<unsigned>(length), rest); !why.empty()) {
        protocolLog(Log::Debug, why);
        protocolLog(Log::Error, "Packet validation failed.");
        sendNACK(client);
        return false;
    }
    packet.length = length;
    packet.opcode = rest[0];
    packet.source = rest[1];
    packet.data.assign(rest.begin() + 2, rest.end() - 2);
    packet.checksum = static_cast<uint16_t>(rest[rest.size() - 2] << 8 | rest[rest.size() - 1]);
    sendACK(client);
    protocolLog(Log::Debug, "Packet Received!");
    protocolLog(Log::Debug, String::format("Length   = %d", packet.length));
    protocolLog(Log::Debug, String::format("Opcode   = 0x%02x", packet.opcode));
    protocolLog(Log::Debug, String::format("Source   = 0x%02x", packet.source));
    std::string data = String::format("Data     = (%zu) ", packet.data.size());
    for (const uint8_t byte : packet.data)
        data += String::format("%02x ", byte);
    protocolLog(Log::Debug, data);
    protocolLog(Log::Debug, String::format("Checksum = 0x%04x", packet.checksum));
    return true;
}

bool readDebitCmd(const Packet& packet, DateTime& timestamp, uint8_t& tickets, uint32_t& ticketValue,
                  std::string& terminalID, uint32_t& routeID)
{
    const Bytes& d = packet.data;
    if (d.size() < 21)
        return false;
    if (!take(getTimestamp(d, 0), timestamp))
        return false;
    tickets = d[7];
    ticketValue = getLong(d, 8);
    terminalID.assign(d.begin() + 12, d.begin() + 17);
    routeID = getLong(d, 17);
    return true;
}

bool readCreditCmd(const Packet& packet, DateTime& timestamp, Date& expiryDate, uint32_t& amount,
                   std::string& terminalID)
{
    const Bytes& d = packet.data;
    if (d.size() < 20)
        return false;
    if (!take(getTimestamp(d, 0), timestamp) || !take(getDate(d, 7), expiryDate))
        return false;
    amount = getLong(d, 11);
    terminalID.assign(d.begin() + 15, d.begin() + 20);
    return true;
}

bool readPersonalizeCmd(const Packet& packet, int& cardType, std::string& passengerName, std::string& studentSN,
                        Date& expiryDate)
{
    const Bytes& d = packet.data;
    if (d.size() < 55)
        return false;
    cardType = d[0];
    passengerName = getText(d, 1, NameSize);
    studentSN = getText(d, 1 + NameSize, SerialSize);
    return take(getDate(d, 1 + NameSize + SerialSize), expiryDate);
}

bool readBlockCmd(const Packet& packet, Date& blockDate, int& reason)
{
    if (packet.data.size() < 5)
        return false;
    if (!take(getDate(packet.data, 0), blockDate))
        return false;
    reason = packet.data[4];
    return true;
}

bool readBuzzerCmd(const Packet& packet, int& kind)
{
    if (packet.data.empty())
        return false;
    kind = packet.data[0];
    return true;
}

void sendACK(TCPClient& client)
{
    send(client, Ack);
}

void sendNACK(TCPClient& client)
{
    send(client, Nack);
}

void sendDebitOKResp(TCPClient& client)
{
    send(client, DebitOK);
}

void sendCreditOKResp(TCPClient& client)
{
    send(client, CreditOK);
}

void sendPersonalizeOKResp(TCPClient& client)
{
    send(client, PersonalizeOK);
}

void sendFormatOKResp(TCPClient& client)
{
    send(client, FormatOK);
}

void sendErrorResp(TCPClient& client, int code, const Bytes& uid)
{
    Bytes data{static_cast<uint8_t>(code)};
    putField(data, uid, UidSize);
    send(client, ErrorReply, data);
}

void sendCardFoundResp(TCPClient& client, const CardInfo& info)
{
    send(client, CardFound, cardRecord(info));
}

void sendCardInfoResp(TCPClient& client, const CardInfo& info)
{
    Bytes data = cardRecord(info);
    putShort(data, info.logCapacity);
    putShort(data, info.logSize);
    putDate(data, info.blockDate);
    data.resize(data.size() + 30, 0);
    send(client, CardInfoReply, data);
}

void sendVersionResp(TCPClient& client, const std::string& version)
{
    Bytes data;
    putText(data, version, 10);
    data.resize(data.size() + 31, 0);
    send(client, Version, data);
}

} // namespace IPC::TCP::Protocol
