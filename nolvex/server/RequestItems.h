#pragma once
// Reading the items of a request in a handler's order: a missing or wrong
// item writes its error line and leaves the status the handler answers.
// Every integer item is read through a rule that names the range of what
// it feeds (a block, a page, a key number, a register, a SAM channel), so
// that nothing is cut to a narrower width on its way down: a number the
// layer below cannot take is refused before anything is sent.
#include <cstdint>
#include <limits>

#include "Log.h"
#include "ServerOperation.h"
#include "Vestra/src/Number.h"

namespace nfc {

// One integer request item as an operation uses it.
struct ItemRule {
    uint8_t tag;
    const char* name;        // in the out-of-range line
    uint32_t lo, hi;         // what the layer below takes
    Status missing;          // answered when the item is absent
    const char* missingLine; // null: no line
    Status outOfRange;       // answered when it is outside lo .. hi
    const char* rangeLine = nullptr; // null: "<name> parameter is out of range: <value>."
};

// The table of integer items: one rule per item and per layer it feeds.
namespace item {
constexpr uint32_t ANY = std::numeric_limits<uint32_t>::max();
constexpr const char* NO_BLOCK_LINE = "BLOCK_NUMBER parameter is missing.\n";
constexpr const char* NO_DESTINATION_LINE = "DST_BLOCK_NUMBER parameter is missing.\n";
constexpr const char* NO_KEY_NUMBER_LINE = "KEY_NUMBER parameter is missing.\n";
constexpr const char* NO_KEY_VERSION_LINE = "KEY_VERSION parameter is missing.\n";
constexpr const char* NO_COUNT_LINE = "NUMBER_OF_BLOCKS parameter is missing.\n";
constexpr const char* COUNT_LINE = "NUMBER_OF_BLOCKS parameter is too big.\n";

// Blocks and pages: 8-bit for Classic, Ultralight and ST tags, 16-bit
// addresses for MIFARE Plus.
constexpr ItemRule CLASSIC_BLOCK{Tag::BLOCK_NUMBER, "BLOCK_NUMBER", 0, 0xFF, NO_BLOCK_NUMBER, NO_BLOCK_LINE,
                                 INVALID_PARAMETER};
constexpr ItemRule CLASSIC_DESTINATION{Tag::DST_BLOCK_NUMBER, "DST_BLOCK_NUMBER", 0, 0xFF, NO_BLOCK_NUMBER,
                                       NO_DESTINATION_LINE, INVALID_PARAMETER};
constexpr ItemRule PLUS_BLOCK{Tag::BLOCK_NUMBER, "BLOCK_NUMBER", 0, 0xFFFF, NO_BLOCK_NUMBER, NO_BLOCK_LINE,
                              INVALID_PARAMETER};
constexpr ItemRule PLUS_DESTINATION{Tag::DST_BLOCK_NUMBER, "DST_BLOCK_NUMBER", 0, 0xFFFF, NO_BLOCK_NUMBER,
                                    NO_DESTINATION_LINE, INVALID_PARAMETER};
constexpr ItemRule PAGE{Tag::BLOCK_NUMBER, "BLOCK_NUMBER", 0, 0xFF, NO_BLOCK_NUMBER, NO_BLOCK_LINE,
                        INVALID_PARAMETER};
constexpr ItemRule SRI_BLOCK = PAGE;

// Keys: the SAM's key entries and versions are one byte each; the front
// end's EEPROM holds 128 key pairs; Classic keys are A (10) or B (11).
constexpr ItemRule SAM_KEY_NUMBER{Tag::KEY_NUMBER, "KEY_NUMBER", 0, 0xFF, NO_KEY_NUMBER, NO_KEY_NUMBER_LINE,
                                  INVALID_PARAMETER};
constexpr ItemRule SAM_KEY_VERSION{Tag::KEY_VERSION, "KEY_VERSION", 0, 0xFF, NO_KEY_VERSION, NO_KEY_VERSION_LINE,
                                   INVALID_PARAMETER};
constexpr ItemRule EEPROM_KEY_NUMBER{Tag::KEY_NUMBER, "KEY_NUMBER", 0, 127, NO_KEY_NUMBER, NO_KEY_NUMBER_LINE,
                                     INVALID_PARAMETER};
constexpr ItemRule CLASSIC_KEY_TYPE{Tag::KEY_TYPE, "KEY_TYPE", 10, 11, NO_SECURITY_LEVEL,
                                    "KEY_TYPE parameter is missing.\n", INVALID_PARAMETER};
constexpr ItemRule SECURITY_LEVEL{Tag::SEC_LEVEL_NUMBER, "SEC_LEVEL_NUMBER", 1, 3, NO_SECURITY_LEVEL,
                                  "SEC_LEVEL_NUMBER parameter is missing.\n", INVALID_PARAMETER};

// SAM slots and logical channels: 0 to 3.
constexpr ItemRule CARD_SAM_SLOT{Tag::SAM_SLOT_NUMBER, "SAM_SLOT_NUMBER", 0, 3, NO_SAM_SLOT,
                                 "SAM Slot number is missing.\n", WRONG_SAM_SLOT, "SAM Slot number is invalid.\n"};
// The SAM operations check the slot against the hardware set with lines of
// their own.
constexpr ItemRule SAM_SLOT{Tag::SAM_SLOT_NUMBER, "SAM_SLOT_NUMBER", 0, ANY, NO_SAM_SLOT,
                            "SAM_SLOT_NUMBER parameter is missing.\n", WRONG_SAM_SLOT};
constexpr ItemRule SAM_CLOCK{Tag::SAM_CLOCK_PARAMS, "SAM_CLOCK_PARAMS", 0, ANY, INVALID_PARAMETER, nullptr,
                             INVALID_ARGUMENT};
constexpr ItemRule SAM_CHANNEL{Tag::SAM_LOGICAL_CHANNEL, "SAM_LOGICAL_CHANNEL", 0, 3, INVALID_PARAMETER, nullptr,
                               INVALID_PARAMETER};

// Block counts.
constexpr ItemRule PLUS_READ_COUNT{Tag::NUMBER_OF_BLOCKS, "NUMBER_OF_BLOCKS", 0, 216, NO_NUMBER_OF_BLOCKS,
                                   NO_COUNT_LINE, TOO_MANY_BLOCKS, COUNT_LINE};
constexpr ItemRule SRI_READ_COUNT{Tag::NUMBER_OF_BLOCKS, "NUMBER_OF_BLOCKS", 0, 16, NO_NUMBER_OF_BLOCKS,
                                  NO_COUNT_LINE, TOO_MANY_BLOCKS, COUNT_LINE};
constexpr ItemRule PROXIMITY_STEPS{Tag::NUMBER_OF_BLOCKS, "NUMBER_OF_BLOCKS", 1, 7, NO_NUMBER_OF_BLOCKS,
                                   NO_COUNT_LINE, TOO_MANY_BLOCKS, COUNT_LINE};

// Flags: any non-zero value is on.
constexpr ItemRule WRITE_AS_VALUE{Tag::CHECK_VALUE, "CHECK_VALUE", 0, ANY, NO_CHECK_VALUE,
                                  "CHECK_VALUE parameter is missing.\n", INVALID_PARAMETER};
constexpr ItemRule READ_AS_VALUE{Tag::CHECK_VALUE_READ, "CHECK_VALUE", 0, ANY, NO_CHECK_VALUE,
                                 "CHECK_VALUE parameter is missing.\n", INVALID_PARAMETER};
constexpr ItemRule MAKE_TRANSFER{Tag::MAKE_TRANSFER, "MAKE_TRANSFER", 0, ANY, NO_MAKE_TRANSFER,
                                 "MAKE_TRANSFER parameter is missing.\n", INVALID_PARAMETER};
constexpr ItemRule DIVERSIFICATION{Tag::DIVERSIFICATION, "DIVERSIFICATION", 0, ANY, INVALID_PARAMETER, nullptr,
                                   INVALID_PARAMETER};

// Reader control: the LED mask and the buzzer's frequency and duration.
constexpr ItemRule LED_MASK{Tag::LED_MASK, "LED_MASK", 0, 0xFF, INVALID_PARAMETER, nullptr, INVALID_PARAMETER};
constexpr ItemRule BEEP_FREQUENCY{Tag::BEEP_FREQUENCY, "BEEP_FREQUENCY", 1, 0xFFFF, INVALID_PARAMETER, nullptr,
                                  INVALID_PARAMETER};
constexpr ItemRule BEEP_DURATION{Tag::BEEP_DURATION, "BEEP_DURATION", 1, 10000, INVALID_PARAMETER, nullptr,
                                 INVALID_PARAMETER};

// Antenna tables: 8-bit register numbers and values.
constexpr ItemRule REGISTER_ADDRESS{Tag::REGISTER_ADDRESS, "REGISTER_ADDRESS", 0, 0xFF, INVALID_PARAMETER, nullptr,
                                    INVALID_PARAMETER};
constexpr ItemRule REGISTER_VALUE{Tag::REGISTER_VALUE, "REGISTER_VALUE", 0, 0xFF, INVALID_PARAMETER, nullptr,
                                  INVALID_PARAMETER};

// Raw frames: the front end's time-out register takes 16 bits.
constexpr ItemRule FRAME_TIMEOUT{Tag::TIMEOUT, "TIMEOUT", 0, 0xFFFF, INVALID_PARAMETER, nullptr, INVALID_PARAMETER};
} // namespace item

// The value when it lies within the rule's range and fits T.
template <typename T>
std::optional<T> withinRule(uint32_t value, const ItemRule& rule)
{
    if (value < rule.lo || value > rule.hi)
        return std::nullopt;
    return Number::inRange<T>(int64_t(value));
}

class RequestItems {
public:
    explicit RequestItems(OperationState& s) : m_packet(*s.packet) {}

    // An integer item that must be present and within its rule.
    template <typename T>
    bool need(const ItemRule& rule, T* value)
    {
        uint32_t raw = 0;
        if (!m_packet.loadFromPacket(rule.tag, &raw))
            return refuse(rule.missing, rule.missingLine);
        return checked(rule, raw, value);
    }
    // An integer item with a default; when present, within its rule.
    template <typename T>
    bool optional(const ItemRule& rule, T fallback, T* value)
    {
        uint32_t raw = 0;
        if (!m_packet.loadFromPacket(rule.tag, &raw)) {
            *value = fallback;
            return true;
        }
        return checked(rule, raw, value);
    }
    // A byte item that must be present with at least minimum bytes.
    bool bytes(uint8_t tag, const uint8_t** data, uint16_t* length, uint16_t minimum, Status missing,
               const char* line)
    {
        if (!m_packet.loadFromPacket(tag, data, length) || *length < minimum)
            return refuse(missing, line);
        return true;
    }
    // Item 20 with at least minimum bytes.
    bool blockValue(const uint8_t** data, uint16_t* length, uint16_t minimum = 0)
    {
        return bytes(Tag::BLOCK_VALUE, data, length, minimum, BAD_BLOCK_VALUE, BAD_BLOCK_VALUE_LINE);
    }
    // Item 30, and the destination block when item 30 asks for a transfer
    // (else 0).
    template <typename T>
    bool transfer(const ItemRule& destinationRule, bool* make, T* destination)
    {
        uint32_t flag = 0;
        if (!need(item::MAKE_TRANSFER, &flag))
            return false;
        *make = flag != 0;
        *destination = 0;
        return !*make || need(destinationRule, destination);
    }
    bool refuse(Status status, const char* line)
    {
        if (line)
            logError("%s", line);
        m_status = status;
        return false;
    }
    Status status() const { return m_status; }

    static constexpr const char* BAD_BLOCK_VALUE_LINE = "BLOCK_VALUE parameter is missing or invalid.\n";

private:
    template <typename T>
    bool checked(const ItemRule& rule, uint32_t raw, T* value)
    {
        const std::optional<T> v = withinRule<T>(raw, rule);
        if (!v) {
            if (rule.rangeLine)
                logError("%s", rule.rangeLine);
            else
                logError("%s parameter is out of range: %u.\n", rule.name, unsigned(raw));
            m_status = rule.outOfRange;
            return false;
        }
        *value = *v;
        return true;
    }

    CProtocolExt& m_packet;
    Status m_status = INVALID_PARAMETER;
};

// A facade result as the answer: OK, or the failure line and the status.
inline Status facadeAnswer(int result, const char* failureLine)
{
    if (result == RES_OK)
        return OK;
    if (failureLine)
        logError("%s", failureLine);
    return toStatus(result);
}

} // namespace nfc
