/*
 * Stores messages as ordered lists of tagged items, converts them to and from bytes, and wraps
 * such bytes in frames with a CRC. Outgoing data go from the push methods through serialize() to
 * Frame::build(). Incoming bytes pass through FrameScanner, whose finished payload can be given to
 * Message::deserialize() and then taken apart with the pop methods. The scanner keeps its state
 * between calls, so a frame may arrive in pieces, but each feed() uses at most wanted() bytes. It
 * also reports the two-byte sequence 'r', 'z' found outside a frame.
 */
#include "Z2151/Message.h"

#include "String.h"

#include <algorithm>
#include <array>

namespace Z2151 {

namespace {

// One tag byte and a two-byte length, high byte first.
constexpr size_t ITEM_HEADER = 3;

// An empty value gives 0, and a short one is read as if it had leading zeros.
uint32_t readBigEndian(const Bytes& value)
{
    uint32_t number = 0;
    for (uint8_t b : value)
        number = (number << 8) | b; // older bytes shift out: the last 4 count
    return number;
}

// Each entry is the CRC effect of one byte in the high half of the register. Entry 1 starts as
// 0x0100, reaches 0x8000 after seven shifts, and the eighth makes it 0x1021.
constexpr std::array<uint16_t, 256> makeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CRC_TABLE = makeCrcTable();

} // namespace

// --- Message -------------------------------------------------------------

MessagePtr Message::make()
{
    return std::make_shared<Message>();
}

// The parse result is not returned: a malformed payload still yields a message, marked as not
// valid and holding the items before the bad one.
MessagePtr Message::make(const Bytes& payload)
{
    auto message = make();
    message->deserialize(payload);
    return message;
}

void Message::pushInt(int tag, int width, uint32_t value)
{
    // Limits the item to the 4 bytes a uint32_t can fill; a negative width gives an empty item.
    width = std::clamp(width, 0, 4);
    Tlv item{tag, width, Bytes(size_t(width))};
    // Filled from the last byte backwards, so the value ends up high byte first and excess high
    // bits are dropped: 0x12345 with width 2 is stored as 23 45.
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        item.value[size_t(i)] = uint8_t(value);
    m_items.push_back(std::move(item));
}

void Message::pushVec(int tag, const Bytes& bytes)
{
    m_items.push_back(Tlv{tag, int(bytes.size()), bytes});
}

void Message::pushStr(int tag, const std::string& text)
{
    m_items.push_back(Tlv{tag, int(text.size()), Bytes(text.begin(), text.end())});
}

// Finds the first item with the tag. Duplicates are allowed, and later ones are reached only after
// the earlier ones are popped.
std::vector<Message::Tlv>::const_iterator Message::findTVL(int tag) const
{
    return std::find_if(m_items.begin(), m_items.end(), [tag](const Tlv& t) { return t.tag == tag; });
}

// The pointer refers into m_items, so any push, pop or deserialize may leave it dangling.
const Message::Tlv* Message::find(int tag) const
{
    auto it = findTVL(tag);
    return it == m_items.end() ? nullptr : &*it;
}

// Removes the first matching item, so repeated calls return duplicates in their order. A missing
// tag and an empty item both give an empty result; use contains() first to tell them apart.
Bytes Message::popVec(int tag)
{
    auto it = std::find_if(m_items.begin(), m_items.end(), [tag](const Tlv& t) { return t.tag == tag; });
    if (it == m_items.end())
        return {};
    Bytes value = std::move(it->value);
    m_items.erase(it);
    return value;
}

// Gives 0 for a missing tag too. Values from 0x80000000 up come out negative.
int Message::popInt(int tag)
{
    return int(readBigEndian(popVec(tag)));
}

std::string Message::popStr(int tag)
{
    const Bytes value = popVec(tag);
    return std::string(value.begin(), value.end());
}

// Appends to out without clearing it. An item with tag 5 and value 12 34 becomes 05 00 02 12 34.
void Message::serializeTo(Bytes& out) const
{
    for (const Tlv& item : m_items) {
        out.push_back(uint8_t(item.tag));
        out.push_back(uint8_t(item.length >> 8));
        out.push_back(uint8_t(item.length));
        out.insert(out.end(), item.value.begin(), item.value.end());
    }
}

Bytes Message::serialize() const
{
    size_t size = 0;
    for (const Tlv& item : m_items)
        size += ITEM_HEADER + item.value.size();
    Bytes out;
    out.reserve(size);
    serializeTo(out);
    return out;
}

bool Message::deserialize(const Bytes& payload)
{
    return deserialize(payload.data(), payload.size());
}

// Replaces the current items. An empty payload is valid and gives no items; on a truncated one,
// the items already parsed are kept and m_valid becomes false.
bool Message::deserialize(const uint8_t* payload, size_t size)
{
    m_items.clear();
    size_t at = 0;
    while (at < size) {
        if (size - at < ITEM_HEADER) {
            m_valid = false;
            return false;
        }
        const size_t length = size_t(payload[at + 1]) << 8 | payload[at + 2];
        const uint8_t* value = payload + at + ITEM_HEADER;
        // Compares with what is left instead of adding to the position, and does so before any
        // value byte is read. The subtraction cannot wrap, since a full header was checked above.
        if (size - at - ITEM_HEADER < length) {
            m_valid = false;
            return false;
        }
        m_items.push_back(Tlv{payload[at], int(length), Bytes(value, value + length)});
        at += ITEM_HEADER + length;
    }
    m_valid = true;
    return true;
}

bool Message::contains(int tag) const
{
    return find(tag) != nullptr;
}

// An empty list of tags gives true.
bool Message::contains(std::initializer_list<int> tags) const
{
    return std::all_of(tags.begin(), tags.end(), [this](int tag) { return contains(tag); });
}

std::vector<int> Message::tags() const
{
    std::vector<int> out;
    out.reserve(m_items.size());
    for (const Tlv& item : m_items)
        out.push_back(item.tag);
    return out;
}

// --- Frame ---------------------------------------------------------------

uint16_t Frame::crc16(const uint8_t* data, size_t size, uint16_t crc)
{
    for (size_t i = 0; i < size; ++i)
        crc = uint16_t((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// An empty result means the payload was too long; a valid frame is never empty, even for an empty
// payload.
Bytes Frame::build(const Bytes& payload)
{
    if (payload.size() > MAX_PAYLOAD)
        return {};
    Bytes frame;
    frame.reserve(HEADER_SIZE + payload.size() + CRC_SIZE);
    frame.push_back(START);
    frame.push_back(uint8_t(payload.size() >> 8));
    frame.push_back(uint8_t(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Taken before the CRC bytes are appended, so it covers the start byte, the length and the
    // payload, just as FrameScanner::finish() computes it.
    const uint16_t crc = crc16(frame);
    frame.push_back(uint8_t(crc >> 8));
    frame.push_back(uint8_t(crc));
    return frame;
}

// Read as a message, this is one item: tag 1, length 1, value 7.
Bytes zmodemStartPayload()
{
    return String::fromHex("01000107");
}

// --- FrameScanner --------------------------------------------------------

size_t FrameScanner::wanted() const
{
    // While hunting, one byte at a time is wanted, so nothing after a possible frame start is
    // taken too early. An empty payload still leaves the CRC bytes to wait for.
    switch (m_state) {
    case State::Length:
        return Frame::HEADER_SIZE - m_headerFill;
    case State::Body:
        return m_length + Frame::CRC_SIZE - m_bodyFill;
    default:
        return 1;
    }
}

// Leaves the payload and both CRC values alone, so they can still be read after finish() has
// called this.
void FrameScanner::reset()
{
    m_state = State::Hunt;
    m_headerFill = 0;
    m_bodyFill = 0;
    m_length = 0;
}

FrameScanner::Event FrameScanner::scan(uint8_t byte)
{
    // After an 'r' that is not followed by 'z' the byte is looked at again:
    // it may itself start a frame.
    if (m_state == State::AfterR) {
        if (byte == 'z') {
            m_state = State::Hunt;
            return Event::ZmodemStart;
        }
        // The bytes 'r', 'r', 'z' therefore still report a ZMODEM start: the second 'r' fails as a
        // 'z' but is then taken as a new first letter.
        m_state = State::Hunt;
    }
    if (byte == Frame::START) {
        m_state = State::Length;
        // The start byte counts as the first header byte, so only the length bytes are still
        // wanted.
        m_headerFill = 1;
    } else if (byte == 'r') {
        m_state = State::AfterR;
    }
    return Event::None;
}

FrameScanner::Event FrameScanner::finish()
{
    m_receivedCrc = uint16_t(m_crc[0] << 8 | m_crc[1]);
    // The CRC of the header is passed on as the starting value for the payload, which equals one
    // run over both.
    m_computedCrc = Frame::crc16(m_payload, Frame::crc16(m_header, Frame::HEADER_SIZE));
    reset();
    return m_receivedCrc == m_computedCrc ? Event::Frame : Event::CrcError;
}

// Bytes beyond wanted() are ignored and not reported, so the caller should ask wanted() before
// each call and pass no more than that.
FrameScanner::Event FrameScanner::feed(const uint8_t* data, size_t size)
{
    size = std::min(size, wanted());
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        switch (m_state) {
        case State::Hunt:
        case State::AfterR:
            if (const Event e = scan(byte); e != Event::None)
                return e;
            break;
        case State::Length:
            m_header[m_headerFill++] = byte;
            if (m_headerFill == Frame::HEADER_SIZE) {
                // High byte first: 01 02 means 258 payload bytes. The previous payload is
                // discarded here, so it stays readable until the next header is complete.
                m_length = size_t(m_header[1]) << 8 | m_header[2];
                m_payload.clear();
                m_payload.reserve(m_length);
                m_bodyFill = 0;
                m_state = State::Body;
            }
            break;
        case State::Body: {
            // Copy the rest of this group in one go.
            const size_t take = std::min(size - i, wanted());
            for (size_t k = 0; k < take; ++k, ++m_bodyFill) {
                if (m_bodyFill < m_length)
                    m_payload.push_back(data[i + k]);
                else
                    m_crc[m_bodyFill - m_length] = data[i + k];
            }
            // One less than was copied, because the loop adds the last step itself.
            i += take - 1;
            if (m_bodyFill == m_length + Frame::CRC_SIZE)
                return finish();
            break;
        }
        }
    }
    return Event::None;
}

} // namespace Z2151
