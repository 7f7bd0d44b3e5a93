#pragma once
// The air between a reader and the cards in its field. A frame goes in
// with its transmit settings; what comes back is silence, an answer (bytes
// and valid bits of the last byte), a CRC error, or a collision at the first
// bit where the answering cards differ (the OR of their bit streams, the bits
// after it stored as zero). Each card keeps the ISO 14443-3 states, cascade
// levels and anticollision bits; once selected, its frames go to the card
// model with CRC_A as on air.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/SimCard.h"
#include "field/Layer4Target.h"
#include "field/TypeBCard.h"

namespace sim {

// CRC_A of ISO/IEC 14443-3 (initial 0x6363, reflected polynomial 0x8408).
uint16_t crcA(const uint8_t* data, size_t length);
inline uint16_t crcA(const Bytes& data) { return crcA(data.data(), data.size()); }
// The bytes with their CRC_A appended (low byte first, as on air).
Bytes withCrcA(Bytes data);
// CRC_B of ISO/IEC 14443-3 (initial 0xFFFF, reflected 0x8408, complemented).
uint16_t crcB(const uint8_t* data, size_t length);
Bytes withCrcB(Bytes data);

struct AirFrame {
    Bytes bytes;
    uint8_t lastBits = 0;  // valid bits of the last byte, 0 = all eight
    bool parity = true;
    bool txCrc = false;    // the reader appends CRC_A
    bool rxCrc = false;    // the reader checks and strips CRC_A
    uint8_t rxAlign = 0;   // bit position of the first received bit
    uint8_t txRate = 0;
    uint8_t rxRate = 0;
    uint32_t timeoutUs = 0;
};

struct AirAnswer {
    enum class Kind { Silent, Data, CrcError, ParityError, Collision };
    Kind kind = Kind::Silent;
    Bytes bytes;           // as the reader stores them (aligned, CRC stripped when asked)
    uint8_t lastBits = 0;  // valid bits of the last byte (0 = all eight); at a collision: bits before it
    uint32_t timeUs = 0;   // the answer time a card gave for its frame (0 when it gives none)
};

// A type A card in the field: the states and cascade levels around a card model.
class TypeACard {
public:
    enum class State { Idle, Ready, Active, Halt };

    explicit TypeACard(ContactlessCard& card) : m_card(card), m_layer4(card) {}

    State state() const { return m_state; }
    const ContactlessCard& card() const { return m_card; }

    // Scripted faults.
    void silentAtFrame(size_t frame) { m_silentAt = frame; }
    void corruptCrc(bool on) { m_corruptCrc = on; }
    void setAtqa(uint16_t atqa) { m_atqa = atqa; }
    void cascadeBitAtLastLevel(bool on) { m_cascadeAtEnd = on; }
    // Answers HLTA (with a byte and its CRC) instead of halting.
    void answerHalt(bool on) { m_answerHalt = on; }
    // One-byte answers of the card model go out with all eight bits instead
    // of as a 4-bit ACK/NAK.
    void fullByteAcks(bool on) { m_fullByteAcks = on; }
    // The ATS sent in place of the card model's.
    void setAts(Bytes ats) { m_ats = std::move(ats); }
    // The ISO 14443-4 side, entered with RATS.
    Layer4Target& layer4() { return m_layer4; }

    // The card's answer to the frame on air, as bits (LSB first), or none.
    std::optional<std::vector<bool>> respond(const Bytes& onAir, size_t bits);
    // Classic authentication of the active card; a refused key sends it idle.
    bool authenticate(uint8_t block, uint8_t keyType, const uint8_t* key);
    // The answer time of the last frame the card answered without CRC framing.
    uint32_t answerTimeUs() const { return m_answerTimeUs; }

private:
    Bytes levelString(int level) const; // 4 bytes and BCC
    int levels() const;
    std::optional<std::vector<bool>> answer(const Bytes& bytes);

    ContactlessCard& m_card;
    State m_state = State::Idle;
    int m_level = 0;
    size_t m_frames = 0;
    std::optional<size_t> m_silentAt;
    bool m_corruptCrc = false;
    std::optional<uint16_t> m_atqa;
    bool m_cascadeAtEnd = false;
    bool m_answerHalt = false;
    bool m_fullByteAcks = false;
    std::optional<Bytes> m_ats;
    Layer4Target m_layer4;
    uint32_t m_answerTimeUs = 0;
};

class FieldSimulator {
public:
    // The card stays owned by the caller; it enters the field idle.
    TypeACard& add(ContactlessCard& card);
    // Type B cards and SRI tags, answering while the reader speaks type B.
    TypeBCard& addTypeB(ContactlessCard& card, TypeBCard::Params params = {});
    SriTag& addSri(uint8_t chipId, std::array<uint8_t, 8> uid);
    void clear()
    {
        m_cards.clear();
        m_typeB.clear();
    }
    void fieldReset();
    // The signalling the reader uses: type A or type B (with CRC_B).
    void setTypeB(bool typeB) { m_isTypeB = typeB; }

    AirAnswer transceive(const AirFrame& frame);

    // MIFARE Classic authentication as the reader chip runs it with the
    // active card whose UID ends in the four bytes given.
    enum class AuthResult { NoCard, Refused, Authenticated };
    AuthResult classicAuthenticate(uint8_t block, uint8_t keyType, const uint8_t* key, const uint8_t* uid4);

    const std::vector<std::unique_ptr<TypeACard>>& cards() const { return m_cards; }
    // Every frame sent on air (CRC included), for tests.
    const std::vector<Bytes>& onAir() const { return m_onAir; }

private:
    AirAnswer transceiveB(const AirFrame& frame);

    std::vector<std::unique_ptr<TypeACard>> m_cards;
    std::vector<std::unique_ptr<TypeBTarget>> m_typeB;
    bool m_isTypeB = false;
    std::vector<Bytes> m_onAir;
};

} // namespace sim
