/*
 * Turns each reader operation into a parameter byte string, sends it through PRS::xfer and unpacks
 * the answer. Requests pass through call(), which accepts only result code 0 and hands on the
 * bytes after it. Many replies then carry a second success flag in their first byte, and there
 * non-zero means success; flagged() tests it together with the minimum length the later indexing
 * relies on. Outputs are cut from a local reply, so a refused answer leaves them alone unless the
 * method cleared or set them earlier. The only state is the PRS link.
 */
#include "Elatec/elatec.h"

namespace {

using Bytes = Elatec::Bytes;

// Lengths travel in one byte (contactless frames) or two (contact data); a
// longer input would go out with a wrong length, so it is refused unsent.
constexpr size_t MaxFrame = 0xFF;
constexpr size_t MaxData = 0xFFFF;

// Contact slots are addressed as 0x20 + slot number.
uint8_t slotByte(int slot)
{
    // The slot is not range-checked here, so callers must pass a valid one; slot 1 gives 0x21.
    return uint8_t(0x20 + slot);
}

// Appends element by element: inserting a range into a one-byte vector
// trips a false -Warray-bounds in GCC 12.
void append(Bytes& to, const Bytes& bytes)
{
    to.reserve(to.size() + bytes.size());
    for (uint8_t b : bytes)
        to.push_back(b);
}

void appendLE16(Bytes& bytes, uint16_t value)
{
    bytes.push_back(uint8_t(value & 0xFF));
    bytes.push_back(uint8_t(value >> 8));
}

// Low byte first: 0x12345678 is appended as 78 56 34 12.
void appendLE32(Bytes& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(uint8_t(value >> shift));
}

// At least `minimum` bytes and a success flag in byte 0.
bool flagged(const Bytes& reply, size_t minimum)
{
    // The second size test keeps reply[0] in bounds should minimum be 0.
    return reply.size() >= minimum && reply.size() >= 1 && reply[0] != 0;
}

// Copies the half-open range [from, end). The caller must have checked that from <= end <=
// reply.size(); equal bounds give an empty result.
Bytes tail(const Bytes& reply, size_t from, size_t end)
{
    return Bytes(reply.begin() + ptrdiff_t(from), reply.begin() + ptrdiff_t(end));
}

} // namespace

// PRS probes the framings during construction, so this blocks on the port. Finding none does not
// throw: mode() then returns PRS::Undetected, which the caller has to check.
Elatec::Elatec(const std::string& port) : m_prs(std::make_unique<PRS>(port, PRS::Detect)) {}

Elatec::~Elatec() = default;

bool Elatec::call(Function function, const Bytes& parameters, Bytes& reply)
{
    Bytes answer;
    // xfer returns the reader's result byte or its own failure code, so anything but 0 counts as
    // failure. A successful reply may still be empty, which is why callers test its size before
    // indexing.
    if (m_prs->xfer(function, &parameters, &answer) != 0)
        return false;
    reply = std::move(answer);
    return true;
}

bool Elatec::callNoReply(Function function, const Bytes& parameters)
{
    Bytes unused;
    return call(function, parameters, unused);
}

bool Elatec::reset()
{
    return callNoReply(Reset, {});
}

bool Elatec::getVersionString(std::string& text)
{
    Bytes r;
    if (!call(GetVersionString, {0xFF}, r) || r.empty())
        return false;
    // The first byte is dropped without being compared to the text length; a one-byte reply gives
    // an empty string and still succeeds.
    text.assign(r.begin() + 1, r.end());
    return true;
}

bool Elatec::getUSBType(USBType_t& type)
{
    Bytes r;
    if (!call(GetUSBType, {}, r) || r.empty())
        return false;
    type = USBType_t(r[0]);
    return true;
}

bool Elatec::getDeviceUID(Bytes& uid)
{
    // No length check here: a reply with nothing after the result code succeeds with an empty uid.
    return call(GetDeviceUID, {}, uid);
}

bool Elatec::beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs)
{
    Bytes p{volume};
    appendLE16(p, frequency);
    appendLE16(p, onMs);
    appendLE16(p, offMs);
    return callNoReply(Beep, p);
}

bool Elatec::initLED(uint8_t mask)
{
    return callNoReply(InitLED, {mask});
}

bool Elatec::turnOffLED(uint8_t mask)
{
    return callNoReply(TurnOffLED, {mask});
}

bool Elatec::toogleLED(uint8_t mask)
{
    return callNoReply(ToggleLED, {mask});
}

bool Elatec::setRFOff()
{
    return callNoReply(SetRFOff, {});
}

bool Elatec::setTagTypes(uint32_t lowFrequency, uint32_t highFrequency)
{
    Bytes p;
    appendLE32(p, lowFrequency);
    appendLE32(p, highFrequency);
    return callNoReply(SetTagTypes, p);
}

bool Elatec::searchTag(Bytes& uid, uint8_t& type)
{
    Bytes r;
    if (!call(SearchTag, {0xFF}, r) || !flagged(r, 3))
        return false;
    type = r[1];
    // Byte 2 counts bits, so 56 becomes 7 UID bytes, read from offset 4; byte 3 is skipped. A
    // remainder below 8 bits is rounded off.
    const size_t length = r[2] / 8;
    if (r.size() < 4 + length)
        return false;
    uid = tail(r, 4, 4 + length);
    return true;
}

bool Elatec::ISO14443A_getATS(Bytes& ats)
{
    Bytes r;
    if (!call(GetATS, {0xFF}, r) || !flagged(r, 2))
        return false;
    ats = tail(r, 1, r.size());
    return true;
}

bool Elatec::ISO14443B_getATQB(Bytes& atqb)
{
    Bytes r;
    if (!call(GetATQB, {0xFF}, r) || !flagged(r, 2))
        return false;
    atqb = tail(r, 1, r.size());
    return true;
}

bool Elatec::ISO14443A_getATQA(Bytes& atqa)
{
    Bytes r;
    // The exact size lets callers index both bytes after success.
    if (!call(GetATQA, {}, r) || r.size() != 3 || r[0] == 0)
        return false;
    atqa = tail(r, 1, 3);
    return true;
}

bool Elatec::ISO14443A_getSAK(Bytes& sak)
{
    Bytes r;
    if (!call(GetSAK, {}, r) || r.size() != 2 || r[0] == 0)
        return false;
    sak = tail(r, 1, 2);
    return true;
}

bool Elatec::ISO14443_4_checkPresence()
{
    Bytes r;
    return call(CheckPresence, {}, r) && flagged(r, 1);
}

bool Elatec::ISO14443_3_TDX(const Bytes& send, Bytes* received)
{
    // Cleared ahead of the size check, so a refused send also leaves it empty. received must not
    // point at send, whose bytes would be lost before they are copied.
    if (received)
        received->clear();
    if (send.size() > MaxFrame)
        return false;
    // Sending 30 04 builds 02 30 04 FF 30 00: length, data, then the fixed trailer.
    Bytes p{uint8_t(send.size())};
    append(p, send);
    append(p, {0xFF, 0x30, 0x00});
    Bytes r;
    if (!call(TDX3, p, r) || !flagged(r, 2))
        return false;
    if (received)
        *received = tail(r, 2, r.size());
    return true;
}

bool Elatec::ISO14443_4_TDX(const Bytes& send, Bytes* received)
{
    if (send.size() > MaxFrame)
        return false;
    Bytes p{uint8_t(send.size())};
    append(p, send);
    p.push_back(0xFF);
    Bytes r;
    if (!call(TDX4, p, r) || !flagged(r, 2))
        return false;
    if (received)
        *received = tail(r, 2, r.size());
    return true;
}

bool Elatec::ISO7816_IccPowerOn(int slot, Bytes& atr, int& a, int& b)
{
    Bytes r;
    if (!call(IccPowerOn, {slotByte(slot), 0xFF, 0x00}, r) || !flagged(r, 4))
        return false;
    // Byte 1 is skipped and the last two bytes go to a and b. The minimum of 4 keeps the range
    // valid; at exactly 4 the ATR is empty.
    atr = tail(r, 2, r.size() - 2);
    a = r[r.size() - 2];
    b = r[r.size() - 1];
    return true;
}

bool Elatec::ISO7816_IccPowerOff(int slot, Bytes* reply)
{
    Bytes r;
    if (!call(IccPowerOff, {slotByte(slot)}, r) || !flagged(r, 4))
        return false;
    if (reply)
        *reply = tail(r, 1, r.size());
    return true;
}

bool Elatec::ISO7816_setCommSettings(int slot, const Bytes& settings)
{
    Bytes p{slotByte(slot)};
    // The settings go out unchanged, so the caller must supply the layout the reader's firmware
    // expects.
    append(p, settings);
    Bytes r;
    return call(SetCommSettings, p, r) && flagged(r, 1);
}

bool Elatec::ISO7816_transceive(int slot, const Bytes& send, Bytes& received)
{
    received.clear();
    if (send.size() > MaxData)
        return false;
    Bytes p{slotByte(slot)};
    appendLE16(p, uint16_t(send.size()));
    append(p, send);
    p.push_back(0xFF);
    Bytes r;
    if (!call(Transceive7816, p, r) || !flagged(r, 3))
        return false;
    // A reply of 01 02 00 90 00 has length 2 and yields 90 00. The subtraction below cannot wrap
    // because flagged() ensured 3 bytes; bytes beyond the stated length are ignored.
    const size_t length = size_t(r[1]) | size_t(r[2]) << 8;
    if (length > r.size() - 3)
        return false;
    received = tail(r, 3, 3 + length);
    return true;
}

bool Elatec::exchange7816(Function function, int slot, const Bytes& header, const Bytes* data,
                          uint16_t maxResponse, Bytes* response, int& sw)
{
    const size_t length = data ? data->size() : 0;
    if (length > MaxData)
        return false;
    Bytes p{slotByte(slot)};
    append(p, header);
    appendLE16(p, uint16_t(length));
    if (data)
        append(p, *data);
    // The response limit follows the command data, and a null data still sends a zero length, so
    // the field order stays fixed.
    appendLE16(p, maxResponse);
    Bytes r;
    if (!call(function, p, r) || !flagged(r, 5))
        return false;
    // The last two bytes are the status word, low byte first: 00 90 becomes sw 0x9000. Response
    // data lies between offset 3 and there, and is empty for a 5-byte reply.
    const size_t end = r.size() - 2;
    if (response)
        *response = tail(r, 3, end);
    sw = int(r[end + 1]) << 8 | r[end];
    return true;
}

bool Elatec::ISO7816_exchangeAPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw)
{
    return exchange7816(ExchangeAPDU, slot, header, data, 0x00FF, response, sw);
}

bool Elatec::ISO7816_exchangeTPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw)
{
    return exchange7816(ExchangeTPDU, slot, header, data, 0x0080, response, sw);
}
