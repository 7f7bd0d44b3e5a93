// Handlers of the MIFARE Classic, Plus, Ultralight and ST tag operations:
// item checks in a fixed order, then one facade call.
#include <vector>

#include "Log.h"
#include "RequestItems.h"

namespace nfc::handlers {
namespace {

constexpr uint16_t BLOCK_SIZE = 16;
constexpr uint16_t VALUE_SIZE = 4;
constexpr uint16_t SRI_BLOCK_SIZE = 4;

const char* const NO_KEY_NUMBER_LINE = "KEY_NUMBER parameter is missing.\n";
const char* const NO_KEY_VERSION_LINE = "KEY_VERSION parameter is missing.\n";
const char* const NO_LEVEL_LINE = "SEC_LEVEL_NUMBER parameter is missing.\n";
const char* const BAD_KEY_LINE = "KEY_VALUE parameter is missing or invalid.\n";
const char* const KEY_LENGTH_LINE = "KEY_VALUE parameter has invalid length.\n";
const char* const NO_COUNT_LINE = "NUMBER_OF_BLOCKS parameter is missing.\n";
const char* const COUNT_LINE = "NUMBER_OF_BLOCKS parameter is too big.\n";

// Item 18 for the card operations that authenticate through a SAM, then
// the slot selected on the SAM bus.
bool samSlot(OperationState& s, RequestItems& items, uint32_t* slot)
{
    if (!items.need(Tag::SAM_SLOT_NUMBER, slot, NO_SAM_SLOT, "SAM Slot number is missing.\n"))
        return false;
    if (!s.hardware.sam().isValidSlot(int(*slot)))
        return items.refuse(WRONG_SAM_SLOT, "SAM Slot number is invalid.\n");
    return true;
}

// A key item of exactly size bytes: missing 49, another length 23.
bool exactKey(RequestItems& items, const uint8_t** key, uint16_t size)
{
    uint16_t length = 0;
    if (!items.bytes(Tag::KEY_VALUE, key, &length, 0, BAD_KEY_VALUE, BAD_KEY_LINE))
        return false;
    return length == size || items.refuse(INVALID_PARAMETER, KEY_LENGTH_LINE);
}

// Item 33 within 1 .. limit (0 is refused as too many only where asked).
bool blockCount(RequestItems& items, uint32_t* count, uint32_t minimum, uint32_t maximum)
{
    if (!items.need(Tag::NUMBER_OF_BLOCKS, count, NO_NUMBER_OF_BLOCKS, NO_COUNT_LINE))
        return false;
    return (*count >= minimum && *count <= maximum) || items.refuse(TOO_MANY_BLOCKS, COUNT_LINE);
}

// Items 19, 30 (29 with a transfer) and a value of at least 4 bytes, then
// the facade's increment or decrement.
template <typename Number>
Status valueOperation(OperationState& s, int (CReaderLib::*op)(Number, Number, const uint8_t*, bool),
                      const char* failureLine)
{
    RequestItems items(s);
    uint32_t block = 0, make = 0, destination = 0;
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    if (!items.block(&block) || !items.transfer(&make, &destination) || !items.blockValue(&value, &length, VALUE_SIZE))
        return items.status();
    return facadeAnswer((s.readerLib.*op)(Number(block), Number(destination), value, make != 0), failureLine);
}

// Item 19 and item 20 of at least minimum bytes, then one facade write.
template <typename Number>
Status writeOne(OperationState& s, int (CReaderLib::*op)(Number, const uint8_t*), uint16_t minimum,
                const char* failureLine)
{
    RequestItems items(s);
    uint32_t block = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.block(&block) || !items.blockValue(&data, &length, minimum))
        return items.status();
    return facadeAnswer((s.readerLib.*op)(Number(block), data), failureLine);
}

// Item 19, then one facade read answered as item 20 of size bytes.
template <typename Number>
Status readOne(OperationState& s, int (CReaderLib::*op)(Number, uint8_t*), uint16_t size, const char* failureLine)
{
    RequestItems items(s);
    uint32_t block = 0;
    if (!items.block(&block))
        return items.status();
    uint8_t data[BLOCK_SIZE] = {};
    const Status status = facadeAnswer((s.readerLib.*op)(Number(block), data), failureLine);
    if (status == OK)
        s.packet->addToPacket(Tag::BLOCK_VALUE, size, data);
    return status;
}

} // namespace

// ---- MIFARE Classic ------------------------------------------------------------

namespace {

bool classicKeyType(RequestItems& items, uint32_t* block, uint32_t* keyType)
{
    return items.block(block) &&
           items.need(Tag::KEY_TYPE, keyType, NO_SECURITY_LEVEL, "KEY_TYPE parameter is missing.\n");
}


} // namespace

Status classicAuthSam(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, keyType = 0, keyNumber = 0, slot = 0, keyVersion = 0;
    if (!classicKeyType(items, &block, &keyType))
        return items.status();
    const uint32_t channel = items.optional(Tag::SAM_LOGICAL_CHANNEL, 0);
    if (!items.need(Tag::KEY_NUMBER, &keyNumber, NO_KEY_NUMBER, NO_KEY_NUMBER_LINE) || !samSlot(s, items, &slot) ||
        !items.need(Tag::KEY_VERSION, &keyVersion, NO_KEY_VERSION, NO_KEY_VERSION_LINE))
        return items.status();
    const uint32_t diversify = items.optional(Tag::DIVERSIFICATION, 0);
    s.readerLib.select_sam_slot(uint8_t(slot));
    s.readerLib.set_sam_logical_channel(uint8_t(channel));
    return facadeAnswer(s.readerLib.classic_auth(uint8_t(block), uint8_t(keyNumber), uint8_t(keyVersion),
                                                 uint8_t(keyType), diversify != 0),
                        "rl_.classic_auth() failed.\n");
}

Status classicAuthClearKey(OperationState& s)
{
    constexpr uint16_t CLASSIC_KEY_SIZE = 6;
    RequestItems items(s);
    uint32_t block = 0, keyType = 0;
    const uint8_t* key = nullptr;
    if (!classicKeyType(items, &block, &keyType) || !exactKey(items, &key, CLASSIC_KEY_SIZE))
        return items.status();
    return facadeAnswer(s.readerLib.classic_auth_clear_key(uint8_t(block), key, uint8_t(keyType)),
                        "rl_.classic_auth_clear_key() failed.\n");
}

Status classicAuthEeprom(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, keyType = 0, keyNumber = 0;
    if (!classicKeyType(items, &block, &keyType) ||
        !items.need(Tag::KEY_NUMBER, &keyNumber, NO_KEY_NUMBER, NO_KEY_NUMBER_LINE))
        return items.status();
    return facadeAnswer(s.readerLib.classic_auth_eeprom(uint8_t(block), uint16_t(keyNumber), uint8_t(keyType)),
                        "rl_.classic_auth_eeprom() failed.\n");
}

Status classicWriteValue(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, asValue = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.block(&block) ||
        !items.need(Tag::CHECK_VALUE, &asValue, NO_CHECK_VALUE, "CHECK_VALUE parameter is missing.\n") ||
        !items.blockValue(&data, &length))
        return items.status();
    if (length != (asValue ? VALUE_SIZE : BLOCK_SIZE))
        return items.refuse(BAD_BLOCK_VALUE, "BLOCK_VALUE parameter has wrong length.\n"), items.status();
    return facadeAnswer(s.readerLib.classic_write_value(uint8_t(block), data, asValue != 0),
                        "rl_.classic_write_value() failed.\n");
}

Status classicReadValue(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, asValue = 0;
    if (!items.block(&block) ||
        !items.need(Tag::CHECK_VALUE_READ, &asValue, NO_CHECK_VALUE, "CHECK_VALUE parameter is missing.\n"))
        return items.status();
    uint8_t data[BLOCK_SIZE] = {};
    const Status status =
        facadeAnswer(s.readerLib.classic_read_value(uint8_t(block), data, asValue != 0), "rl_.classic_read_value() failed.\n");
    if (status == OK)
        s.packet->addToPacket(Tag::BLOCK_VALUE, asValue ? VALUE_SIZE : BLOCK_SIZE, data);
    return status;
}

Status classicIncrement(OperationState& s)
{
    return valueOperation(s, &CReaderLib::classic_increment, "rl_.classic_increment() failed.\n");
}

Status classicDecrement(OperationState& s)
{
    return valueOperation(s, &CReaderLib::classic_decrement, "rl_.classic_decrement() failed.\n");
}

Status classicRestore(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, make = 0, destination = 0;
    if (!items.block(&block) || !items.transfer(&make, &destination))
        return items.status();
    return facadeAnswer(s.readerLib.classic_restore(uint8_t(block), uint8_t(destination), make != 0),
                        "rl_.classic_restore() failed.\n");
}

Status classicTransfer(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0;
    if (!items.block(&block))
        return items.status();
    return facadeAnswer(s.readerLib.classic_transfer(uint8_t(block)), "rl_.classic_transfer() failed.\n");
}

// ---- MIFARE Ultralight -----------------------------------------------------------

Status ultralightWrite(OperationState& s)
{
    return writeOne(s, &CReaderLib::ultralight_write, VALUE_SIZE, "Ultralight write failed.\n");
}

Status ultralightRead(OperationState& s)
{
    return readOne(s, &CReaderLib::ultralight_read, BLOCK_SIZE, "Ultralight read failed.\n");
}

Status ultralightAuthSam(OperationState& s)
{
    RequestItems items(s);
    uint32_t keyNumber = 0, keyVersion = 0, slot = 0;
    if (!items.need(Tag::KEY_NUMBER, &keyNumber, NO_KEY_NUMBER, NO_KEY_NUMBER_LINE) ||
        !items.need(Tag::KEY_VERSION, &keyVersion, NO_KEY_VERSION, NO_KEY_VERSION_LINE) || !samSlot(s, items, &slot))
        return items.status();
    s.readerLib.select_sam_slot(uint8_t(slot));
    return facadeAnswer(s.readerLib.ultralight_c_auth(uint16_t(keyNumber), uint16_t(keyVersion)),
                        "rl_.ultralight_c_auth() failed.\n");
}

Status ultralightAuthKey(OperationState& s)
{
    RequestItems items(s);
    const uint8_t* key = nullptr;
    if (!exactKey(items, &key, BLOCK_SIZE))
        return items.status();
    return facadeAnswer(s.readerLib.ultralightCAuthKey(key), "ultralightCAuthKey() failed.\n");
}

// ---- ST short-range tags -----------------------------------------------------------

Status sriReadBlocks(OperationState& s)
{
    constexpr uint32_t MAX_BLOCKS = 16;
    RequestItems items(s);
    uint32_t block = 0, count = 0;
    if (!items.block(&block) || !blockCount(items, &count, 0, MAX_BLOCKS))
        return items.status();
    uint8_t data[MAX_BLOCKS * SRI_BLOCK_SIZE];
    for (uint32_t i = 0; i < count; ++i)
        if (const int result = s.readerLib.sri_read(uint8_t(block + i), data + i * SRI_BLOCK_SIZE); result != RES_OK)
            return toStatus(result);
    s.packet->addToPacket(Tag::BLOCK_VALUE, uint16_t(count * SRI_BLOCK_SIZE), data);
    return OK;
}

Status sriWriteBlocks(OperationState& s)
{
    constexpr uint32_t MAX_BLOCKS = 16;
    RequestItems items(s);
    uint32_t block = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.block(&block) || !items.blockValue(&data, &length))
        return items.status();
    if (!length || length % SRI_BLOCK_SIZE) {
        logError("BLOCK_VALUE parameter is not multiply to %d.\n", int(SRI_BLOCK_SIZE));
        return BAD_BLOCK_VALUE;
    }
    const uint32_t count = length / SRI_BLOCK_SIZE;
    if (count > MAX_BLOCKS) {
        logError("Too many blocks required to write: %d.", int(count));
        return BAD_BLOCK_VALUE;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (const int result = s.readerLib.sri_write(uint8_t(block + i), data + i * SRI_BLOCK_SIZE); result != RES_OK)
            return toStatus(result);
    return OK;
}

// ---- MIFARE Plus -----------------------------------------------------------------

Status plusWritePerso(OperationState& s)
{
    return writeOne(s, &CReaderLib::plus_write_perso, BLOCK_SIZE, "rl_.plus_write_perso() failed.\n");
}

Status plusCommitPerso(OperationState& s)
{
    return facadeAnswer(s.readerLib.plus_commit_perso(), "rl_.plus_commit_perso() failed.\n");
}

Status plusAuthSam(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, keyNumber = 0, slot = 0, level = 0, keyVersion = 0;
    if (!items.block(&block) || !items.need(Tag::KEY_NUMBER, &keyNumber, NO_KEY_NUMBER, NO_KEY_NUMBER_LINE) ||
        !samSlot(s, items, &slot) || !items.need(Tag::SEC_LEVEL_NUMBER, &level, NO_SECURITY_LEVEL, NO_LEVEL_LINE) ||
        !items.need(Tag::KEY_VERSION, &keyVersion, NO_KEY_VERSION, NO_KEY_VERSION_LINE))
        return items.status();
    s.readerLib.select_sam_slot(uint8_t(slot));
    return facadeAnswer(s.readerLib.plus_auth(uint16_t(block), uint16_t(keyNumber), uint8_t(level), uint16_t(keyVersion)),
                        "rl_.plus_auth() failed.\n");
}

Status plusAuthKey(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, level = 0;
    const uint8_t* key = nullptr;
    uint16_t length = 0;
    if (!items.block(&block) || !items.need(Tag::SEC_LEVEL_NUMBER, &level, NO_SECURITY_LEVEL, NO_LEVEL_LINE) ||
        !items.bytes(Tag::KEY_VALUE, &key, &length, 0, BAD_KEY_VALUE, BAD_KEY_LINE))
        return items.status();
    if (length != BLOCK_SIZE)
        return items.refuse(BAD_KEY_VALUE, BAD_KEY_LINE), items.status();
    return facadeAnswer(s.readerLib.plus_auth_key(uint16_t(block), key, uint8_t(level)), "rl_.plus_auth_key() failed.\n");
}

Status plusWriteValue(OperationState& s)
{
    return writeOne(s, &CReaderLib::plus_write_value, VALUE_SIZE, "rl_.plus_write_value() failed.\n");
}

Status plusReadValue(OperationState& s)
{
    return readOne(s, &CReaderLib::plus_read_value, VALUE_SIZE, "rl_.plus_read_value() failed.\n");
}

Status plusIncrement(OperationState& s)
{
    return valueOperation(s, &CReaderLib::plus_increment, "rl_.plus_increment() failed.\n");
}

Status plusDecrement(OperationState& s)
{
    return valueOperation(s, &CReaderLib::plus_decrement, "rl_.plus_decrement() failed.\n");
}

Status plusRestore(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0, make = 0, destination = 0;
    if (!items.block(&block) || !items.transfer(&make, &destination))
        return items.status();
    return facadeAnswer(s.readerLib.plus_restore(uint16_t(block)), "rl_.plus_restore() failed.\n");
}

Status plusTransfer(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0;
    if (!items.block(&block))
        return items.status();
    return facadeAnswer(s.readerLib.plus_transfer(uint16_t(block)), "rl_.plus_transfer() failed.\n");
}

Status plusReadData(OperationState& s)
{
    constexpr uint32_t MAX_BLOCKS = 216; // what fits in one answer packet
    RequestItems items(s);
    uint32_t block = 0, count = 0;
    if (!items.block(&block) || !blockCount(items, &count, 0, MAX_BLOCKS))
        return items.status();
    std::vector<uint8_t> data(count * BLOCK_SIZE);
    const Status status = facadeAnswer(s.readerLib.plus_read(uint16_t(block), uint8_t(count), data.data()),
                                       "rl_.plus_read() failed.\n");
    if (status == OK)
        s.packet->addToPacket(Tag::BLOCK_VALUE, uint16_t(data.size()), data.data());
    return status;
}

Status plusWriteData(OperationState& s)
{
    RequestItems items(s);
    uint32_t block = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!items.block(&block) || !items.blockValue(&data, &length))
        return items.status();
    if (!length || length % BLOCK_SIZE) {
        logError("BLOCK_VALUE parameter is not multiply to %d.\n", int(BLOCK_SIZE));
        return BAD_BLOCK_VALUE;
    }
    return facadeAnswer(s.readerLib.plus_write_data(uint16_t(block), uint8_t(length / BLOCK_SIZE), data),
                        "rl_.plus_write_data() failed.\n");
}

Status plusProximityCheck(OperationState& s)
{
    RequestItems items(s);
    uint32_t steps = 0;
    if (!blockCount(items, &steps, 1, 7))
        return items.status();
    return facadeAnswer(s.readerLib.check_proximity_auth(uint8_t(steps)), "rl_.check_proximity_auth() failed.\n");
}

} // namespace nfc::handlers
