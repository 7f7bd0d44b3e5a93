// Orsine's further Elatec reader calls and the protocol's check sum steps.
// Each call is one row: function code, parameter bytes, how the reply is
// judged and what it hands back.
#include "Elatec/elatec.h"

namespace {

using Bytes = Elatec::Bytes;

// Appends the low byte first, so 0x1234 goes out as 34 12.
void le16(Bytes& out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// Low byte first like le16: the value 1 goes out as 01 00 00 00.
void le32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// The inverse of le32. It starts at the highest byte, so each later byte shifts the earlier ones
// up: 78 56 34 12 gives 0x12345678. There is no length check, so the caller must make sure that
// four bytes exist from at onwards.
uint32_t readLE32(const Bytes& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | bytes[at + size_t(i)];
    return value;
}

// Takes the first part by value, so a temporary header can grow in place and be handed back while
// the second part stays as it was.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// One byte's step of a bit-reflected CRC-16. The byte enters at the low end and eight bits are
// shifted out there; each 1 that leaves folds in 0x8408, the reversed form of polynomial 0x1021.
uint16_t PRS::CRC(uint16_t running, uint8_t byte)
{
    running ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        running = (running & 1) ? uint16_t((running >> 1) ^ 0x8408) : uint16_t(running >> 1);
    return running;
}

// Starts at 0xFFFF and applies no final inversion, so an empty input gives 0xFFFF. The same result
// comes from feeding the bytes one at a time to the overload above from that start value.
uint16_t PRS::CRC(const Bytes& bytes)
{
    uint16_t crc = 0xFFFF;
    for (const uint8_t b : bytes)
        crc = CRC(crc, b);
    return crc;
}

// The calls here all go through this one. Zero from xfer means success, and an empty parameter
// list is passed as a null pointer. The reply is collected in a local first, so the caller's
// buffer keeps its old content when the transfer fails.
bool Elatec::transfer(uint16_t function, const Bytes& parameters, Bytes& reply)
{
    Bytes answer;
    if (m_prs->xfer(function, parameters.empty() ? nullptr : &parameters, &answer) != 0)
        return false;
    reply = std::move(answer);
    return true;
}

// Byte 0 of the reply is the result, and any value but 0 is success. The minimum counts the data
// bytes after it: with a minimum of 4, a reply of 4 bytes fails and one of 5 passes. On failure
// data is left untouched.
bool Elatec::resultCall(uint16_t function, const Bytes& parameters, Bytes& data, size_t minimum)
{
    Bytes reply;
    if (!transfer(function, parameters, reply) || reply.empty() || reply.size() <= minimum || reply[0] == 0)
        return false;
    // Drops the result byte, so callers index their data from 0.
    data.assign(reply.begin() + 1, reply.end());
    return true;
}

// --- Calls judged by the transfer alone -----------------------------------

bool Elatec::transfer(uint16_t function, const Bytes& parameters)
{
    // The reply is received and thrown away; a result byte in it has no influence on the outcome.
    Bytes reply;
    return transfer(function, parameters, reply);
}

// Any first byte is accepted, 0 included, because here it is the output and not a verdict. Further
// bytes are ignored, and out keeps its value on failure.
bool Elatec::firstByte(uint16_t function, const Bytes& parameters, uint8_t& out)
{
    Bytes reply;
    if (!transfer(function, parameters, reply) || reply.empty())
        return false;
    out = reply[0];
    return true;
}

bool Elatec::DiagLEDOn() { return transfer(0x0408, {}); }
bool Elatec::DiagLEDOff() { return transfer(0x0409, {}); }
bool Elatec::DiagLEDToggle() { return transfer(0x040A, {}); }
bool Elatec::turnOnLED(uint8_t mask) { return transfer(0x0411, Bytes{mask}); }

// Five parameter bytes: mask 1 with 500 ms on and 250 ms off goes out as 01 F4 01 FA 00.
bool Elatec::blinkLED(uint8_t mask, uint16_t onMs, uint16_t offMs)
{
    Bytes p{mask};
    le16(p, onMs);
    le16(p, offMs);
    return transfer(0x0412, p);
}

// Eight parameter bytes: the time, then a fixed 32-bit 1. For 1000 ms that is E8 03 00 00 01 00 00
// 00.
bool Elatec::sleep(uint32_t ms)
{
    Bytes p;
    le32(p, ms);
    le32(p, 1);
    return transfer(0x0007, p);
}

bool Elatec::GPIOConfigureOutputs(uint8_t bits, uint8_t pull, uint8_t outputType)
{
    return transfer(0x0400, (Bytes{bits, pull, outputType}));
}
bool Elatec::GPIOConfigureInputs(uint8_t bits, uint8_t pull) { return transfer(0x0401, (Bytes{bits, pull})); }
bool Elatec::GPIOSetBits(uint8_t bits) { return transfer(0x0402, Bytes{bits}); }
bool Elatec::GPIOClearBits(uint8_t bits) { return transfer(0x0403, Bytes{bits}); }
bool Elatec::GPIOToggleBits(uint8_t bits) { return transfer(0x0404, Bytes{bits}); }

bool Elatec::GPIOBlinkBits(uint8_t bits, uint16_t onMs, uint16_t offMs)
{
    Bytes p{bits};
    le16(p, onMs);
    le16(p, offMs);
    return transfer(0x0405, p);
}

// The key length travels in one byte before the key, so a 16-byte key is announced as 0x10 and a
// key must stay below 256 bytes. Success means only that the transfer worked.
bool Elatec::Crypto_init(uint8_t mode, const Bytes& key)
{
    return transfer(0x0E00, concat(Bytes{0x00, mode, uint8_t(key.size())}, key));
}
bool Elatec::Crypto_resetInitVector() { return transfer(0x0E03, Bytes{0x00}); }

// --- Calls that read the first reply byte as their output -----------------

bool Elatec::DiagLEDIsOn(uint8_t& state) { return firstByte(0x040B, {}, state); }
bool Elatec::getDeviceType(uint8_t& type) { return firstByte(0x0006, {}, type); }
bool Elatec::rng(uint8_t& byte) { return firstByte(0x0101, Bytes{0x30}, byte); }
bool Elatec::GPIOTestBit(uint8_t bit, uint8_t& state) { return firstByte(0x0406, Bytes{bit}, state); }

// Stricter than resultCall: the first reply byte must be exactly 1, not just nonzero. The list is
// preceded by its length in one byte.
bool Elatec::setParameters(const Bytes& parameters)
{
    Bytes reply;
    return transfer(0x0009, concat(Bytes{uint8_t(parameters.size())}, parameters), reply) && !reply.empty() &&
           reply[0] == 1;
}

// There is no result byte here, so the error starts at reply byte 0. Bytes past the fourth are
// ignored, and a shorter reply fails without touching error.
bool Elatec::getLastError(Bytes& error)
{
    Bytes reply;
    if (!transfer(0x000A, {}, reply) || reply.size() < 4)
        return false;
    error.assign(reply.begin(), reply.begin() + 4);
    return true;
}

namespace {
bool masks(const Bytes& reply, uint32_t& low, uint32_t& high)
{
    // A reply too short for both masks still counts as done; they stay.
    if (reply.size() >= 8) {
        low = readLE32(reply, 0);
        high = readLE32(reply, 4);
    }
    return true;
}
} // namespace

// Since a short reply also returns true, a caller that must tell it apart has to preset both
// masks.
bool Elatec::getTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency)
{
    Bytes reply;
    return transfer(0x0503, {}, reply) && masks(reply, lowFrequency, highFrequency);
}

bool Elatec::getSupportedTagTypes(uint32_t& lowFrequency, uint32_t& highFrequency)
{
    Bytes reply;
    return transfer(0x0504, {}, reply) && masks(reply, lowFrequency, highFrequency);
}

// --- Calls with a result byte ---------------------------------------------

bool Elatec::MifareClassic_login(const Bytes& key, uint8_t keyType, uint8_t block)
{
    // Only the result byte matters to the caller; data exists because resultCall needs somewhere
    // to put the rest. The key goes first and carries no length.
    Bytes data;
    return resultCall(0x0B00, concat(key, Bytes{keyType, block}), data);
}

bool Elatec::MifareClassic_readDataBlock(uint8_t block, Bytes& data)
{
    return resultCall(0x0B01, Bytes{block}, data);
}

bool Elatec::MifareClassic_writeDataBlock(uint8_t block, const Bytes& data)
{
    Bytes out;
    return resultCall(0x0B02, concat(Bytes{block}, data), out);
}

// The minimum of 4 is what lets readLE32 read without a check of its own. The four bytes are taken
// as a signed number, so FF FF FF FF becomes -1.
bool Elatec::MifareClassic_readValueBlock(uint8_t block, int32_t& value)
{
    Bytes data;
    if (!resultCall(0x0B03, Bytes{block}, data, 4))
        return false;
    value = int32_t(readLE32(data, 0));
    return true;
}

// The cast keeps the two's complement bits, so -2 goes out as FE FF FF FF and readValueBlock turns
// it back into -2.
bool Elatec::MifareClassic_writeValueBlock(uint8_t block, int32_t value)
{
    Bytes p{block}, out;
    le32(p, uint32_t(value));
    return resultCall(0x0B04, p, out);
}

// The amount is unsigned; the direction lies in the function code alone, which is the one
// difference from the decrement call.
bool Elatec::MifareClassic_incrementValueBlock(uint8_t block, uint32_t amount)
{
    Bytes p{block}, out;
    le32(p, amount);
    return resultCall(0x0B05, p, out);
}

bool Elatec::MifareClassic_decrementValueBlock(uint8_t block, uint32_t amount)
{
    Bytes p{block}, out;
    le32(p, amount);
    return resultCall(0x0B06, p, out);
}

bool Elatec::MifareClassic_copyValueBlock(uint8_t from, uint8_t to)
{
    Bytes out;
    return resultCall(0x0B07, Bytes{from, to}, out);
}

bool Elatec::MifareUltralight_readPage(uint8_t page, Bytes& data)
{
    return resultCall(0x0C00, Bytes{page}, data);
}

bool Elatec::MifareUltralight_writePage(uint8_t page, const Bytes& data)
{
    Bytes out;
    return resultCall(0x0C01, concat(Bytes{page}, data), out);
}

bool Elatec::MifareUltralightC_authenticate(const Bytes& key)
{
    Bytes out;
    return resultCall(0x0C02, key, out);
}

// The data length is sent in one byte, so data must stay below 256 bytes.
bool Elatec::MifareUltralightC_authenticateSAM(uint8_t slot, uint8_t keyNumber, const Bytes& data)
{
    Bytes out;
    return resultCall(0x0C03, concat(Bytes{slot, keyNumber, uint8_t(data.size())}, data), out);
}

bool Elatec::MifareUltralightC_writeKeyFromSAM(uint8_t slot, uint8_t keyNumber, const Bytes& data)
{
    Bytes out;
    return resultCall(0x0C04, concat(Bytes{slot, keyNumber, uint8_t(data.size())}, data), out);
}

// With a minimum of 1, a good result byte that no page data follows counts as a failure.
bool Elatec::MifareUltralightEV1_fastRead(uint8_t firstPage, uint8_t lastPage, Bytes& data)
{
    return resultCall(0x0C05, Bytes{firstPage, lastPage}, data, 1);
}

// Needs at least one byte after the result even though that data is dropped.
bool Elatec::MifareUltralightEV1_incrCounter(uint8_t counter, uint32_t amount)
{
    Bytes p{counter}, out;
    le32(p, amount);
    return resultCall(0x0C06, p, out, 1);
}

bool Elatec::MifareUltralightEV1_readCounter(uint8_t counter, uint32_t& value)
{
    Bytes data;
    if (!resultCall(0x0C07, Bytes{counter}, data, 4))
        return false;
    value = readLE32(data, 0);
    return true;
}

// The 32 is a lower bound, not an exact length: a longer reply is handed over whole.
bool Elatec::MifareUltralightEV1_readSignature(Bytes& signature)
{
    return resultCall(0x0C08, {}, signature, 32);
}

bool Elatec::MifareUltralightEV1_getVersion(Bytes& version)
{
    return resultCall(0x0C09, {}, version, 8);
}

// Both parts go out back to back with no length between them, so their sizes must already be
// right.
bool Elatec::MifareUltralightEV1_pwdAuth(const Bytes& password, const Bytes& acknowledgement)
{
    Bytes out;
    return resultCall(0x0C0A, concat(password, acknowledgement), out);
}

// True means that the flag was read; its value is passed on unjudged.
bool Elatec::MifareUltralightEV1_checkTearingEvent(uint8_t counter, uint8_t& flag)
{
    Bytes data;
    if (!resultCall(0x0C0B, Bytes{counter}, data, 1))
        return false;
    flag = data[0];
    return true;
}

// Works in place: data is sent behind a 0x00 and its one-byte length, then replaced by the reply
// without its first byte. That byte is not judged, unlike in resultCall, and a reply of one byte
// leaves data empty and still returns true.
bool Elatec::cipherCall(uint16_t function, Bytes& data)
{
    Bytes reply;
    if (!transfer(function, concat(Bytes{0x00, uint8_t(data.size())}, data), reply) || reply.empty())
        return false;
    data.assign(reply.begin() + 1, reply.end());
    return true;
}

bool Elatec::Crypto_encrypt(Bytes& data) { return cipherCall(0x0E01, data); }
bool Elatec::Crypto_decrypt(Bytes& data) { return cipherCall(0x0E02, data); }

// Slots are numbered from 0x20 on the wire, so slot 1 is sent as 0x21. At least three status bytes
// must follow the result.
bool Elatec::ISO7816_getSlotStatus(int slot, Bytes& status)
{
    return resultCall(0x1000, Bytes{uint8_t(slot + 0x20)}, status, 3);
}
