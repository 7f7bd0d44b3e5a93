#include "MifareClassic.h"

#include <cstring>

#include "KeyStore.h"
#include "Mifare.h"

namespace {

constexpr uint8_t CMD_READ = 0x30;
constexpr uint8_t CMD_WRITE = 0xA0;
constexpr uint8_t CMD_DECREMENT = 0xC0;
constexpr uint8_t CMD_INCREMENT = 0xC1;
constexpr uint8_t CMD_RESTORE = 0xC2;
constexpr uint8_t CMD_TRANSFER = 0xB0;
constexpr uint8_t CMD_PERSONALIZE_UID = 0x40;

constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_CLASSIC, RL_INVALID_BLOCK);
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_CLASSIC, RL_PROTOCOL);
// Key problems are reported in the hardware layer's vocabulary.
constexpr uint16_t HW_INVALID = rlStatus(RL_COMP_HW, RL_INVALID_PARAMETER);

bool valid(const MifareClassic* block) { return block && block->id == rlBlockId(RL_COMP_CLASSIC, 0x01); }

Mifare* mifareOf(MifareClassic* block) { return static_cast<Mifare*>(block->mifare); }

uint16_t exchange(MifareClassic* block, const uint8_t* frame, uint16_t length, uint8_t** rx = nullptr,
                  uint16_t* rxLength = nullptr)
{
    uint8_t* answer = nullptr;
    uint16_t answerLength = 0;
    return mifare_exchange(mifareOf(block), XCHG_DEFAULT, frame, length, rx ? rx : &answer,
                           rxLength ? rxLength : &answerLength);
}

// Command and block (acknowledged), then the 4 value bytes, which a card
// that took them leaves unanswered.
uint16_t valueCommand(MifareClassic* block, uint8_t command, uint8_t blockNumber, const uint8_t* value)
{
    const uint8_t first[2] = {command, blockNumber};
    if (const uint16_t s = exchange(block, first, 2))
        return s;
    const uint16_t s = exchange(block, value, 4);
    if (rlCode(s) == RL_NO_RESPONSE)
        return 0;
    return s == 0 ? PROTOCOL : s;
}

bool isValueBlock(const uint8_t* b)
{
    for (int i = 0; i < 4; ++i)
        if (b[8 + i] != b[i] || b[4 + i] != uint8_t(~b[i]))
            return false;
    return b[14] == b[12] && b[15] == b[13] && b[12] == uint8_t(~b[13]);
}

} // namespace

uint16_t mfc_init(MifareClassic* block, uint32_t blockSize, void* mifare, void* keyStore)
{
    if (!block || blockSize != sizeof(MifareClassic))
        return INVALID_BLOCK;
    *block = MifareClassic{rlBlockId(RL_COMP_CLASSIC, 0x01), mifare, keyStore};
    return 0;
}

uint16_t mfc_authenticate(MifareClassic* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                          uint16_t keyVersion, const uint8_t* uid, uint8_t uidLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (uidLength != 4 && uidLength != 7 && uidLength != 10)
        return rlStatus(RL_COMP_CLASSIC, RL_INVALID_PARAMETER);
    const uint8_t* uid4 = uid + uidLength - 4;
    if (!block->keyStore)
        return mifare_auth_key_number(mifareOf(block), blockNumber, keyType, keyNumber, keyVersion, uid4);
    // Room for any key type, so that an entry of another type is told
    // apart from a buffer too small.
    uint8_t keys[32] = {};
    uint16_t storedType = KEY_TYPE_NONE;
    uint16_t s = keystore_get_key(block->keyStore, keyNumber, keyVersion, sizeof keys, keys, &storedType);
    if (!s && storedType != KEY_TYPE_MIFARE)
        s = HW_INVALID;
    const uint8_t which = keyType & 0x7F;
    if (!s && which != 0x0A && which != 0x0B)
        s = HW_INVALID;
    if (!s)
        s = mifare_auth_key(mifareOf(block), blockNumber, keyType, keys + (which == 0x0B ? 6 : 0), uid4);
    std::memset(keys, 0, sizeof keys);
    return s;
}

uint16_t mfc_read(MifareClassic* block, uint8_t blockNumber, uint8_t* data)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {CMD_READ, blockNumber};
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    if (const uint16_t s = exchange(block, frame, 2, &rx, &length))
        return s;
    if (length != 16)
        return PROTOCOL;
    std::memcpy(data, rx, 16);
    return 0;
}

uint16_t mfc_write(MifareClassic* block, uint8_t blockNumber, const uint8_t* data)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {CMD_WRITE, blockNumber};
    if (const uint16_t s = exchange(block, frame, 2))
        return s;
    return exchange(block, data, 16);
}

uint16_t mfc_read_value(MifareClassic* block, uint8_t blockNumber, uint8_t* value, uint8_t* address)
{
    uint8_t data[16];
    if (const uint16_t s = mfc_read(block, blockNumber, data))
        return s;
    if (!isValueBlock(data))
        return PROTOCOL;
    std::memcpy(value, data, 4);
    *address = data[12];
    return 0;
}

uint16_t mfc_write_value(MifareClassic* block, uint8_t blockNumber, const uint8_t* value, uint8_t address)
{
    uint8_t data[16];
    for (int i = 0; i < 4; ++i) {
        data[i] = data[8 + i] = value[i];
        data[4 + i] = uint8_t(~value[i]);
    }
    data[12] = data[14] = address;
    data[13] = data[15] = uint8_t(~address);
    return mfc_write(block, blockNumber, data);
}

uint16_t mfc_increment(MifareClassic* block, uint8_t blockNumber, const uint8_t* value)
{
    return valid(block) ? valueCommand(block, CMD_INCREMENT, blockNumber, value) : INVALID_BLOCK;
}

uint16_t mfc_decrement(MifareClassic* block, uint8_t blockNumber, const uint8_t* value)
{
    return valid(block) ? valueCommand(block, CMD_DECREMENT, blockNumber, value) : INVALID_BLOCK;
}

uint16_t mfc_restore(MifareClassic* block, uint8_t blockNumber)
{
    const uint8_t zeros[4] = {};
    return valid(block) ? valueCommand(block, CMD_RESTORE, blockNumber, zeros) : INVALID_BLOCK;
}

uint16_t mfc_transfer(MifareClassic* block, uint8_t blockNumber)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {CMD_TRANSFER, blockNumber};
    return exchange(block, frame, 2);
}

uint16_t mfc_increment_transfer(MifareClassic* block, uint8_t source, uint8_t destination, const uint8_t* value)
{
    if (const uint16_t s = mfc_increment(block, source, value))
        return s;
    return mfc_transfer(block, destination);
}

uint16_t mfc_decrement_transfer(MifareClassic* block, uint8_t source, uint8_t destination, const uint8_t* value)
{
    if (const uint16_t s = mfc_decrement(block, source, value))
        return s;
    return mfc_transfer(block, destination);
}

uint16_t mfc_restore_transfer(MifareClassic* block, uint8_t source, uint8_t destination)
{
    if (const uint16_t s = mfc_restore(block, source))
        return s;
    return mfc_transfer(block, destination);
}

uint16_t mfc_personalize_uid(MifareClassic* block, uint8_t uidOption)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {CMD_PERSONALIZE_UID, uidOption};
    return exchange(block, frame, 2);
}
