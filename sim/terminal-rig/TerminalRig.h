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
// A slot may instead hold a plain contact card: {"atr": hex, "reply": hex},
// answering every command with the reply (default 6D00).
// The terminal simulator program's "card" (a DESFire card image) is taken as
// one more desfire card, so one scenario serves both simulated terminals.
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
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <map>
#include <tuple>
#include <array>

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

    // Changes while the reader library runs on another thread: each takes
    // the lock that every chip and slot access of the platform takes.
    // Takes every card out of the field.
    void leave();
    // Puts the scenario's cards back into the field, or in their place the
    // DESFire card of an image; the image's error text when it does not load.
    std::string enter(const std::string& image = "");
    // Takes the SAM out of a slot (0 to 3).
    void eject(int slot);
    // Puts the slot's SAM back, or a SAM made from a set-up file; the error
    // text when there is no SAM for the slot or the file does not load.
    std::string insert(int slot, const std::string& file = "");

private:
    class SpiLink;
    class SamSlot;
    class LockedDevice;
    struct Plan;

    void placeCards();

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
    std::vector<std::pair<size_t, TypeBCard::Params>> m_typeB;
    std::map<size_t, std::vector<unsigned>> m_typeBSlots;
    std::vector<std::tuple<size_t, uint8_t, std::array<uint8_t, 8>>> m_sris;
    std::unique_ptr<ContactlessCard> m_imageCard; // a card put in by image
    std::recursive_mutex m_lock;
    std::unique_ptr<MifareSamAV2> m_sams[4];
    std::unique_ptr<ContactCard> m_contacts[4]; // plain contact cards
    std::unique_ptr<SamSlot> m_slots[4];
    std::vector<std::shared_ptr<void>> m_hooks; // scoped hooks, undone in reverse order
};

} // namespace sim
