// Client calls of the MIFARE Classic, Ultralight, ST tag and MIFARE Plus
// classes; every answer is awaited with the default time-out.
#include "CMifareClassic.h"
#include "CMifarePlus.h"
#include "CMifareUltralight.h"
#include "CStmTag.h"
#include "ClientCall.h"
#include "Operation.h"

namespace nfc {

using detail::ClientCall;

namespace {
// Bytes in one MIFARE Plus data block, used to check the length of a multi-block read.
constexpr uint32_t BLOCK_SIZE = 16;
}

// ---- MIFARE Classic --------------------------------------------------------------

CMifareClassic::CMifareClassic(CProtocolExt& packet) : m_packet(packet) {}
CMifareClassic::~CMifareClassic() = default;

// A request that fails in sending leaves m_status at its earlier value, so the packet object's
// error is looked at first. The packet object is shared, so its error shows through every client
// object built on it.
Status CMifareClassic::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

// Sends nothing; the channel is kept and goes out with each later SAM authentication. The
// overloads with a plain key or a stored key do not use it.
void CMifareClassic::setSAMLogicalChannel(uint8_t channel)
{
    m_logicalChannel = channel;
}

// Like the logical channel, a setting that only the SAM authentication sends, as 1 or 0.
void CMifareClassic::enableDiversification(bool on)
{
    m_diversify = on;
}

// The key itself is not in the request, only its slot, number and version. Once an item does not
// fit, the following adds do nothing and exchange rejects the request with INVALID_ARGUMENT
// without sending it.
bool CMifareClassic::authenticate(uint32_t block, uint32_t samSlot, uint32_t keyNumber, uint32_t keyVersion,
                                  KeyType keyType)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::CLASSIC_AUTH_SAM)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::SAM_SLOT_NUMBER, samSlot)
        .add(Tag::SAM_LOGICAL_CHANNEL, m_logicalChannel)
        .add(Tag::KEY_NUMBER, keyNumber)
        .add(Tag::KEY_VERSION, keyVersion)
        .add(Tag::KEY_TYPE, keyType)
        .add(Tag::DIVERSIFICATION, m_diversify)
        .exchange(0);
}

// Here the key bytes travel in the request, so neither SAM slot nor key version is needed.
bool CMifareClassic::authenticate(uint32_t block, const std::string& key, KeyType keyType)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::CLASSIC_AUTH_KEY)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::KEY_VALUE, key)
        .add(Tag::KEY_TYPE, keyType)
        .exchange(0);
}

// Names a key by number alone; the number has to refer to a key stored beforehand.
bool CMifareClassic::authenticateOnEEPROM(uint32_t block, uint32_t keyNumber, KeyType keyType)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::CLASSIC_AUTH_EEPROM)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::KEY_NUMBER, keyNumber)
        .add(Tag::KEY_TYPE, keyType)
        .exchange(0);
}

// The length of bytes is not examined here; the request is rejected locally only when it does not
// fit one packet. The asValue flag goes out as 1 or 0.
bool CMifareClassic::writeValue(uint32_t block, const std::string& bytes, bool asValue)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::CLASSIC_WRITE_VALUE)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::BLOCK_VALUE, bytes)
        .add(Tag::CHECK_VALUE, uint32_t(asValue))
        .exchange(0);
}

// The flag uses CHECK_VALUE_READ, a different item from the CHECK_VALUE of writeValue; the two are
// not interchangeable.
bool CMifareClassic::readValue(uint32_t block, std::string* bytes, bool asValue)
{
    ClientCall c(m_packet, m_status);
    // Checked before begin, so a null pointer leaves the shared packet untouched and nothing is
    // sent.
    if (!bytes)
        return c.reject();
    // The && order matters: the block is loaded only after an answer with status OK, so a refused
    // read leaves *bytes as it was. An OK answer without the block ends in MISSING_RESULT.
    return c.begin(Op::CLASSIC_READ_VALUE)
               .add(Tag::BLOCK_NUMBER, block)
               .add(Tag::CHECK_VALUE_READ, uint32_t(asValue))
               .exchange(0) &&
           c.load(Tag::BLOCK_VALUE, bytes);
}

// Common request of increment and decrement, which differ only in the operation code. For example
// increment(4, 5, v, true) sends block 4, destination 5, the value and a transfer flag of 1 in a
// single exchange.
bool CMifareClassic::value(uint8_t operation, uint32_t block, uint32_t destination, const std::string& value,
                           bool transfer)
{
    return ClientCall(m_packet, m_status)
        .begin(operation)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::DST_BLOCK_NUMBER, destination)
        .add(Tag::BLOCK_VALUE, value)
        .add(Tag::MAKE_TRANSFER, uint32_t(transfer))
        .exchange(0);
}

bool CMifareClassic::increment(uint32_t block, uint32_t destination, const std::string& value, bool transfer)
{
    // The parameter named value hides the member function, so this-> is required for the call.
    return this->value(Op::CLASSIC_INCREMENT, block, destination, value, transfer);
}

bool CMifareClassic::decrement(uint32_t block, uint32_t destination, const std::string& value, bool transfer)
{
    return this->value(Op::CLASSIC_DECREMENT, block, destination, value, transfer);
}

// Carries no BLOCK_VALUE item, which is why it builds its own request instead of going through
// value().
bool CMifareClassic::restore(uint32_t block, uint32_t destination, bool transfer)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::CLASSIC_RESTORE)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::DST_BLOCK_NUMBER, destination)
        .add(Tag::MAKE_TRANSFER, uint32_t(transfer))
        .exchange(0);
}

// On MIFARE Classic, the result of an increment, decrement or restore waits in the chip's transfer
// buffer until a transfer writes it to a block. This is the separate call for that step.
bool CMifareClassic::transfer(uint32_t block)
{
    return ClientCall(m_packet, m_status).begin(Op::CLASSIC_TRANSFER).add(Tag::BLOCK_NUMBER, block).exchange(0);
}

// ---- MIFARE Ultralight -----------------------------------------------------------

CMifareUltralight::CMifareUltralight(CProtocolExt& packet) : m_packet(packet) {}
CMifareUltralight::~CMifareUltralight() = default;

Status CMifareUltralight::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

bool CMifareUltralight::write(uint8_t page, const std::string& bytes)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::ULTRALIGHT_WRITE)
        .add(Tag::BLOCK_NUMBER, page)
        .add(Tag::BLOCK_VALUE, bytes)
        .exchange(0);
}

// A null pointer is rejected before anything is sent; otherwise *bytes receives the block item at
// whatever length the answer gives it.
bool CMifareUltralight::read(uint8_t page, std::string* bytes)
{
    ClientCall c(m_packet, m_status);
    if (!bytes)
        return c.reject();
    return c.begin(Op::ULTRALIGHT_READ).add(Tag::BLOCK_NUMBER, page).exchange(0) && c.load(Tag::BLOCK_VALUE, bytes);
}

// Takes no key type or logical channel, unlike the MIFARE Classic call; the narrower arguments
// widen to the 32-bit item values.
bool CMifareUltralight::authenticate(uint8_t samSlot, uint16_t keyNumber, uint16_t keyVersion)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::ULTRALIGHT_AUTH_SAM)
        .add(Tag::SAM_SLOT_NUMBER, samSlot)
        .add(Tag::KEY_NUMBER, keyNumber)
        .add(Tag::KEY_VERSION, keyVersion)
        .exchange(0);
}

bool CMifareUltralight::authenticate(const std::string& key)
{
    return ClientCall(m_packet, m_status).begin(Op::ULTRALIGHT_AUTH_KEY).add(Tag::KEY_VALUE, key).exchange(0);
}

// ---- ST tags ---------------------------------------------------------------------

CStmTag::CStmTag(CProtocolExt& packet) : m_packet(packet) {}
CStmTag::~CStmTag() = default;

Status CStmTag::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

// No block count is sent; it follows from the length, so 8 bytes mean two blocks from firstBlock
// on.
bool CStmTag::writeBlocks(uint8_t firstBlock, const std::string& bytes)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::SRI_WRITE_BLOCKS)
        .add(Tag::BLOCK_NUMBER, firstBlock)
        .add(Tag::BLOCK_VALUE, bytes)
        .exchange(0);
}

bool CStmTag::readBlocks(uint8_t firstBlock, uint32_t count, std::string* bytes)
{
    ClientCall c(m_packet, m_status);
    // A read of zero blocks is an invalid argument and costs no exchange.
    if (!count || !bytes)
        return c.reject();
    return c.begin(Op::SRI_READ_BLOCKS).add(Tag::BLOCK_NUMBER, firstBlock).add(Tag::NUMBER_OF_BLOCKS, count).exchange(0) &&
           c.load(Tag::BLOCK_VALUE, bytes);
}

// ---- MIFARE Plus -----------------------------------------------------------------

CMifarePlus::CMifarePlus(CProtocolExt& packet) : m_packet(packet) {}
CMifarePlus::~CMifarePlus() = default;

Status CMifarePlus::getLastError() const
{
    return detail::lastError(m_packet, m_status);
}

// On MIFARE Plus these writes belong to security level 0, so they have to be finished before
// commitPerso, which takes the card out of that level for good.
bool CMifarePlus::writePerso(uint32_t block, const std::string& bytes)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_WRITE_PERSO)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::BLOCK_VALUE, bytes)
        .exchange(0);
}

bool CMifarePlus::commitPerso()
{
    return ClientCall(m_packet, m_status).begin(Op::PLUS_COMMIT_PERSO).exchange(0);
}

// The level is passed on unexamined next to the SAM key reference; the overload below sends the
// key bytes in place of slot, number and version.
bool CMifarePlus::authenticate(uint32_t block, uint32_t samSlot, uint32_t keyNumber, uint32_t keyVersion,
                               uint32_t level)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_AUTH_SAM)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::SAM_SLOT_NUMBER, samSlot)
        .add(Tag::KEY_NUMBER, keyNumber)
        .add(Tag::KEY_VERSION, keyVersion)
        .add(Tag::SEC_LEVEL_NUMBER, level)
        .exchange(0);
}

bool CMifarePlus::authenticate(uint32_t block, const std::string& key, uint32_t level)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_AUTH_KEY)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::KEY_VALUE, key)
        .add(Tag::SEC_LEVEL_NUMBER, level)
        .exchange(0);
}

bool CMifarePlus::writeValue(uint32_t block, const std::string& value)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_WRITE_VALUE)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::BLOCK_VALUE, value)
        .exchange(0);
}

bool CMifarePlus::readValue(uint32_t block, std::string* value)
{
    ClientCall c(m_packet, m_status);
    if (!value)
        return c.reject();
    return c.begin(Op::PLUS_READ_VALUE).add(Tag::BLOCK_NUMBER, block).exchange(0) && c.load(Tag::BLOCK_VALUE, value);
}

// The request has the same items as the MIFARE Classic increment but its own operation code, so
// the two classes cannot stand in for each other.
bool CMifarePlus::increment(uint32_t block, uint32_t destination, const std::string& value, bool transfer)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_INCREMENT)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::DST_BLOCK_NUMBER, destination)
        .add(Tag::BLOCK_VALUE, value)
        .add(Tag::MAKE_TRANSFER, uint32_t(transfer))
        .exchange(0);
}

bool CMifarePlus::decrement(uint32_t block, uint32_t destination, const std::string& value, bool transfer)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_DECREMENT)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::DST_BLOCK_NUMBER, destination)
        .add(Tag::BLOCK_VALUE, value)
        .add(Tag::MAKE_TRANSFER, uint32_t(transfer))
        .exchange(0);
}

// Destination and transfer flag are fixed at 0, so storing the restored value takes a separate
// transfer(block). The literal zeros pick the integer overload of add, as a string would need a
// user-defined conversion.
bool CMifarePlus::restore(uint32_t block)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_RESTORE)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::DST_BLOCK_NUMBER, 0)
        .add(Tag::MAKE_TRANSFER, 0)
        .exchange(0);
}

bool CMifarePlus::transfer(uint32_t block)
{
    return ClientCall(m_packet, m_status).begin(Op::PLUS_TRANSFER).add(Tag::BLOCK_NUMBER, block).exchange(0);
}

bool CMifarePlus::readData(uint32_t block, uint32_t count, std::string* data)
{
    ClientCall c(m_packet, m_status);
    if (!data)
        return c.reject();
    if (!c.begin(Op::PLUS_READ_DATA).add(Tag::BLOCK_NUMBER, block).add(Tag::NUMBER_OF_BLOCKS, count).exchange(0) ||
        !c.load(Tag::BLOCK_VALUE, data))
        return false;
    // Three blocks must give exactly 48 bytes; an answer with 32 is reported as MISSING_RESULT
    // although the item was there. By then *data already holds the short result, so callers must
    // go by the return value. The size_t cast keeps a large count from wrapping at 32 bits where
    // size_t is wider.
    if (data->size() != size_t(count) * BLOCK_SIZE) {
        m_status = MISSING_RESULT;
        return false;
    }
    return true;
}

// The number of blocks is implied by the length of data, at 16 bytes each: 48 bytes cover three
// blocks.
bool CMifarePlus::writeData(uint32_t block, const std::string& data)
{
    return ClientCall(m_packet, m_status)
        .begin(Op::PLUS_WRITE_DATA)
        .add(Tag::BLOCK_NUMBER, block)
        .add(Tag::BLOCK_VALUE, data)
        .exchange(0);
}

// The step count travels in the NUMBER_OF_BLOCKS item, which here does not count blocks.
bool CMifarePlus::checkProximityAuthenticated(uint8_t steps)
{
    return ClientCall(m_packet, m_status).begin(Op::PLUS_PROXIMITY_CHECK).add(Tag::NUMBER_OF_BLOCKS, steps).exchange(0);
}

} // namespace nfc
