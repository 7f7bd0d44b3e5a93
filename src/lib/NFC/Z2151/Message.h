#pragma once
// The Z2151 serial protocol shared by the client and the server: the frame
// (0x1A, 16-bit payload length, payload, CRC-16, all big-endian), the TLV
// message inside it and the protocol's tags, command codes and result codes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace Z2151 {

using Bytes = std::vector<uint8_t>;

// Item tags; a tag means the same in every command that carries it.
enum Tag : int {
    TagCommand = 1,
    TagResult = 2,
    TagSlots = 3,
    TagLeds = 4,
    TagVersion = 5,
    TagModel = 6,
    TagManufacturer = 7,
    TagHardwareStatus = 8,
    TagStatusFlag = 9,
    TagLedMask = 10,
    TagDevice = 11,
    TagBaud = 12,
    TagFlowControl = 13,
    TagFrequency = 14,
    TagDuration = 15,
    TagTime = 16,
    TagReboot = 17,
    TagTagType = 18,
    TagUID = 19,
    TagATS = 20,
    TagData = 21,
    TagATR = 22,
    TagSlot = 23,
    TagStatusWord = 24,
    TagCLA = 25,
    TagINS = 26,
    TagP1 = 27,
    TagP2 = 28,
    TagP3 = 29,
    TagLc = 30,
    TagLe = 31,
    TagCardPresent = 32,
};

enum class Command : int {
    GetInfo = 1,
    GetStatus = 2,
    GetConfig = 3,
    SetConfig = 4,
    Beep = 5,
    SetLEDs = 6,
    UpdateFirmware = 7,
    Reboot = 8,
    Ping = 9,
    SetTagTypes = 16,
    EnableRF = 17,
    DisableRF = 18,
    SearchTag = 19,
    RemoveTag = 20,
    CheckPresence = 32,
    TDX3 = 33,
    TDX4 = 34,
    GetSlotStatus = 48,
    PowerOn = 49,
    PowerOff = 50,
    SetComSettings = 51,
    Transceive = 52,
    ExchangeTPDU = 53,
    ExchangeAPDU = 54,
};

// Result codes carried by tag 2 (and, for 2 and 5, found by the client).
enum Result : int {
    ResultOK = 0,
    ResultFailed = 1,
    ResultBadReply = 2,
    ResultUnknownCommand = 3,
    ResultMissingParameter = 4,
    ResultOutOfRange = 5, // also: no reply arrived
    ResultTransferFailed = 6,
    ResultNotAPackage = 7,
    ResultInstallFailed = 8,
    ResultRebootFailed = 9,
    ResultSaveFailed = 10,
    ResultNoTag = 11,
    ResultPowerOnFailed = 20,
};

class Message;
using MessagePtr = std::shared_ptr<Message>;

class Message {
public:
    struct Tlv {
        int tag = 0;
        int length = 0; // the length field serialize() writes
        Bytes value;
    };

    Message() = default;
    // The items of a payload (see deserialize()).
    explicit Message(const Bytes& payload) { deserialize(payload); }

    static MessagePtr make();
    static MessagePtr make(const Bytes& payload);

    // Integer item of `width` bytes (at most 4), big-endian low bytes of value.
    void pushInt(int tag, int width, uint32_t value);
    void pushVec(int tag, const Bytes& bytes);
    void pushStr(int tag, const std::string& text);

    // Remove the first item with the tag and return its value; 0, empty
    // bytes or empty text (message unchanged) when there is none. An integer
    // longer than 4 bytes counts only its last 4 bytes.
    int popInt(int tag);
    Bytes popVec(int tag);
    std::string popStr(int tag);

    Bytes serialize() const;
    void serializeTo(Bytes& out) const;
    // Replaces the items by those of the payload; false (and valid() false)
    // when the payload ends inside an item, whose predecessors are kept.
    bool deserialize(const Bytes& payload);
    bool deserialize(const uint8_t* payload, size_t size);
    bool valid() const { return m_valid; }

    bool contains(int tag) const;
    bool contains(std::initializer_list<int> tags) const;
    std::vector<int> tags() const;
    const std::vector<Tlv>& items() const { return m_items; }
    // The first item with the tag, or items().end().
    std::vector<Tlv>::const_iterator findTVL(int tag) const;
    void clear() { m_items.clear(); }

private:
    const Tlv* find(int tag) const;

    std::vector<Tlv> m_items;
    bool m_valid = false;
};

// Frame layout and its CRC (CRC-16/CCITT: polynomial 0x1021, initial value
// 0xFFFF, most significant bit first, no final XOR) over every byte before it.
namespace Frame {

constexpr uint8_t START = 0x1A;
constexpr size_t HEADER_SIZE = 3;
constexpr size_t CRC_SIZE = 2;
constexpr size_t MAX_PAYLOAD = 0xFFFF;

uint16_t crc16(const uint8_t* data, size_t size, uint16_t crc = 0xFFFF);
inline uint16_t crc16(const Bytes& data, uint16_t crc = 0xFFFF)
{
    return crc16(data.data(), data.size(), crc);
}

// The frame around a payload; empty when the payload is longer than
// MAX_PAYLOAD (its length would not fit the length field).
Bytes build(const Bytes& payload);

} // namespace Frame

// Finds frames in a byte stream, one byte group at a time. Besides frames it
// recognises the "rz" with which a ZMODEM sender opens a transfer, which the
// receiving side takes as an UpdateFirmware request.
class FrameScanner {
public:
    enum class Event {
        None,       // more bytes wanted
        Frame,      // payload() holds a frame's payload with a correct CRC
        CrcError,   // a whole frame arrived with a wrong CRC
        ZmodemStart // "rz" arrived
    };

    // How many bytes the scanner can take now without reading past the end
    // of the frame it is in (1 while it looks for a frame start).
    size_t wanted() const;
    // Takes at most wanted() bytes; returns the event they complete.
    Event feed(const uint8_t* data, size_t size);
    void reset();

    // Valid after Event::Frame or Event::CrcError.
    const Bytes& payload() const { return m_payload; }
    uint16_t receivedCrc() const { return m_receivedCrc; }
    uint16_t computedCrc() const { return m_computedCrc; }
    // True once a frame start and its length have been read.
    bool inFrame() const { return m_state == State::Body; }
    // True while no frame start (nor an 'r' that may open "rz") is pending.
    bool hunting() const { return m_state == State::Hunt; }
    size_t payloadLength() const { return m_length; }

private:
    enum class State { Hunt, AfterR, Length, Body };

    Event scan(uint8_t byte);
    Event finish();

    State m_state = State::Hunt;
    uint8_t m_header[Frame::HEADER_SIZE] = {Frame::START, 0, 0};
    size_t m_headerFill = 0;
    size_t m_length = 0;
    Bytes m_payload;
    uint8_t m_crc[Frame::CRC_SIZE] = {};
    size_t m_bodyFill = 0;
    uint16_t m_receivedCrc = 0;
    uint16_t m_computedCrc = 0;
};

// The payload that stands for the "rz" of a ZMODEM sender: an UpdateFirmware
// request (command item 7).
Bytes zmodemStartPayload();

} // namespace Z2151
