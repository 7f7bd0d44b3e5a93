// Handlers of the MIFARE Classic, Plus, Ultralight and ST tag operations:
// item checks in a fixed order, then one facade call.
#include <vector>

#include "Log.h"
#include "RequestItems.h"

namespace nfc::handlers {
namespace {

// Also the length of the keys that plusAuthKey and ultralightAuthKey accept.
constexpr uint16_t BLOCK_SIZE = 16;
// Length of a value operand, and the least data an Ultralight page write accepts.
constexpr uint16_t VALUE_SIZE = 4;
constexpr uint16_t SRI_BLOCK_SIZE = 4;

const char* const BAD_KEY_LINE = "KEY_VALUE parameter is missing or invalid.\n";
const char* const KEY_LENGTH_LINE = "KEY_VALUE parameter has invalid length.\n";

// Item 18 for the card operations that authenticate through a SAM: a slot
// number of the SAM bus that the hardware set offers.
bool samSlot(OperationState& s, RequestItems& items, uint8_t* slot)
{
    if (!items.need(item::CARD_SAM_SLOT, slot))
        return false;
    // The item alone cannot tell whether a slot exists; that depends on the hardware set. The
    // refusal stores the status that the caller returns through items.status().
    if (!s.hardware.sam().isValidSlot(*slot))
        return items.refuse(WRONG_SAM_SLOT, "SAM Slot number is invalid.\n");
    return true;
}

// A key item of exactly size bytes: missing 49, another length 23.
bool exactKey(RequestItems& items, const uint8_t** key, uint16_t size)
{
    uint16_t length = 0;
    if (!items.bytes(Tag::KEY_VALUE, key, &length, 0, BAD_KEY_VALUE, BAD_KEY_LINE))
        return false;
    // Comparing the length here, apart from the presence check, is what gives a wrong length its
    // own status.
    return length == size || items.refuse(INVALID_PARAMETER, KEY_LENGTH_LINE);
}

// The block item of the family (block, destination), item 30 and a value
// of at least 4 bytes, then the facade's increment or decrement.
template <typename Number>
Status valueOperation(OperationState& s, const ItemRule& blockRule, const ItemRule& destinationRule,
                      int (CReaderLib::*op)(Number, Number, const uint8_t*, bool), const char* failureLine)
{
    // The type parameter is deduced from the facade method and sets the width of the block
    // numbers. Within these templates its name hides the Number class that plusWriteData uses.
    RequestItems items(s);
    Number block = 0, destination = 0;
    bool make = false;
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    // Evaluation stops at the first item that fails, so the order of the checks decides which
    // status a request with several bad items gets.
    if (!items.need(blockRule, &block) || !items.transfer(destinationRule, &make, &destination) ||
        !items.blockValue(&value, &length, VALUE_SIZE))
        return items.status();
    // The make flag goes last, after the value; the destination is passed even when no transfer
    // was asked for.
    return facadeAnswer((s.readerLib.*op)(block, destination, value, make), failureLine);
}

// The block item and item 20 of at least minimum bytes, then one facade write.
template <typename Number>
Status writeOne(OperationState& s, const ItemRule& blockRule, int (CReaderLib::*op)(Number, const uint8_t*),
                uint16_t minimum, const char* failureLine)
{
    // The facade gets a pointer without a length, so minimum must cover all the bytes that op
    // reads. Longer data is accepted.
    RequestItems items(s);
    Number block = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.need(blockRule, &block) || !items.blockValue(&data, &length, minimum))
        return items.status();
    return facadeAnswer((s.readerLib.*op)(block, data), failureLine);
}

// The block item, then one facade read answered as item 20 of size bytes.
template <typename Number>
Status readOne(OperationState& s, const ItemRule& blockRule, int (CReaderLib::*op)(Number, uint8_t*), uint16_t size,
               const char* failureLine)
{
    RequestItems items(s);
    Number block = 0;
    if (!items.need(blockRule, &block))
        return items.status();
    // Sized for the largest single read, 16 bytes; size must not exceed that, and op must not
    // write more.
    uint8_t data[BLOCK_SIZE] = {};
    const Status status = facadeAnswer((s.readerLib.*op)(block, data), failureLine);
    // On failure no data item is added, so the answer carries just the status.
    if (status == OK)
        s.packet->addToPacket(Tag::BLOCK_VALUE, size, data);
    return status;
}

// The block item alone, then one facade call.
template <typename Number>
Status blockOnly(OperationState& s, const ItemRule& blockRule, int (CReaderLib::*op)(Number), const char* failureLine)
{
    // The block number type again comes from the facade method, which lets Classic and Plus share
    // this helper.
    RequestItems items(s);
    Number block = 0;
    if (!items.need(blockRule, &block))
        return items.status();
    return facadeAnswer((s.readerLib.*op)(block), failureLine);
}

} // namespace

// ---- MIFARE Classic ------------------------------------------------------------

namespace {

bool classicKeyType(RequestItems& items, uint8_t* block, uint8_t* keyType)
{
    // Block before key type, the common start of the three Classic authentications, so they refuse
    // a bad request in the same order.
    return items.need(item::CLASSIC_BLOCK, block) && items.need(item::CLASSIC_KEY_TYPE, keyType);
}

} // namespace

// Authenticates a block with a key held in a SAM; the request names the key by slot, number and
// version and does not carry it.
Status classicAuthSam(OperationState& s)
{
    RequestItems items(s);
    uint8_t block = 0, keyType = 0, channel = 0, keyNumber = 0, slot = 0, keyVersion = 0;
    uint32_t diversify = 0;
    // Channel and diversification may be missing and then count as 0, which means channel 0 and no
    // diversification. The other items are required.
    if (!classicKeyType(items, &block, &keyType) || !items.optional(item::SAM_CHANNEL, uint8_t(0), &channel) ||
        !items.need(item::SAM_KEY_NUMBER, &keyNumber) || !samSlot(s, items, &slot) ||
        !items.need(item::SAM_KEY_VERSION, &keyVersion) ||
        !items.optional(item::DIVERSIFICATION, uint32_t(0), &diversify))
        return items.status();
    // Nothing in the reader library changes until all items have passed. Slot and channel must
    // both be set before the authentication that uses them.
    s.readerLib.select_sam_slot(slot);
    // The channel serves this authentication and the block operations of
    // its session; the server sets it back to 0 for anything else.
    s.readerLib.set_sam_logical_channel(channel);
    const Status status = facadeAnswer(s.readerLib.classic_auth(block, keyNumber, keyVersion, keyType, diversify != 0),
                                       "rl_.classic_auth() failed.\n");
    // Without this, a following Classic block operation would run on the channel of the failed
    // authentication, since dispatch leaves the channel alone for those operations.
    if (status != OK)
        s.readerLib.set_sam_logical_channel(0);
    return status;
}

// The key comes in the request itself, so no slot is selected. Dispatch has already set the SAM
// channel to 0, and later block operations stay there.
Status classicAuthClearKey(OperationState& s)
{
    constexpr uint16_t CLASSIC_KEY_SIZE = 6;
    RequestItems items(s);
    uint8_t block = 0, keyType = 0;
    const uint8_t* key = nullptr;
    if (!classicKeyType(items, &block, &keyType) || !exactKey(items, &key, CLASSIC_KEY_SIZE))
        return items.status();
    return facadeAnswer(s.readerLib.classic_auth_clear_key(block, key, keyType),
                        "rl_.classic_auth_clear_key() failed.\n");
}

// The request gives the number of a stored key, 16 bits wide, in place of the key bytes.
Status classicAuthEeprom(OperationState& s)
{
    RequestItems items(s);
    uint8_t block = 0, keyType = 0;
    uint16_t keyNumber = 0;
    if (!classicKeyType(items, &block, &keyType) || !items.need(item::EEPROM_KEY_NUMBER, &keyNumber))
        return items.status();
    return facadeAnswer(s.readerLib.classic_auth_eeprom(block, keyNumber, keyType),
                        "rl_.classic_auth_eeprom() failed.\n");
}

// Writes either a value or a raw block, as the flag in the request says, and the data length must
// match that choice exactly.
Status classicWriteValue(OperationState& s)
{
    RequestItems items(s);
    uint8_t block = 0;
    uint32_t asValue = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.need(item::CLASSIC_BLOCK, &block) || !items.need(item::WRITE_AS_VALUE, &asValue) ||
        !items.blockValue(&data, &length))
        return items.status();
    // With the flag set 4 bytes are expected, otherwise 16; a 16-byte item sent as a value is
    // refused. The comma expression first records the refusal, then returns its status.
    if (length != (asValue ? VALUE_SIZE : BLOCK_SIZE))
        return items.refuse(BAD_BLOCK_VALUE, "BLOCK_VALUE parameter has wrong length.\n"), items.status();
    return facadeAnswer(s.readerLib.classic_write_value(block, data, asValue != 0),
                        "rl_.classic_write_value() failed.\n");
}

Status classicReadValue(OperationState& s)
{
    RequestItems items(s);
    uint8_t block = 0;
    uint32_t asValue = 0;
    if (!items.need(item::CLASSIC_BLOCK, &block) || !items.need(item::READ_AS_VALUE, &asValue))
        return items.status();
    // Holds a whole block although a value read answers just its first 4 bytes.
    uint8_t data[BLOCK_SIZE] = {};
    const Status status =
        facadeAnswer(s.readerLib.classic_read_value(block, data, asValue != 0), "rl_.classic_read_value() failed.\n");
    // The answer has the same two lengths that classicWriteValue demands, so what was read can be
    // written back with the same flag.
    if (status == OK)
        s.packet->addToPacket(Tag::BLOCK_VALUE, asValue ? VALUE_SIZE : BLOCK_SIZE, data);
    return status;
}

// The request checks are those of valueOperation; a value item shorter than 4 bytes is refused
// before the card is touched.
Status classicIncrement(OperationState& s)
{
    return valueOperation(s, item::CLASSIC_BLOCK, item::CLASSIC_DESTINATION, &CReaderLib::classic_increment,
                          "rl_.classic_increment() failed.\n");
}

Status classicDecrement(OperationState& s)
{
    return valueOperation(s, item::CLASSIC_BLOCK, item::CLASSIC_DESTINATION, &CReaderLib::classic_decrement,
                          "rl_.classic_decrement() failed.\n");
}

// Takes no value item, unlike increment and decrement, which is why it does not go through
// valueOperation.
Status classicRestore(OperationState& s)
{
    RequestItems items(s);
    uint8_t block = 0, destination = 0;
    bool make = false;
    if (!items.need(item::CLASSIC_BLOCK, &block) || !items.transfer(item::CLASSIC_DESTINATION, &make, &destination))
        return items.status();
    return facadeAnswer(s.readerLib.classic_restore(block, destination, make), "rl_.classic_restore() failed.\n");
}

Status classicTransfer(OperationState& s)
{
    // The block item here is the target of the transfer, and no value is given.
    return blockOnly(s, item::CLASSIC_BLOCK, &CReaderLib::classic_transfer, "rl_.classic_transfer() failed.\n");
}

// ---- MIFARE Ultralight -----------------------------------------------------------

Status ultralightWrite(OperationState& s)
{
    // The 4 bytes are a minimum, the size of one page; a longer item passes the check too.
    return writeOne(s, item::PAGE, &CReaderLib::ultralight_write, VALUE_SIZE, "Ultralight write failed.\n");
}

Status ultralightRead(OperationState& s)
{
    // An Ultralight read returns four pages of 4 bytes starting at the given one, hence the
    // 16-byte answer.
    return readOne(s, item::PAGE, &CReaderLib::ultralight_read, BLOCK_SIZE, "Ultralight read failed.\n");
}

// The slot is checked after key number and version, so it is reported last when several items are
// bad. No channel item is read: dispatch has set channel 0 for this operation.
Status ultralightAuthSam(OperationState& s)
{
    RequestItems items(s);
    uint8_t keyNumber = 0, keyVersion = 0, slot = 0;
    if (!items.need(item::SAM_KEY_NUMBER, &keyNumber) || !items.need(item::SAM_KEY_VERSION, &keyVersion) ||
        !samSlot(s, items, &slot))
        return items.status();
    s.readerLib.select_sam_slot(slot);
    return facadeAnswer(s.readerLib.ultralight_c_auth(keyNumber, keyVersion), "rl_.ultralight_c_auth() failed.\n");
}

Status ultralightAuthKey(OperationState& s)
{
    RequestItems items(s);
    const uint8_t* key = nullptr;
    // The key must have exactly 16 bytes; a key of another length is answered with
    // INVALID_PARAMETER.
    if (!exactKey(items, &key, BLOCK_SIZE))
        return items.status();
    return facadeAnswer(s.readerLib.ultralightCAuthKey(key), "ultralightCAuthKey() failed.\n");
}

// ---- ST short-range tags -----------------------------------------------------------

Status sriReadBlocks(OperationState& s)
{
    constexpr uint32_t MAX_BLOCKS = 16;
    RequestItems items(s);
    uint8_t block = 0, count = 0;
    if (!items.need(item::SRI_BLOCK, &block) || !items.need(item::SRI_READ_COUNT, &count))
        return items.status();
    uint8_t data[MAX_BLOCKS * SRI_BLOCK_SIZE];
    // One facade call per block, each filling the next 4 bytes: for a count of 3 the offsets are
    // 0, 4 and 8. The first failure ends the request before any data is added to the answer.
    for (uint8_t i = 0; i < count; ++i)
        if (const int result = s.readerLib.sri_read(uint8_t(block + i), data + i * SRI_BLOCK_SIZE); result != RES_OK)
            return toStatus(result);
    // The length follows from the count, so 3 blocks give 12 bytes.
    s.packet->addToPacket(Tag::BLOCK_VALUE, uint16_t(count * SRI_BLOCK_SIZE), data);
    return OK;
}

// The number of blocks is not an item of its own but follows from the length of the data. All
// length checks come before the first write, so a malformed request changes nothing on the tag.
Status sriWriteBlocks(OperationState& s)
{
    constexpr uint32_t MAX_BLOCKS = 16;
    RequestItems items(s);
    uint8_t block = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.need(item::SRI_BLOCK, &block) || !items.blockValue(&data, &length))
        return items.status();
    // An empty item is refused, and so is a partial block: 10 bytes leave a remainder of 2.
    if (!length || length % SRI_BLOCK_SIZE) {
        logError("BLOCK_VALUE parameter is not multiply to %d.\n", int(SRI_BLOCK_SIZE));
        return BAD_BLOCK_VALUE;
    }
    const uint32_t count = length / SRI_BLOCK_SIZE;
    // The limit is 64 bytes in one request; 68 bytes make 17 blocks and are refused.
    if (count > MAX_BLOCKS) {
        logError("Too many blocks required to write: %d.", int(count));
        return BAD_BLOCK_VALUE;
    }
    // Blocks are written in rising order and the first failure stops the loop. Blocks written
    // before it stay written, and the status does not tell how many there were.
    for (uint32_t i = 0; i < count; ++i)
        if (const int result = s.readerLib.sri_write(uint8_t(block + i), data + i * SRI_BLOCK_SIZE); result != RES_OK)
            return toStatus(result);
    return OK;
}

// ---- MIFARE Plus -----------------------------------------------------------------

Status plusWritePerso(OperationState& s)
{
    // Takes at least a full 16-byte block, in contrast to plusWriteValue, which needs 4 bytes.
    return writeOne(s, item::PLUS_BLOCK, &CReaderLib::plus_write_perso, BLOCK_SIZE, "rl_.plus_write_perso() failed.\n");
}

Status plusCommitPerso(OperationState& s)
{
    // Needs no item from the request, so the facade call is the sole source of the status.
    return facadeAnswer(s.readerLib.plus_commit_perso(), "rl_.plus_commit_perso() failed.\n");
}

Status plusAuthSam(OperationState& s)
{
    RequestItems items(s);
    uint16_t block = 0;
    uint8_t keyNumber = 0, slot = 0, level = 0, keyVersion = 0;
    // The slot is checked in the middle of the sequence, so a bad slot is reported ahead of a
    // missing security level or key version.
    if (!items.need(item::PLUS_BLOCK, &block) || !items.need(item::SAM_KEY_NUMBER, &keyNumber) ||
        !samSlot(s, items, &slot) || !items.need(item::SECURITY_LEVEL, &level) ||
        !items.need(item::SAM_KEY_VERSION, &keyVersion))
        return items.status();
    // Selected after all checks, so a refused request leaves the earlier slot selection as it was.
    s.readerLib.select_sam_slot(slot);
    return facadeAnswer(s.readerLib.plus_auth(block, keyNumber, level, keyVersion), "rl_.plus_auth() failed.\n");
}

// Authenticates with a 16-byte key from the request, without a SAM.
Status plusAuthKey(OperationState& s)
{
    RequestItems items(s);
    uint16_t block = 0;
    uint8_t level = 0;
    const uint8_t* key = nullptr;
    uint16_t length = 0;
    if (!items.need(item::PLUS_BLOCK, &block) || !items.need(item::SECURITY_LEVEL, &level) ||
        !items.bytes(Tag::KEY_VALUE, &key, &length, 0, BAD_KEY_VALUE, BAD_KEY_LINE))
        return items.status();
    // A wrong length gives BAD_KEY_VALUE, the same status as a missing key. The helper exactKey
    // would answer INVALID_PARAMETER, so it cannot replace this check without changing what
    // clients see.
    if (length != BLOCK_SIZE)
        return items.refuse(BAD_KEY_VALUE, BAD_KEY_LINE), items.status();
    return facadeAnswer(s.readerLib.plus_auth_key(block, key, level), "rl_.plus_auth_key() failed.\n");
}

Status plusWriteValue(OperationState& s)
{
    // Data longer than 4 bytes passes, since the length is a lower bound here.
    return writeOne(s, item::PLUS_BLOCK, &CReaderLib::plus_write_value, VALUE_SIZE, "rl_.plus_write_value() failed.\n");
}

Status plusReadValue(OperationState& s)
{
    // Answers 4 bytes, although readOne reads into a 16-byte buffer.
    return readOne(s, item::PLUS_BLOCK, &CReaderLib::plus_read_value, VALUE_SIZE, "rl_.plus_read_value() failed.\n");
}

Status plusIncrement(OperationState& s)
{
    // Goes through the same checks as the Classic increment, but with the block rules of the Plus
    // family.
    return valueOperation(s, item::PLUS_BLOCK, item::PLUS_DESTINATION, &CReaderLib::plus_increment,
                          "rl_.plus_increment() failed.\n");
}

Status plusDecrement(OperationState& s)
{
    return valueOperation(s, item::PLUS_BLOCK, item::PLUS_DESTINATION, &CReaderLib::plus_decrement,
                          "rl_.plus_decrement() failed.\n");
}

Status plusRestore(OperationState& s)
{
    RequestItems items(s);
    uint16_t block = 0, destination = 0;
    bool make = false;
    if (!items.need(item::PLUS_BLOCK, &block) || !items.transfer(item::PLUS_DESTINATION, &make, &destination))
        return items.status();
    return facadeAnswer(s.readerLib.plus_restore(block), "rl_.plus_restore() failed.\n");
}

Status plusTransfer(OperationState& s)
{
    // One block number is all the request has to supply.
    return blockOnly(s, item::PLUS_BLOCK, &CReaderLib::plus_transfer, "rl_.plus_transfer() failed.\n");
}

// Reads several consecutive 16-byte blocks with a single facade call, in contrast to
// sriReadBlocks, which calls once per block.
Status plusReadData(OperationState& s)
{
    RequestItems items(s);
    uint16_t block = 0;
    uint8_t count = 0;
    if (!items.need(item::PLUS_BLOCK, &block) || !items.need(item::PLUS_READ_COUNT, &count))
        return items.status();
    // Sized from the request: 3 blocks need 48 bytes. The count is one byte, so the largest size
    // is 255 * 16 = 4080, which also fits the 16-bit length of the answer item.
    std::vector<uint8_t> data(size_t(count) * BLOCK_SIZE);
    const Status status =
        facadeAnswer(s.readerLib.plus_read(block, count, data.data()), "rl_.plus_read() failed.\n");
    if (status == OK)
        s.packet->addToPacket(Tag::BLOCK_VALUE, uint16_t(data.size()), data.data());
    return status;
}

// The block count is derived from the data length and must be a whole number from 1 to 255.
Status plusWriteData(OperationState& s)
{
    RequestItems items(s);
    uint16_t block = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.need(item::PLUS_BLOCK, &block) || !items.blockValue(&data, &length))
        return items.status();
    // The facade takes the block count in one byte.
    const std::optional<uint8_t> blocks = Number::inRange<uint8_t>(length / BLOCK_SIZE);
    // For example, 48 bytes make 3 blocks and pass. 40 bytes leave a remainder of 8, and 4096
    // bytes make 256 blocks, which do not fit one byte, so both are refused.
    if (!length || length % BLOCK_SIZE || !blocks) {
        logError("BLOCK_VALUE parameter is not multiply to %d.\n", int(BLOCK_SIZE));
        return BAD_BLOCK_VALUE;
    }
    // The optional may be dereferenced here because the check above has returned when it is empty.
    return facadeAnswer(s.readerLib.plus_write_data(block, *blocks, data), "rl_.plus_write_data() failed.\n");
}

// The step count is the one item needed; if it is refused, the facade is not called.
Status plusProximityCheck(OperationState& s)
{
    RequestItems items(s);
    uint8_t steps = 0;
    if (!items.need(item::PROXIMITY_STEPS, &steps))
        return items.status();
    return facadeAnswer(s.readerLib.check_proximity_auth(steps), "rl_.check_proximity_auth() failed.\n");
}

} // namespace nfc::handlers
