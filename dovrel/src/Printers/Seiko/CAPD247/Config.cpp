/*
 * Translates settings between named values in the store and the printer's packed byte block. One
 * table, kFields, drives packing, unpacking and the rules, so a field added there takes part in
 * all three. The constructor fills in defaults, merge lays checked values over them, toBuffer
 * packs the result, and decodeAnswer rebuilds a block from a printer's answer in the form
 * fromBuffer reads. printReverse lives in the store alone and has no place in the block.
 */
#include "Printers/Seiko/CAPD247/Config.h"

#include "Number.h"
#include "Printers/Rules.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ulvo::Dovrel::Printers::Seiko::CAPD247 {

namespace {

// Where one setting lives in the block: `bits` wide from bit `shift` of
// byte `index` (16-bit fields span two bytes, low byte first).
struct Field {
    const char* key;
    // An InvertedFlag is stored as 0 when the setting is true. Number and UnsignedNumber are
    // packed alike and differ only in the type fromBuffer stores. A Word takes two whole bytes and
    // ignores shift.
    enum Kind { Flag, InvertedFlag, Number, UnsignedNumber, Word } kind;
    uint8_t index;
    uint8_t shift;
    uint8_t bits;
};

// Fields must not overlap each other or the fixed bits, because toBuffer ORs them together. In
// byte 1 the fields take bits 0, 1, 2 and 4, and the fixed 0xE8 takes 3, 5, 6 and 7.
const Field kFields[] = {
    {"autocutterEnabled", Field::InvertedFlag, 0, 0, 1},
    {"autoloadingEnabled", Field::InvertedFlag, 0, 3, 1},
    {"discardDataOnError", Field::InvertedFlag, 4, 1, 1},
    {"initPerformanceEnabled", Field::InvertedFlag, 4, 4, 1},
    {"markModeEnabled", Field::InvertedFlag, 2, 0, 1},
    {"paperNearEndErrorEnabled", Field::InvertedFlag, 4, 3, 1},
    {"paperNearEndEnabled", Field::InvertedFlag, 0, 5, 1},
    {"automaticStatusEnabled", Field::InvertedFlag, 4, 0, 1},
    {"divisionDriveMethod", Field::Number, 1, 0, 1},
    {"markSensorType", Field::Number, 0, 4, 1},
    {"numberOfDots", Field::Number, 1, 1, 2},
    {"peripheralDevice", Field::Number, 0, 1, 2},
    {"printDensity", Field::UnsignedNumber, 3, 0, 8},
    {"printSpeed", Field::Number, 1, 4, 1},
    {"thermalPaper", Field::Number, 2, 1, 5},
    {"charCodeTableNumber", Field::UnsignedNumber, 34, 0, 8},
    {"autoLoadPaperFeed", Field::Word, 5, 0, 16},
    {"markDetectionMaxFeedLen", Field::Word, 9, 0, 16},
    {"markPosCorrection", Field::Word, 7, 0, 16},
};

// Bits that are always 1 in bytes 0 to 4, and the fixed bytes 11 to 39.
constexpr uint8_t kFixedBits[5] = {0xC0, 0xE8, 0xC0, 0x00, 0xE4};
// The entry at index 23 lands in byte 34, which charCodeTableNumber is ORed into; it has to stay
// 0x00, or its bits would show through in the table number.
constexpr uint8_t kFixedTail[29] = {0x96, 0x00, 0x05, 0x00, 0x2C, 0x01, 0xE8, 0x03, 0x2C, 0x01, 0x88, 0x13, 0x88,
                                    0x13, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF};

} // namespace

const std::map<uint8_t, uint32_t> Config::mCharCodetableToIbmCcsid = {{128, 1253}, {129, 1256}};

Config::Config() { defaults(); }

// The values have the types fromBuffer would store, the u marking the unsigned ones. printReverse
// is not in the block, so fromBuffer leaves it as it is.
void Config::defaults()
{
    set("autocutterEnabled", true);
    set("autoloadingEnabled", false);
    set("discardDataOnError", true);
    set("initPerformanceEnabled", true);
    set("markModeEnabled", false);
    set("paperNearEndErrorEnabled", true);
    set("paperNearEndEnabled", false);
    set("automaticStatusEnabled", true);
    set("divisionDriveMethod", 1);
    set("markSensorType", 1);
    set("numberOfDots", 3);
    set("peripheralDevice", 3);
    set("printDensity", 150u);
    set("printSpeed", 1);
    set("thermalPaper", 0);
    set("charCodeTableNumber", 128u);
    set("printReverse", 1);
    set("autoLoadPaperFeed", 80);
    set("markDetectionMaxFeedLen", 500);
    set("markPosCorrection", 0);
}

const std::vector<::MQTT::Rule>& Config::rules()
{
    static const std::vector<::MQTT::Rule> table = [] {
        std::vector<::MQTT::Rule> rules;
        for (const Field& field : kFields)
            rules.push_back(field.kind == Field::Flag || field.kind == Field::InvertedFlag
                                ? flagRule(field.key)
                                : fieldRule(field.key, field.bits));
        // Not a field of the block, so the loop above misses it and its rule is added by hand.
        rules.push_back(flagRule("printReverse"));
        return rules;
    }();
    return table;
}

void Config::merge(const nlohmann::json& block)
{
    mergeBlock(*this, rules(), block);
}

Config::Block Config::toBuffer()
{
    // Forced in the store and not just in the block, so the setting also reads as true afterwards.
    if (mForceAutoStatus)
        set("automaticStatusEnabled", true);
    // The fixed bits go in before the fields, which are then ORed on top of them.
    Block block{};
    for (size_t i = 0; i < sizeof kFixedBits; ++i)
        block[i] = kFixedBits[i];
    for (size_t i = 0; i < sizeof kFixedTail; ++i)
        block[11 + i] = kFixedTail[i];
    for (const Field& field : kFields) {
        const Variant value = get(field.key);
        uint32_t number = 0;
        if (field.kind == Field::Flag || field.kind == Field::InvertedFlag) {
            // Comparing with the kind flips inverted flags: autocutterEnabled true gives 0, false
            // gives 1.
            number = value.toBool() != (field.kind == Field::InvertedFlag) ? 1 : 0;
        } else {
            const uint32_t largest = (1u << field.bits) - 1;
            // A whole number as the settings rules took it (decimal, never
            // read in another base); a boolean counts as 0 or 1.
            const std::optional<int64_t> read =
                value.type() == Variant::Boolean ? std::optional<int64_t>(value.toBool() ? 1 : 0)
                                                 : Number::fromVariant(value);
            if (!read)
                log(Log::Warning, "%s: not a whole number, 0 is used", field.key);
            const int64_t asRead = read.value_or(0);
            // Clipping keeps a value from spilling into its neighbour's bits: numberOfDots has two
            // bits, so a 7 becomes 3, with a warning.
            const int64_t clipped = std::clamp<int64_t>(asRead, 0, largest);
            if (clipped != asRead)
                log(Log::Warning, "%s: %lld is outside 0-%u, %lld is used", field.key, (long long)asRead, largest,
                    (long long)clipped);
            number = uint32_t(clipped);
        }
        if (field.kind == Field::Word) {
            // Low byte first: a markDetectionMaxFeedLen of 500, 0x01F4, puts 0xF4 in byte 9 and
            // 0x01 in byte 10.
            block[field.index] = uint8_t(number & 0xFF);
            block[field.index + 1] = uint8_t(number >> 8);
        } else {
            // The shift binds before the OR: numberOfDots 3 at shift 1 adds 0x06 to byte 1.
            block[field.index] = uint8_t(block[field.index] | number << field.shift);
        }
    }
    return block;
}

void Config::fromBuffer(const Block& block)
{
    // Undoes toBuffer field by field: a byte 1 of 0xEE gives (0xEE >> 1) & 3 = 3 for numberOfDots.
    // The fixed bits and bytes are not compared with what toBuffer writes.
    for (const Field& field : kFields) {
        uint32_t number = 0;
        if (field.kind == Field::Word)
            number = block[field.index] | uint32_t(block[field.index + 1]) << 8;
        else
            number = (uint32_t(block[field.index]) >> field.shift) & ((1u << field.bits) - 1);
        switch (field.kind) {
        case Field::Flag: set(field.key, number != 0); break;
        case Field::InvertedFlag: set(field.key, number == 0); break;
        case Field::UnsignedNumber: set(field.key, number); break;
        case Field::Number:
        case Field::Word: set(field.key, int(number)); break;
        }
    }
}

// Each block byte arrives as two answer bytes, low half first: 0x06, 0x09 becomes 0x96. A short
// answer leaves the remaining bytes 0, a last byte without its partner is dropped, and anything
// beyond the block is ignored.
Config::Block Config::decodeAnswer(const std::vector<uint8_t>& answer)
{
    Block block{};
    for (size_t i = 0; i < block.size() && 2 * i + 1 < answer.size(); ++i)
        block[i] = uint8_t(answer[2 * i] | answer[2 * i + 1] << 4);
    return block;
}

// The default table 128 gives 1253. The rules accept table numbers from 0 to 255, but one without
// an entry in the map, such as 0, ends in the exception, so callers have to expect it.
uint32_t Config::ibmCcsid() const
{
    const auto entry = mCharCodetableToIbmCcsid.find(uint8_t(get("charCodeTableNumber").toUInt()));
    if (entry == mCharCodetableToIbmCcsid.end())
        throw std::runtime_error("Could not map selected charCodetable to a known codepage.");
    return entry->second;
}

bool Config::reverse() const { return get("printReverse").toBool(); }

} // namespace ulvo::Dovrel::Printers::Seiko::CAPD247
