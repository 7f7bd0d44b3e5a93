#pragma once
// Interfaces of simulated cards, shared by the simulated readers and
// terminals. Simulators implement the card's side on their own and never use
// the product code they are tested against.
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// The command a frame to a contactless card carries: its first byte, or the
// instruction of a wrapped ISO 7816 APDU (CLA 0x90).
inline uint8_t commandCode(const Bytes& frame)
{
    return frame.size() >= 5 && frame[0] == 0x90 ? frame[1] : frame.empty() ? 0 : frame[0];
}

// A card in a contactless reader's field (ISO/IEC 14443 type A).
class ContactlessCard {
public:
    virtual ~ContactlessCard() = default;

    virtual Bytes uid() const = 0;
    virtual uint16_t atqa() const = 0;
    virtual uint8_t sak() const = 0;
    // Answer to select for ISO 14443-4 cards; empty when the card has no layer 4.
    virtual Bytes ats() const { return {}; }

    // One layer-3 frame as it travels over the air, CRC_A included; the answer
    // likewise (CRC_A included), or nothing when the card stays silent. A
    // 4-bit ACK/NAK is one byte without CRC. The card checks and computes the
    // CRCs itself.
    virtual std::optional<Bytes> transceive(const Bytes& frame) = 0;
    // The field breaks down while the card works on this frame: the card keeps
    // whatever it had done by then (a write may leave its page half written)
    // and answers nothing. reset() follows.
    virtual void interrupt(const Bytes&) {}
    // A new UID (e.g. a card swapped in); cards without a settable UID ignore it.
    virtual void setUid(const Bytes&) {}
    // One layer-4 information field (the reader does the block framing);
    // nothing when the card stays silent.
    virtual std::optional<Bytes> exchange4(const Bytes&) { return std::nullopt; }
    // A frame sent without CRC while the card speaks ISO 14443-4, such as a
    // MIFARE Plus proximity-check round: the answer as on air (the card adds
    // its own CRC) and its answer time as the reader chip measures it.
    // Nothing when the card does not take such frames.
    struct TimedAnswer {
        Bytes bytes;
        uint32_t timeUs = 0;
    };
    virtual std::optional<TimedAnswer> unframed(const Bytes&) { return std::nullopt; }
    // MIFARE Classic authentication, whose cipher the reader chip runs: true
    // when the 6-byte key of the type (0x0A key A, 0x0B key B) opens the
    // sector of the block. Cards without Classic memory refuse every key.
    virtual bool classicAuthenticate(uint8_t /*block*/, uint8_t /*keyType*/, const uint8_t* /*key*/) { return false; }

    // Field off and on again: back to the idle state, authentication lost.
    virtual void reset() {}
};

// A card in a contact (ISO/IEC 7816) slot, such as a SAM.
class ContactCard {
public:
    virtual ~ContactCard() = default;

    virtual Bytes atr() const = 0;
    // One command APDU; the answer is the response data followed by SW1 SW2.
    virtual Bytes apdu(const Bytes& command) = 0;
    // ISO/IEC 7816-3 PPS request; the echo accepts it, empty means no answer.
    virtual Bytes pps(const Bytes& request) const { return request; }
    // Cold or warm reset: session state lost.
    virtual void reset() {}
};

} // namespace sim
