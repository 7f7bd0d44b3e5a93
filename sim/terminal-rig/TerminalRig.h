#pragma once
// A whole simulated payment terminal installed into the platform hooks from
// a scenario file: the board type, the contactless front end (the RC663
// model behind the platform's contactless device, or the AS3911B model on
// its SPI bus with its interrupt pin), the cards in the field and the SAMs
// in the four slots. Everything stays installed for the rig's lifetime.
//
// Scenario (JSON):
//   {"boardType": 7, "chipKind": 1 | 2,
//    "cards": [{"kind": "classic-1k", "uid": "04A1B2C3"}, ...],
//    "slots": {"0": "sam-production.sam", "1": ""}}
// Card kinds: classic-mini, classic-1k, classic-4k, ultralight-ev1,
// ultralight-c (optional "key", 32 hex digits), desfire (optional "image",
// "generation": 1 | 2), type-b (a DESFire behind a type B front, "pupi",
// "slot" it answers in or a list of the slots of successive requests,
// "cid": false for a card without CID support),
// plus ("level" 0 to 3, "keys": {"4002": 32 hex digits} by key address),
// sri ("chipId", 8-byte "uid"). A slot names a SAM image ("" = a blank SAM);
// relative image names are taken from sim/images.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PlatformHooks.h"
#include "as3911/As3911.h"
#include "common/SimCard.h"
#include "field/FieldSimulator.h"
#include "rc663/Rc663.h"
#include "sam/MifareSamAV2.h"

namespace sim {

class Rc663Device;

class TerminalRig {
public:
    struct Card {
        std::string kind;
        std::unique_ptr<ContactlessCard> model; // null for an SRI tag
        TypeACard* typeA = nullptr;
        TypeBCard* typeB = nullptr;
        SriTag* sri = nullptr;
    };

    // The rig of a scenario file; null and the reason ("FILE:LINE: reason")
    // when the scenario is refused. Nothing is installed then.
    static std::unique_ptr<TerminalRig> load(const std::string& path, std::string* error);
    ~TerminalRig();
    TerminalRig(const TerminalRig&) = delete;
    TerminalRig& operator=(const TerminalRig&) = delete;

    int chipKind() const { return m_chipKind; }
    int boardType() const { return m_boardType; }
    FieldSimulator& field() { return m_field; }
    Rc663* rc663() { return m_rc663.get(); }
    As3911* as3911() { return m_as3911.get(); }
    std::vector<Card>& cards() { return m_cards; }
    template <typename T>
    T* card(size_t index)
    {
        return index < m_cards.size() ? dynamic_cast<T*>(m_cards[index].model.get()) : nullptr;
    }
    // The SAM in a slot (0 to 3), or null.
    MifareSamAV2* sam(int slot);

private:
    class SpiLink;
    class SamSlot;
    struct Plan;

    explicit TerminalRig(Plan& plan);

    int m_chipKind = 1;
    int m_boardType = 1;
    std::string m_dir;
    FieldSimulator m_field;
    std::unique_ptr<Rc663> m_rc663;
    std::unique_ptr<As3911> m_as3911;
    std::unique_ptr<Rc663Device> m_device;
    std::unique_ptr<SpiLink> m_spi;
    std::vector<Card> m_cards;
    std::unique_ptr<MifareSamAV2> m_sams[4];
    std::unique_ptr<SamSlot> m_slots[4];
    std::vector<std::shared_ptr<void>> m_hooks; // scoped hooks, undone in reverse order
};

} // namespace sim
