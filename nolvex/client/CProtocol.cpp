/*
 * Builds one outgoing frame and parses one incoming frame in two fixed buffers. A payload is a run
 * of items, each a tag byte, a big-endian 16-bit length and the data. Sending goes clearPacket,
 * the add calls, then sendPacket; receiving fills the input buffer through readFrame, after which
 * the load calls search it with findItem. The status in State gates most loads, so a failed send
 * or receive also makes an earlier answer unreadable.
 */
#include "CProtocol.h"

#include <array>
#include <cstring>

#include "Log.h"

namespace nfc {
namespace {

// Entry i is the CRC register after shifting the byte i through eight steps. For i = 1 the
// register 0x0100 reaches 0x8000 after seven shifts, and the eighth pushes that bit out and leaves
// 0x1021.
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

constexpr auto CRC_TABLE = makeCrcTable();

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The transport time-out of a receive: the caller's plus 500 ms, unless the
// sum would overflow.
uint32_t transportTimeout(uint32_t ms) { return ms > 0xFFFFFE0Au ? ms : ms + 500; }

} // namespace

struct CProtocol::State {
    uint8_t out[BUFFER_SIZE];
    uint8_t in[BUFFER_SIZE];
    CTransport* transport;
    Status status = OK;
    // Payload bytes while building, but the whole frame length once sendPacket has run.
    uint32_t outLength = 0;
    bool received = false;     // the received payload lies at in + HEADER_SIZE
    uint16_t inLength = 0;
};

uint16_t CProtocol::crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = uint16_t(crc << 8) ^ CRC_TABLE[uint8_t(crc >> 8) ^ data[i]];
    return crc;
}

CProtocol::CProtocol(CTransport& transport) : m_state(std::make_unique<State>())
{
    m_state->transport = &transport;
}

CProtocol::~CProtocol() = default;

void CProtocol::clearPacket()
{
    m_state->outLength = 0;
}

// Appends one item behind those already there; a refused item leaves the packet unchanged. The
// limit counts the item's own header, so an empty packet takes at most 4088 data bytes: 3 + 4088 =
// 4091.
bool CProtocol::addToPacket(uint8_t tag, uint16_t length, const uint8_t* data)
{
    State& s = *m_state;
    if (s.outLength + HEADER_SIZE + length > MAX_PAYLOAD || (length && !data))
        return false;
    uint8_t* p = s.out + HEADER_SIZE + s.outLength;
    p[0] = tag;
    putBe16(p + 1, length);
    if (length)
        std::memcpy(p + HEADER_SIZE, data, length);
    s.outLength += HEADER_SIZE + length;
    return true;
}

// Integers always take four big-endian bytes, the only length the integer load accepts: 60000 goes
// out as 00 00 EA 60.
bool CProtocol::addToPacket(uint8_t tag, uint32_t value)
{
    const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    return addToPacket(tag, 4, bytes);
}

// The operation is a one-byte item, not a four-byte integer; loadOperationFromPacket insists on
// that length.
bool CProtocol::addOperationToPacket(uint8_t operation)
{
    return addToPacket(Tag::OPERATION, 1, &operation);
}

bool CProtocol::sendPacket()
{
    State& s = *m_state;
    const uint16_t length = uint16_t(s.outLength);
    s.out[0] = START;
    putBe16(s.out + 1, length);
    // The CRC covers the start byte and length as well as the payload, so both must be written
    // first. MAX_PAYLOAD leaves room for its two bytes. A lone operation item gives a payload of 4
    // and a frame of 9 bytes.
    putBe16(s.out + HEADER_SIZE + length, crc16(s.out, HEADER_SIZE + length));
    // From here outLength no longer marks the end of the items, so clearPacket must run before
    // another packet is built, even if the send fails.
    s.outLength = length + HEADER_SIZE + CRC_SIZE;
    if (!s.transport->isOpened()) {
        s.status = NOT_OPENED;
        return false;
    }
    if (!s.transport->send(s.out, s.outLength)) {
        s.status = SEND_ERROR;
        return false;
    }
    return true;
}

// Hunts for a start byte with a non-zero length, reads the rest of that frame and checks its CRC.
// Noise and damaged frames are skipped; a receive that yields nothing or a frame too big for the
// buffer ends the search.
bool CProtocol::readFrame()
{
    State& s = *m_state;
    CTransport& t = *s.transport;
    uint8_t* in = s.in;
    size_t fill = 0;
    for (;;) {
        const uint32_t got = t.recv(in + fill, 3);
        if (got == 0)
            return false;
        fill += got;

        size_t start = 0;
        bool found = false;
        for (; start + HEADER_SIZE <= fill; ++start)
            if (in[start] == START && be16(in + start + 1) != 0) {
                found = true;
                break;
            }
        if (!found) {
            // The last two bytes may be the beginning of a header whose third byte has not
            // arrived, so they are kept and moved to the front.
            if (fill > 2) {
                std::memmove(in, in + fill - 2, 2);
                fill = 2;
            }
            continue;
        }
        std::memmove(in, in + start, fill - start);
        fill -= start;

        const size_t length = be16(in + 1);
        const size_t total = length + HEADER_SIZE + CRC_SIZE;
        if (total > BUFFER_SIZE) {
            logError("Input packet is overflowed input buffer");
            return false;
        }
        // At most 5 bytes are buffered here (2 kept plus 3 read), while the shortest frame has 1 +
        // 3 + 2 = 6, so total - fill starts above zero.
        while (fill < total) {
            const uint32_t n = t.recv(in + fill, uint32_t(total - fill));
            if (n == 0)
                return false;
            fill += n;
        }
        if (crc16(in, HEADER_SIZE + length) == be16(in + HEADER_SIZE + length)) {
            s.inLength = uint16_t(length);
            return true;
        }
        fill = 0; // a damaged frame is dropped with everything read so far
    }
}

bool CProtocol::recvPacket(Status* status, uint32_t timeoutMs)
{
    State& s = *m_state;
    s.transport->setRecvTimeout(transportTimeout(timeoutMs));
    s.received = false;
    if (!readFrame()) {
        s.status = RECEIVE_ERROR;
        return false;
    }
    // Both fields must be set before the STATUS lookup, because readable() tests them. If the item
    // is absent, NO_STATUS then blocks the later value loads. A null status pointer skips the
    // lookup.
    s.received = true;
    s.status = OK;
    if (status) {
        uint32_t value = 0;
        if (!loadFromPacket(Tag::STATUS, &value)) {
            s.status = NO_STATUS;
            return false;
        }
        *status = Status(value);
    }
    return true;
}

// Looks for a frame with a time-out of 1 and requires no STATUS item. The short time-out stays set
// on the transport until the next recvPacket.
bool CProtocol::peekPacket()
{
    State& s = *m_state;
    s.transport->setRecvTimeout(1);
    s.received = false;
    if (!readFrame()) {
        s.status = RECEIVE_ERROR;
        return false;
    }
    s.received = true;
    s.status = OK;
    return true;
}

const uint8_t* CProtocol::payloadBegin() const
{
    return m_state->in + HEADER_SIZE;
}

const uint8_t* CProtocol::payloadEnd() const
{
    // Without a received frame the range is empty, so findItem finds nothing in stale bytes.
    return m_state->received ? payloadBegin() + m_state->inLength : payloadBegin();
}

bool CProtocol::readable() const
{
    return m_state->status == OK && m_state->received;
}

const uint8_t* CProtocol::findItem(uint8_t tag, const uint8_t* from) const
{
    const uint8_t* end = payloadEnd();
    const uint8_t* p = from ? from : payloadBegin();
    if (p < payloadBegin() || p > end)
        return nullptr;
    while (end - p >= ptrdiff_t(HEADER_SIZE)) {
        const uint16_t length = be16(p + 1);
        // A length running past the payload end stops the search, so a returned item lies wholly
        // inside the payload. With 5 bytes left, an item claiming 4 data bytes is refused, as only
        // 2 follow its header.
        if (end - (p + HEADER_SIZE) < ptrdiff_t(length))
            return nullptr;
        if (p[0] == tag)
            return p;
        p += HEADER_SIZE + length;
    }
    return nullptr;
}

bool CProtocol::loadOperationFromPacket(uint8_t* operation) const
{
    // Tests received rather than readable(), so the operation can still be read after recvPacket
    // ended with NO_STATUS.
    if (!operation || !m_state->received)
        return false;
    const uint8_t* item = findItem(Tag::OPERATION, nullptr);
    if (!item || be16(item + 1) != 1)
        return false;
    *operation = item[HEADER_SIZE];
    return true;
}

bool CProtocol::loadFromPacketAt(uint8_t tag, const uint8_t* from, uint32_t* value, const uint8_t** next) const
{
    if (!value || !readable())
        return false;
    const uint8_t* item = findItem(tag, from);
    if (!item || be16(item + 1) != 4)
        return false;
    const uint8_t* d = item + HEADER_SIZE;
    *value = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
    // The position just behind this item, to be passed as from when looking for the next one.
    if (next)
        *next = d + 4;
    return true;
}

// Hands out a pointer into the input buffer, not a copy; the next receive or assign overwrites
// those bytes. Unlike the integer overload, from may not be null, hence payloadBegin() in
// loadFromPacket.
bool CProtocol::loadFromPacketAt(uint8_t tag, const uint8_t* from, const uint8_t** data, uint16_t* length) const
{
    if (!from || !data || !length || !readable())
        return false;
    const uint8_t* item = findItem(tag, from);
    if (!item)
        return false;
    *data = item + HEADER_SIZE;
    *length = be16(item + 1);
    return true;
}

bool CProtocol::loadFromPacket(uint8_t tag, uint32_t* value) const
{
    return loadFromPacketAt(tag, nullptr, value, nullptr);
}

bool CProtocol::loadFromPacket(uint8_t tag, const uint8_t** data, uint16_t* length) const
{
    return loadFromPacketAt(tag, payloadBegin(), data, length);
}

Status CProtocol::getLastError() const
{
    return m_state->status;
}

void CProtocol::assign(const CProtocol& other)
{
    if (&other == this)
        return;
    // The whole state is copied, buffers included, so this object's own transport is saved and put
    // back.
    CTransport* transport = m_state->transport;
    *m_state = *other.m_state;
    m_state->transport = transport;
}

} // namespace nfc
