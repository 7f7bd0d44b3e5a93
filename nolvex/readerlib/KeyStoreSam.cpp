// The key store on the SAM's key entries: every entry written carries the
// store's template; keys leave the SAM only where the entry allows it.
#include "KeyStoreSam.h"

#include <cstddef>
#include <cstring>

#include <openssl/crypto.h>

#include "HwSam.h"
#include "KeyStore.h"

namespace samks {
namespace {

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_KEYSTORE, code); }
constexpr uint16_t INVALID_BLOCK = status(RL_INVALID_BLOCK);
constexpr uint16_t INVALID = status(RL_INVALID_PARAMETER);
constexpr uint16_t TOO_SMALL = status(RL_PARAMETER_OVERFLOW);
constexpr uint16_t NOT_OFFERED = status(RL_UNSUPPORTED_COMMAND);
constexpr uint16_t LENGTH = status(RL_LENGTH);
// The highest three-bit code doubles as the marker for a key type that has no code here;
// typeOfCode turns it into KEY_TYPE_NONE.
constexpr uint8_t NO_CODE = 7;

// The 61 bytes of an entry, with its shape beside it.
struct Entry {
    // Bytes 0 to 47 hold the keys, as three of 16 bytes or two of 24; 48 to 56 hold the settings,
    // 57 to 59 one version per slot and 60 the extended settings.
    uint8_t bytes[61];
    // Sets the distance between key fields and whether slot 2 may be used. readEntry takes it from
    // the answer's length and the key code, format from the code alone.
    bool threeKeys;
    // A SET0 byte of 0x21 gives code 4, since 0x21 >> 3 is 4.
    uint8_t code() const { return uint8_t((bytes[55] >> 3) & 7); }
    uint8_t& version(int slot) { return bytes[57 + slot]; }
};
constexpr int AID = 48, DF_KEY = 51, CHANGE_KEY = 52, CHANGE_VERSION = 53, COUNTER = 54, SET0 = 55, SET1 = 56,
              EXT_SET = 60;

KeyStoreSam& sam(void* store) { return *static_cast<KeyStoreSam*>(store); }
HwSam* hwOf(void* store) { return static_cast<HwSam*>(sam(store).samHw); }

// Key type of a SAM key-type code (KEY_TYPE_NONE for code 7).
uint16_t typeOfCode(uint8_t code)
{
    // Codes 0, 1 and 6 share one key type, so codeOfType needs the template's desFlavour to find
    // the way back.
    static constexpr uint16_t types[8] = {KEY_TYPE_2K3DES, KEY_TYPE_2K3DES, KEY_TYPE_MIFARE, KEY_TYPE_3K3DES,
                                          KEY_TYPE_AES128, KEY_TYPE_AES192, KEY_TYPE_2K3DES, KEY_TYPE_NONE};
    return types[code & 7];
}
// Keys of these codes are 24 bytes long, so the 48 key bytes have room for two.
bool twoKeyCode(uint8_t code) { return code == 3 || code == 5; }

// The code a key type gets in this store, NO_CODE when it has none.
uint8_t codeOfType(const KeyStoreSamTemplate& t, uint16_t keyType)
{
    switch (keyType) {
    case KEY_TYPE_AES128:
        return 4;
    case KEY_TYPE_AES192:
        return 5;
    case KEY_TYPE_2K3DES:
        // setConfig stores desFlavour without a range check. A value above 2 shows up here as
        // NO_CODE, and format then answers INVALID.
        return t.desFlavour == 0 ? 0 : t.desFlavour == 1 ? 1 : t.desFlavour == 2 ? 6 : NO_CODE;
    case KEY_TYPE_3K3DES:
        return 3;
    case KEY_TYPE_MIFARE:
        return 2;
    default:
        return NO_CODE;
    }
}

uint16_t generationOf(void* store, uint16_t* generation)
{
    return hwGetConfig(hwOf(store), CFG_IMPL_MODE, generation);
}

// Reads an entry's settings and versions; the key fields stay zero.
uint16_t readEntry(void* store, uint16_t keyNumber, Entry& e)
{
    // The generation must be known before the length can be judged: 12 bytes mean two keys on
    // generation 2 but three keys otherwise.
    uint16_t generation = 0;
    if (const uint16_t s = generationOf(store, &generation))
        return s;
    uint8_t data[SAM_KEY_ENTRY_MAX] = {}, length = 0;
    if (const uint16_t s = samReadKeyEntry(hwOf(store), uint8_t(keyNumber), data, &length))
        return s;
    // The answer carries no key bytes. Whoever writes the entry back sends zeros in the slots it
    // did not fill, so the write mask has to leave those slots out.
    std::memset(&e, 0, sizeof e);
    const bool generation2 = generation == 2;
    const uint8_t base = generation2 ? 12 : 11;
    if (length != base && length != base + 1)
        return LENGTH;
    e.threeKeys = length == base + 1;
    // The versions come first and shift everything behind them. With three keys on generation 2
    // that is 3 versions, 8 bytes up to SET0, then SET1 and EXT_SET, 13 bytes in all.
    const uint8_t versions = e.threeKeys ? 3 : 2;
    for (uint8_t i = 0; i < versions; ++i)
        e.version(i) = data[i];
    std::memcpy(e.bytes + AID, data + versions, 8); // DF AID, DF key, change key and version, counter
    e.bytes[SET0] = data[versions + 7];
    e.bytes[SET1] = data[versions + 8];
    if (generation2)
        e.bytes[EXT_SET] = data[versions + 9];
    // An entry of a two-key type never has a key C.
    if (twoKeyCode(e.code()))
        e.threeKeys = false;
    return 0;
}

// The template's settings with the entry's code.
void applyTemplate(const KeyStoreSamTemplate& t, uint8_t code, Entry& e)
{
    // Bits 5..3 are cleared in the template's byte before the code goes in: set0 0x01 with code 4
    // gives 0x21. Keys and versions of the entry are not touched here.
    e.bytes[SET0] = uint8_t((t.set0 & ~0x38) | (code << 3));
    e.bytes[SET1] = t.set1;
    e.bytes[EXT_SET] = t.extSet;
    std::memcpy(e.bytes + AID, t.dfAid, 3);
    e.bytes[DF_KEY] = t.dfKeyNumber;
    e.bytes[CHANGE_KEY] = t.changeKeyNumber;
    e.bytes[CHANGE_VERSION] = t.changeKeyVersion;
    e.bytes[COUNTER] = t.counterRef;
}

// A MIFARE key pair in the 16-byte form: key A, two fillers, key B, two fillers.
void spreadPair(const KeyStoreSamTemplate& t, const uint8_t* pair, uint8_t* field)
{
    // Reads 12 bytes and writes 16, so the field must have a full 16-byte slot. Key B starts at
    // byte 8, not directly behind key A.
    std::memcpy(field, pair, 6);
    std::memcpy(field + 6, t.fillers, 2);
    std::memcpy(field + 8, pair + 6, 6);
    std::memcpy(field + 14, t.fillers + 2, 2);
}

uint16_t writeEntry(void* store, uint16_t keyNumber, Entry& e, uint8_t mask)
{
    uint16_t generation = 0;
    if (const uint16_t s = generationOf(store, &generation))
        return s;
    const KeyStoreSamTemplate& t = sam(store).entryTemplate;
    uint8_t bytes[67];
    // The copy is larger than the entry because the SAM's UID may have to follow it.
    std::memcpy(bytes, e.bytes, 61);
    uint8_t length = 61;
    const bool plain = generation == 1 && t.plainWrite == 1;
    if (generation == 1) {
        // Generation 1 gets no extended settings byte, so the entry ends before offset 60. A plain
        // write puts the 7 UID bytes there, which makes 67.
        length = 60;
        if (plain) {
            std::memcpy(bytes + 60, hwOf(store)->samUid, 7);
            length = 67;
        }
    }
    const uint16_t s = samWriteKeyEntry(hwOf(store), plain ? 1 : 0, uint8_t(keyNumber), mask, bytes, length);
    OPENSSL_cleanse(bytes, sizeof bytes);
    // The keys in the caller's entry are gone after the write, whether it succeeded or not; a
    // second write needs the entry filled again.
    OPENSSL_cleanse(e.bytes, 48);
    return s;
}

// The top three bits each select one key slot, from 0x80 for slot 0 to 0x20 for slot 2. The lower
// five bits are set in each mask, so versions and settings go along with the key.
constexpr uint8_t SLOT_MASKS[3] = {0x9F, 0x5F, 0x3F};

// Writes one key of an entry read before, with the template's settings.
uint16_t writeKey(void* store, uint16_t keyNumber, Entry& e, uint16_t slot, const uint8_t* key, uint16_t version)
{
    const KeyStoreSamTemplate& t = sam(store).entryTemplate;
    // Taken from the entry and not from the template, so writing a key never changes the entry's
    // type; format does that.
    const uint8_t code = e.code();
    const uint16_t keyLength = e.threeKeys ? 16 : 24;
    // Slot 1 starts at byte 16 in a three-key entry and at byte 24 in a two-key one. The caller
    // must have checked the slot, as slot 2 of a two-key entry would land on the settings at byte
    // 48.
    uint8_t* field = e.bytes + slot * keyLength;
    if (code == 2)
        spreadPair(t, key, field);
    else
        std::memcpy(field, key, keystore_key_length(typeOfCode(code)));
    // Versions are one byte in the SAM: 0x0102 is stored as 0x02.
    e.version(slot) = uint8_t(version);
    // Replaces the settings read from the entry, so a template option changed since the last write
    // takes effect with the next key written.
    applyTemplate(t, code, e);
    return writeEntry(store, keyNumber, e, SLOT_MASKS[slot]);
}

// The entry's code must be the key type's.
bool typeMatches(const Entry& e, uint16_t keyType) { return e.code() != NO_CODE && typeOfCode(e.code()) == keyType; }

// Template options: the field and the bits they address (0 = the whole byte).
struct OptionField {
    uint16_t option;
    size_t offset;
    // Three forms are told apart by this value: 0 for a whole byte, 0x07 for a three-bit number,
    // and a single bit for a flag.
    uint8_t bits;
};
#define FIELD(name) offsetof(KeyStoreSamTemplate, name)
// Options 0 and 2 set the bits that getKey tests before it gives a key out. Options 4 and 5
// address the same bit, as do 6 and 7, so the later call decides.
constexpr OptionField OPTIONS[] = {
    {0, FIELD(set0), 0x01},    {1, FIELD(set0), 0x02},    {3, FIELD(set0), 0x04},
    {4, FIELD(set1), 0x01},    {5, FIELD(set1), 0x01},    {20, FIELD(set1), 0x02},
    {6, FIELD(set1), 0x04},    {7, FIELD(set1), 0x04},    {8, FIELD(set1), 0x08},
    {10, FIELD(set1), 0x10},   {9, FIELD(set1), 0x20},    {11, FIELD(set1), 0x40},
    {12, FIELD(set1), 0x80},   {15, FIELD(extSet), 0x07}, {2, FIELD(extSet), 0x08},
    {13, FIELD(extSet), 0x10}, {14, FIELD(plainWrite), 0}, {22, FIELD(dfKeyNumber), 0},
    {16, FIELD(changeKeyNumber), 0}, {17, FIELD(changeKeyVersion), 0}, {23, FIELD(counterRef), 0},
    {18, FIELD(counterChangeKeyNumber), 0}, {19, FIELD(counterChangeKeyVersion), 0},
    {25, FIELD(fillers) + 0, 0}, {26, FIELD(fillers) + 1, 0}, {27, FIELD(fillers) + 2, 0},
    {28, FIELD(fillers) + 3, 0}, {24, FIELD(desFlavour), 0},
};
#undef FIELD

const OptionField* optionField(uint16_t option)
{
    for (const OptionField& f : OPTIONS)
        if (f.option == option)
            return &f;
    return nullptr;
}

} // namespace

uint16_t format(void* store, uint16_t keyNumber, uint16_t keyType)
{
    Entry e;
    // Only the success of this read counts; its content is thrown away below. An entry that cannot
    // be read is not written.
    if (const uint16_t s = readEntry(store, keyNumber, e))
        return s;
    const KeyStoreSamTemplate& t = sam(store).entryTemplate;
    const uint8_t code = codeOfType(t, keyType);
    if (code == NO_CODE)
        return INVALID;
    std::memset(&e, 0, sizeof e);
    e.threeKeys = !twoKeyCode(code);
    applyTemplate(t, code, e);
    // Zero keys still need the template's fillers between their halves, so the MIFARE form is
    // built for all three slots.
    if (code == 2) {
        const uint8_t zeros[12] = {};
        for (int slot = 0; slot < 3; ++slot)
            spreadPair(t, zeros, e.bytes + 16 * slot);
    }
    // 0xDF is 0xFF without the bit of slot 2, which a two-key entry does not have.
    return writeEntry(store, keyNumber, e, e.threeKeys ? 0xFF : 0xDF);
}

uint16_t setKeyAtPos(void* store, uint16_t keyNumber, uint16_t position, uint16_t keyType, const uint8_t* key,
                     uint16_t newVersion)
{
    Entry e;
    if (const uint16_t s = readEntry(store, keyNumber, e))
        return s;
    // The entry must already have the type, normally from format. For KEY_TYPE_2K3DES any of the
    // codes 0, 1 and 6 will do, whatever desFlavour says now.
    if (position > 2 || (position == 2 && !e.threeKeys) || !typeMatches(e, keyType))
        return INVALID;
    return writeKey(store, keyNumber, e, position, key, newVersion);
}

uint16_t setKey(void* store, uint16_t keyNumber, uint16_t presentVersion, uint16_t keyType, const uint8_t* key,
                uint16_t newVersion)
{
    Entry e;
    if (const uint16_t s = readEntry(store, keyNumber, e))
        return s;
    if (!typeMatches(e, keyType))
        return INVALID;
    const int slots = e.threeKeys ? 3 : 2;
    // If several slots carry the version, the lowest one is replaced. A presentVersion above 0xFF
    // matches none, because the stored versions are bytes.
    for (int slot = 0; slot < slots; ++slot)
        if (e.version(slot) == presentVersion)
            return writeKey(store, keyNumber, e, uint16_t(slot), key, newVersion);
    return INVALID;
}

uint16_t getKey(void* store, uint16_t keyNumber, uint16_t keyVersion, uint16_t bufferSize, uint8_t* key,
                uint16_t* keyType)
{
    uint16_t generation = 0;
    if (const uint16_t s = generationOf(store, &generation))
        return s;
    Entry e;
    if (const uint16_t s = readEntry(store, keyNumber, e))
        return s;
    // The type is handed out before the checks that follow, so the caller gets it even when the
    // key itself is refused.
    const uint8_t code = e.code();
    *keyType = typeOfCode(code);
    if (code == NO_CODE)
        return INVALID;
    // A MIFARE pair comes back as 12 bytes, key A and key B without the fillers.
    const uint16_t length = code == 2 ? 12 : twoKeyCode(code) ? 24 : 16;
    // The permission is read from the entry, not the template, so it reflects the settings of the
    // last write. Types other than MIFARE are never given out on generation 1.
    const bool exportable = code == 2 ? (e.bytes[SET0] & 0x01) : generation != 1 && (e.bytes[EXT_SET] & 0x08);
    if (!exportable)
        return NOT_OFFERED;
    if (bufferSize < length)
        return TOO_SMALL;
    if (keyVersion != e.version(0) && keyVersion != e.version(1) && !(e.threeKeys && keyVersion == e.version(2)))
        return INVALID;
    HwSam* hw = hwOf(store);
    if (code == 2) {
        // The SAM gives one half per command, 0x0A for key A and 0x0B for key B. If the second
        // command fails, key A is already in the caller's buffer.
        for (int half = 0; half < 2; ++half) {
            const uint8_t three[3] = {uint8_t(keyNumber), uint8_t(keyVersion), uint8_t(half ? 0x0B : 0x0A)};
            uint8_t out[21], outLength = 0;
            if (const uint16_t s = samMfcKeyCommand(hw, 1, three, nullptr, nullptr, 0, out, &outLength))
                return s;
            if (outLength < 6)
                return LENGTH;
            std::memcpy(key + 6 * half, out, 6);
            OPENSSL_cleanse(out, sizeof out);
        }
        return 0;
    }
    const uint8_t two[2] = {uint8_t(keyNumber), uint8_t(keyVersion)};
    uint8_t out[32];
    uint16_t outLength = 0;
    uint16_t s = samExportKey(hw, 0, two, nullptr, 0, out, sizeof out, &outLength);
    // A short answer becomes an error before the copy, so the caller never receives a partly
    // filled key.
    if (!s && outLength < length)
        s = LENGTH;
    if (!s)
        std::memcpy(key, out, length);
    OPENSSL_cleanse(out, sizeof out);
    return s;
}

uint16_t setCounterRef(void* store, uint16_t keyNumber, uint16_t counter)
{
    Entry e;
    if (const uint16_t s = readEntry(store, keyNumber, e))
        return s;
    if (counter > 0xFF)
        return INVALID;
    e.bytes[COUNTER] = uint8_t(counter);
    // The mask leaves the three key bits clear, so the zeroed key fields are not selected. A later
    // key write puts the template's counterRef back in place of this one.
    return writeEntry(store, keyNumber, e, 0x05);
}

uint16_t setConfig(void* store, uint16_t option, uint16_t value)
{
    KeyStoreSamTemplate& t = sam(store).entryTemplate;
    // Option 0xFFFF resets the template and ignores the value; desFlavour is the one field that
    // survives.
    if (option == 0xFFFF) {
        const uint8_t flavour = t.desFlavour;
        t = KeyStoreSamTemplate{};
        t.counterRef = 0xFF;
        t.desFlavour = flavour;
        return 0;
    }
    const OptionField* f = optionField(option);
    if (!f)
        return INVALID;
    uint8_t& field = reinterpret_cast<uint8_t*>(&t)[f->offset];
    // Whole bytes keep the low eight bits of the value, the three-bit field its low three, so 0x0A
    // is stored there as 2. For a flag, any value but 0 sets the bit.
    if (f->bits == 0)
        field = uint8_t(value);
    else if (f->bits == 0x07)
        field = uint8_t((field & ~0x07) | (value & 0x07));
    else
        field = uint8_t(value ? field | f->bits : field & ~f->bits);
    return 0;
}

uint16_t getConfig(void* store, uint16_t option, uint16_t* value)
{
    const OptionField* f = optionField(option);
    if (!f)
        return INVALID;
    // Flags read back as 0 or 1, whatever value set them. The reset option 0xFFFF is not in the
    // table and cannot be read.
    const uint8_t field = reinterpret_cast<const uint8_t*>(&sam(store).entryTemplate)[f->offset];
    *value = f->bits == 0 ? field : f->bits == 0x07 ? uint16_t(field & 0x07) : uint16_t((field & f->bits) ? 1 : 0);
    return 0;
}

} // namespace samks

uint16_t keystore_init_sam(KeyStoreSam* block, uint32_t blockSize, void* samHw)
{
    if (!block || blockSize != sizeof(KeyStoreSam))
        return samks::INVALID_BLOCK;
    block->id = rlBlockId(RL_COMP_KEYSTORE, KEYSTORE_IMPL_SAM);
    block->samHw = samHw;
    return samks::setConfig(block, 0xFFFF, 0);
}
