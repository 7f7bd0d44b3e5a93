#pragma once
// Type B targets in the field: ISO 14443-3 type B cards (REQB/WUPB with time
// slots, slot markers, ATQB, ATTRIB, HLTB, then ISO 14443-4) and ST SRI512
// tags (INITIATE, PCALL16, SLOT_MARKER, SELECT, GET_UID, READ_BLOCK,
// WRITE_BLOCK, COMPLETION, RESET_TO_INVENTORY). Frames reach them with the
// CRC_B checked and removed; answers leave them without CRC_B.
#include <array>
#include <optional>

#include "common/SimCard.h"
#include "field/Layer4Target.h"

namespace sim {

class TypeBTarget {
public:
    virtual ~TypeBTarget() = default;
    struct Answer {
        std::optional<Bytes> bytes;
        bool damaged = false;
    };
    virtual Answer receive(const Bytes& frame) = 0;
    virtual void powerOff() = 0;
};

class TypeBCard : public TypeBTarget {
public:
    // The ATQB's PUPI, bit-rate byte (byte 9), FSCI and protocol type (byte
    // 10) and FWI with ADC and FO (byte 11); the card behind answers layer 4.
    struct Params {
        std::array<uint8_t, 4> pupi = {0x11, 0x22, 0x33, 0x44};
        std::array<uint8_t, 4> appData = {};
        uint8_t bitRates = 0x00;
        uint8_t fsciType = 0x21;
        uint8_t fwiAdcFo = 0x41;
        uint8_t sfgi = 0x00; // byte 12 of the extended ATQB
    };
    TypeBCard(ContactlessCard& card, Params params) : m_params(params), m_layer4(card) {}

    enum class State { Idle, ReadyRequested, ReadyDeclared, Active, Halt };
    State state() const { return m_state; }
    Layer4Target& layer4() { return m_layer4; }

    // Scripted: the slot the card answers in (1 = with the request), a raw
    // ATQB in place of the built one, the first byte of the ATTRIB answer,
    // and the higher-layer answer appended to it.
    void setSlot(unsigned slot) { m_slot = slot; }
    // The slots chosen at successive requests (a card draws one at random
    // each time); the last one stays.
    void setSlotSequence(std::vector<unsigned> slots) { m_slotSequence = std::move(slots); }
    void setAtqb(Bytes atqb) { m_rawAtqb = std::move(atqb); }
    void setAttribAnswer(uint8_t first) { m_attribFirst = first; }
    void setHigherLayerAnswer(Bytes answer) { m_higherLayer = std::move(answer); }
    // The last ATTRIB as received.
    const Bytes& lastAttrib() const { return m_lastAttrib; }

    Answer receive(const Bytes& frame) override;
    void powerOff() override;

private:
    Bytes atqb(bool extended) const;

    Params m_params;
    Layer4Target m_layer4;
    State m_state = State::Idle;
    unsigned m_slot = 1;
    std::vector<unsigned> m_slotSequence;
    unsigned m_chosen = 1;
    bool m_extended = false;
    std::optional<Bytes> m_rawAtqb;
    std::optional<uint8_t> m_attribFirst;
    Bytes m_higherLayer;
    Bytes m_lastAttrib;
};

class SriTag : public TypeBTarget {
public:
    SriTag(uint8_t chipId, std::array<uint8_t, 8> uid) : m_chipId(chipId), m_uid(uid) {}

    enum class State { Ready, Inventory, Selected, Deselected, Deactivated };
    State state() const { return m_state; }
    // The slot PCALL16 makes the tag answer in (0 = at once, 1..15 = slot markers).
    void setSlot(uint8_t slot) { m_pcallSlot = slot; }
    std::array<uint8_t, 4> block(uint8_t address) const { return m_blocks[address & 0x7F]; }

    // Scripted faults.
    void answerWrites(bool on) { m_answerWrites = on; }
    void selectAnswers(uint8_t chipId) { m_selectAnswer = chipId; }
    void shortUid(bool on) { m_shortUid = on; }

    Answer receive(const Bytes& frame) override;
    void powerOff() override { m_state = State::Ready; }

private:
    uint8_t m_chipId;
    std::array<uint8_t, 8> m_uid;
    std::array<std::array<uint8_t, 4>, 128> m_blocks = {};
    State m_state = State::Ready;
    uint8_t m_pcallSlot = 0;
    bool m_answerWrites = false;
    std::optional<uint8_t> m_selectAnswer;
    bool m_shortUid = false;
};

} // namespace sim
