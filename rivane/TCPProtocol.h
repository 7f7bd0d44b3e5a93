#pragma once
// Rivane's binary TCP card protocol: frames LEN, OP, DIR, DATA, SUM (LEN
// counts LEN to the last DATA byte; SUM is the two's complement of the low
// byte of their sum, high byte first), the acknowledgement of every accepted
// frame, the command readers and the reply senders. Numbers on the wire are
// big-endian; dates are day, month, year (2 bytes); texts are NUL-padded
// fixed fields.
#include "Date.h"
#include "DateTime.h"
#include "TCPClient.h"

#include <cstdint>
#include <string>
#include <vector>

namespace IPC::TCP::Protocol {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t FromHost = 0x00;
constexpr uint8_t FromRivane = 0x04;
// Time limit of each read of a frame.
constexpr int ReadTimeoutMs = 200;

enum Opcode : uint8_t {
    Reset = 0xE0,
    Search = 0xE1,
    Debit = 0xE2,
    Credit = 0xE5,
    GetInfo = 0xE6,
    GetLogEntry = 0xE7,
    Personalize = 0xE8,
    BlockCard = 0xE9,
    GetVersion = 0xEA,
    BeepBuzzer = 0xEC,
    Format = 0xED,
    Ack = 0xD0,
    Nack = 0xD1,
    ErrorReply = 0xC0,
    CardFound = 0xC1,
    DebitOK = 0xC2,
    CreditOK = 0xC3,
    CardInfoReply = 0xC4,
    PersonalizeOK = 0xC6,
    Version = 0xC8,
    FormatOK = 0xC9,
};

struct Packet {
    int length = 0;
    int opcode = 0;
    int source = 0;
    Bytes data;
    uint16_t checksum = 0;
};

struct CardInfo {
    Bytes uid;  // cut or padded with zeros to 7 bytes on the wire
    int32_t type = 0;
    std::string passengerName;
    std::string studentSN;
    Date expiryDate;
    uint32_t balance = 0;
    uint8_t blocked = 0;
    Date blockDate;
    uint16_t logSize = 0;
    uint16_t logCapacity = 0;
};

// The checksum of a frame's bytes from LEN to the last DATA byte.
uint16_t checksum(const Bytes& bytes);
// A whole frame from Rivane: LEN, OP, DIR 0x04, DATA and SUM.
Bytes frame(uint8_t opcode, const Bytes& data = {});

// Reads one frame (each read waits up to ReadTimeoutMs). True when a valid
// frame came and was acknowledged; an invalid one is answered with NACK;
// nothing within the time-out gives false quietly.
bool receive(TCPClient& client, Packet& packet);

// A command's data: false when it is too short, or holds a date the calendar
// lacks or a time of day past 23:59:59 (never carried into another date).
bool readDebitCmd(const Packet& packet, DateTime& timestamp, uint8_t& tickets, uint32_t& ticketValue,
                  std::string& terminalID, uint32_t& routeID);
bool readCreditCmd(const Packet& packet, DateTime& timestamp, Date& expiryDate, uint32_t& amount,
                   std::string& terminalID);
bool readPersonalizeCmd(const Packet& packet, int& cardType, std::string& passengerName, std::string& studentSN,
                        Date& expiryDate);
bool readBlockCmd(const Packet& packet, Date& blockDate, int& reason);
bool readBuzzerCmd(const Packet& packet, int& kind);

void sendACK(TCPClient& client);
void sendNACK(TCPClient& client);
void sendDebitOKResp(TCPClient& client);
void sendCreditOKResp(TCPClient& client);
void sendPersonalizeOKResp(TCPClient& client);
void sendFormatOKResp(TCPClient& client);
void sendErrorResp(TCPClient& client, int code, const Bytes& uid);
void sendCardFoundResp(TCPClient& client, const CardInfo& info);
void sendCardInfoResp(TCPClient& client, const CardInfo& info);
void sendVersionResp(TCPClient& client, const std::string& version);

} // namespace IPC::TCP::Protocol
