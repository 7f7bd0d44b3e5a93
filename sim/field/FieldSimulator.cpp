/*
 * Puts frames on a simulated air interface and works out what a reader would receive from the
 * cards in the field. transceive appends CRC_A when asked, logs the frame, offers it to each
 * TypeACard and overlays their answers bit by bit; in type B mode transceiveB does the like byte
 * by byte with CRC_B. A TypeACard climbs from Idle through Ready, one cascade level per select, to
 * Active, where a RATS hands its traffic over to Layer4Target. Card state lasts between calls, so
 * the order of frames matters.
 */
#include "field/FieldSimulator.h"

#include "common/ClassicNullCipher.h"

#include <algorithm>

namespace sim {
namespace {

// Least significant bit of each byte first, as on air. count may end inside the last byte but must
// not go past it.
std::vector<bool> toBits(const Bytes& bytes, size_t count)
{
    std::vector<bool> bits;
    for (size_t i = 0; i < count; ++i)
        bits.push_back((bytes[i / 8] >> (i % 8)) & 1);
    return bits;
}

// The lowest align bits of the first byte stay zero: 21 bits at align 3 fill exactly three bytes.
Bytes fromBits(const std::vector<bool>& bits, uint8_t align)
{
    Bytes bytes((align + bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            bytes[(align + i) / 8] |= uint8_t(1 << ((align + i) % 8));
    return bytes;
}

} // namespace

// Run over data followed by its own CRC, low byte first, this gives 0; respond and transceive
// check frames that way instead of comparing the two CRC bytes.
uint16_t crcA(const uint8_t* data, size_t length)
{
    uint16_t crc = 0x6363;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        b ^= uint8_t(crc);
        b ^= uint8_t(b << 4);
        crc = uint16_t((crc >> 8) ^ (uint16_t(b) << 8) ^ (uint16_t(b) << 3) ^ (b >> 4));
    }
    return crc;
}

// The final complement means a frame with its CRC appended does not come out as 0, so transceiveB
// recomputes the CRC over the body and compares it with the last two bytes.
uint16_t crcB(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return uint16_t(~crc);
}

Bytes withCrcB(Bytes data)
{
    const uint16_t crc = crcB(data.data(), data.size());
    data.push_back(uint8_t(crc));
    data.push_back(uint8_t(crc >> 8));
    return data;
}

Bytes withCrcA(Bytes data)
{
    const uint16_t crc = crcA(data);
    data.push_back(uint8_t(crc));
    data.push_back(uint8_t(crc >> 8));
    return data;
}

int TypeACard::levels() const
{
    const size_t n = m_card.uid().size();
    return n <= 4 ? 1 : n <= 7 ? 2 : 3;
}

// A level before the last carries the cascade tag 0x88 and three UID bytes, the last one four UID
// bytes. A 7-byte UID gives 88 u0 u1 u2, then u3 to u6. The UID must be 4, 7 or 10 bytes long,
// because the last level reads four bytes from its start.
Bytes TypeACard::levelString(int level) const
{
    const Bytes uid = m_card.uid();
    Bytes s;
    const int last = levels() - 1;
    const size_t start = size_t(level) * 3;
    if (level < last) {
        s = {0x88, uid[start], uid[start + 1], uid[start + 2]};
    } else {
        s.assign(uid.begin() + long(start), uid.begin() + long(start) + 4);
    }
    s.push_back(uint8_t(s[0] ^ s[1] ^ s[2] ^ s[3]));
    return s;
}

std::optional<std::vector<bool>> TypeACard::answer(const Bytes& bytes)
{
    return toBits(bytes, bytes.size() * 8);
}

std::optional<std::vector<bool>> TypeACard::respond(const Bytes& onAir, size_t bits)
{
    // Counts frames heard, answered or not, so silentAtFrame(1) drops the first. The dropped frame
    // leaves the card's state as it was.
    ++m_frames;
    m_answerTimeUs = 0;
    if (m_silentAt && *m_silentAt == m_frames)
        return std::nullopt;
    if (onAir.empty())
        return std::nullopt;
    const uint16_t atqa = m_atqa.value_or(m_card.atqa());
    const Bytes atqaBytes = {uint8_t(atqa), uint8_t(atqa >> 8)};
    // REQA (0x26) and WUPA (0x52) are 7-bit frames; a halted card wakes only for WUPA. An active
    // card outside layer 4 also starts over at the first cascade level.
    if (bits == 7 && (onAir[0] == 0x26 || onAir[0] == 0x52)) {
        if (onAir[0] == 0x26 && m_state == State::Halt)
            return std::nullopt;
        // In the ISO 14443-4 protocol state a card takes blocks only: a
        // short frame is no block, and the card stays where it is.
        if (m_state == State::Active && m_layer4.active())
            return std::nullopt;
        m_state = State::Ready;
        m_level = 0;
        m_card.reset();
        return answer(atqaBytes);
    }
    static const uint8_t sels[3] = {0x93, 0x95, 0x97};
    if (m_state == State::Ready && onAir.size() >= 2 && m_level < levels() && onAir[0] == sels[m_level]) {
        const Bytes level = levelString(m_level);
        const uint8_t nvb = onAir[1];
        if (nvb == 0x70) {
            // A full select is SEL, NVB, four bytes, BCC and CRC_A, nine bytes in all. A card
            // whose bytes differ stays silent but remains Ready at the same level.
            if (onAir.size() != 9 || crcA(onAir) != 0 || !std::equal(level.begin(), level.end(), onAir.begin() + 2))
                return std::nullopt;
            const bool last = m_level == levels() - 1;
            // Bit 0x04 tells the reader that the UID is incomplete and another cascade level
            // follows.
            uint8_t sak = last ? m_card.sak() : 0x04;
            if (last && m_cascadeAtEnd)
                sak |= 0x04;
            if (last)
                m_state = State::Active;
            else
                ++m_level;
            Bytes reply = withCrcA({sak});
            if (m_corruptCrc)
                reply.back() ^= 0xFF;
            return answer(reply);
        }
        // The high digit of NVB counts whole bytes including SEL and NVB, the low digit extra
        // bits: 0x43 means 2 * 8 + 3 = 19 known bits. A high digit below 2 makes the unsigned
        // value wrap, which the next check rejects.
        const size_t known = size_t((nvb >> 4) - 2) * 8 + (nvb & 7);
        if ((nvb >> 4) < 2 || known > 40)
            return std::nullopt;
        const std::vector<bool> mine = toBits(level, 40);
        const std::vector<bool> sent = toBits(Bytes(onAir.begin() + 2, onAir.end()), known);
        if (!std::equal(sent.begin(), sent.end(), mine.begin()))
            return std::nullopt;
        // Only the bits the reader has not sent come back: 21 of the 40 when 19 are known.
        return std::vector<bool>(mine.begin() + long(known), mine.end());
    }
    if (m_state == State::Active && m_layer4.active()) {
        if (onAir.size() < 3 || crcA(onAir) != 0) {
            std::optional<ContactlessCard::TimedAnswer> timed = m_card.unframed(onAir);
            if (!timed)
                return std::nullopt;
            m_answerTimeUs = timed->timeUs;
            return answer(timed->bytes);
        }
        const Bytes block(onAir.begin(), onAir.end() - 2);
        // The answer repeats the start byte with a CRC; no bit rate is changed here.
        if (block.size() == 3 && (block[0] & 0xF0) == 0xD0 && block[1] == 0x11) // PPS
            return answer(withCrcA({block[0]}));
        const Layer4Target::Answer reply = m_layer4.receive(block);
        // Layer4Target goes inactive on S(DESELECT). The card must then halt, so that REQA no
        // longer wakes it, while the reply still goes out below.
        if (!m_layer4.active())
            m_state = State::Halt; // deselected
        if (!reply.block)
            return std::nullopt;
        Bytes framed = withCrcA(*reply.block);
        if (reply.damaged || m_corruptCrc)
            framed.back() ^= 0xFF;
        return answer(framed);
    }
    if (m_state == State::Active) {
        // The parameter byte holds the reader's frame size code in its high half and the CID in
        // its low half: 0x51 gives 64 bytes and CID 1. Codes above 8 count as 256 bytes. With an
        // empty ATS in the card model the frame goes to transceive instead.
        if (onAir.size() == 4 && onAir[0] == 0xE0 && crcA(onAir) == 0 && !m_card.ats().empty()) { // RATS
            static const size_t sizes[9] = {16, 24, 32, 40, 48, 64, 96, 128, 256};
            m_layer4.activate(uint8_t(onAir[1] & 0x0F), sizes[std::min(onAir[1] >> 4, 8)]);
            Bytes ats = withCrcA(m_ats.value_or(m_card.ats()));
            if (m_corruptCrc)
                ats.back() ^= 0xFF;
            return answer(ats);
        }
        // Silence is how a card accepts HLTA.
        if (onAir.size() == 4 && onAir[0] == 0x50 && onAir[1] == 0x00 && crcA(onAir) == 0) {
            if (m_answerHalt)
                return answer(withCrcA({0x00}));
            m_state = State::Halt;
            return std::nullopt;
        }
        std::optional<Bytes> reply = m_card.transceive(onAir);
        if (!reply)
            return std::nullopt;
        if (m_corruptCrc && reply->size() > 2)
            reply->back() ^= 0xFF;
        if (reply->size() == 1 && !m_fullByteAcks)
            return toBits(*reply, 4); // a 4-bit ACK or NAK
        return answer(*reply);
    }
    if (m_state == State::Ready)
        m_state = State::Idle; // an unexpected frame sends a ready card back
    return std::nullopt;
}

// A refused key drops the card to Idle, so the reader has to wake and select it again before the
// next try.
bool TypeACard::authenticate(uint8_t block, uint8_t keyType, const uint8_t* key)
{
    if (m_card.classicAuthenticate(block, keyType, key))
        return true;
    m_state = State::Idle;
    return false;
}

TypeBCard& FieldSimulator::addTypeB(ContactlessCard& card, TypeBCard::Params params)
{
    auto target = std::make_unique<TypeBCard>(card, params);
    TypeBCard& ref = *target;
    m_typeB.push_back(std::move(target));
    return ref;
}

SriTag& FieldSimulator::addSri(uint8_t chipId, std::array<uint8_t, 8> uid)
{
    auto target = std::make_unique<SriTag>(chipId, uid);
    SriTag& ref = *target;
    m_typeB.push_back(std::move(target));
    return ref;
}

AirAnswer FieldSimulator::transceiveB(const AirFrame& frame)
{
    const Bytes onAir = frame.txCrc ? withCrcB(frame.bytes) : frame.bytes;
    m_onAir.push_back(onAir);
    AirAnswer result;
    // The CRC travels low byte first, and at least one byte must come before it.
    if (onAir.size() < 3 || crcB(onAir.data(), onAir.size() - 2) != uint16_t(onAir[onAir.size() - 2] | onAir.back() << 8))
        return result; // no target takes a frame with a broken CRC
    const Bytes frameBytes(onAir.begin(), onAir.end() - 2);
    std::vector<Bytes> answers;
    for (auto& target : m_typeB) {
        const TypeBTarget::Answer a = target->receive(frameBytes);
        if (!a.bytes)
            continue;
        Bytes framed = withCrcB(*a.bytes);
        if (a.damaged)
            framed.back() ^= 0xFF;
        answers.push_back(framed);
    }
    if (answers.empty())
        return result;
    // Type B has no bit-wise anticollision: answers on top of each other
    // arrive as one garbled frame.
    Bytes merged = answers[0];
    // A lone answer passes through unchanged, and identical answers merge into a good frame.
    // Answers that differ usually break the CRC, which is how the reader notices them.
    for (const Bytes& a : answers) {
        merged.resize(std::max(merged.size(), a.size()), 0);
        for (size_t i = 0; i < a.size(); ++i)
            merged[i] |= a[i];
    }
    result.bytes = merged;
    result.kind = AirAnswer::Kind::Data;
    const bool crcGood =
        merged.size() >= 3 && crcB(merged.data(), merged.size() - 2) == uint16_t(merged[merged.size() - 2] | merged.back() << 8);
    // Without rxCrc the bytes are reported as Data with the CRC left on, whatever the check says.
    if (frame.rxCrc) {
        if (!crcGood) {
            result.kind = AirAnswer::Kind::CrcError;
            return result;
        }
        result.bytes.resize(result.bytes.size() - 2);
    }
    return result;
}

TypeACard& FieldSimulator::add(ContactlessCard& card)
{
    m_cards.push_back(std::make_unique<TypeACard>(card));
    return *m_cards.back();
}

// Type A cards are rebuilt around the same card models, so their scripted faults are gone and
// references from add() end here. Type B targets are kept and only powered off.
void FieldSimulator::fieldReset()
{
    // Cards lose power: every card starts idle again.
    for (auto& c : m_cards)
        c = std::make_unique<TypeACard>(const_cast<ContactlessCard&>(c->card()));
    for (auto& t : m_typeB)
        t->powerOff();
}

// The first active card whose UID ends in uid4 decides the result; for a 7-byte UID these are the
// last four bytes. Cards in other states are passed over.
FieldSimulator::AuthResult FieldSimulator::classicAuthenticate(uint8_t block, uint8_t keyType, const uint8_t* key,
                                                              const uint8_t* uid4)
{
    for (auto& c : m_cards) {
        if (c->state() != TypeACard::State::Active)
            continue;
        const Bytes uid = c->card().uid();
        if (uid.size() < 4 || !std::equal(uid.end() - 4, uid.end(), uid4))
            continue;
        // The card leaves the active state when the key does not open the sector.
        if (c->authenticate(block, keyType, key))
            return AuthResult::Authenticated;
        return AuthResult::Refused;
    }
    return AuthResult::NoCard;
}

AirAnswer FieldSimulator::transceive(const AirFrame& frame)
{
    if (m_isTypeB)
        return transceiveB(frame);
    Bytes onAir = frame.txCrc ? withCrcA(frame.bytes) : frame.bytes;
    size_t bits = onAir.size() * 8;
    // A lone 0x26 with lastBits 7 is 7 bits long, which marks it as a short frame. An appended CRC
    // makes the frame whole bytes, so lastBits is then ignored.
    if (!frame.txCrc && frame.lastBits && !onAir.empty())
        bits = (onAir.size() - 1) * 8 + frame.lastBits;
    m_onAir.push_back(onAir);
    // With parity off the reader sends parity bits as data (enciphered
    // MIFARE Classic frames): the cards see the bytes without them.
    if (!frame.parity && bits >= 9) {
        // Frames below 9 bits skip this step, as they hold no full byte with its parity bit. If
        // the conversion fails, no card hears the frame.
        const auto plain = nullcipher::withoutParity(fromBits(toBits(onAir, bits), 0));
        if (!plain)
            return {};
        onAir = *plain;
        bits = onAir.size() * 8;
    }

    std::vector<std::vector<bool>> answers;
    // All cards must hear the frame even after one has answered, since it may change their state.
    for (auto& card : m_cards)
        if (auto a = card->respond(onAir, bits))
            answers.push_back(std::move(*a));
    AirAnswer result;
    if (answers.empty())
        return result;
    for (auto& card : m_cards)
        result.timeUs = std::max(result.timeUs, card->answerTimeUs());

    // The OR of the answers; the first bit where they differ collides.
    size_t length = 0;
    for (const auto& a : answers)
        length = std::max(length, a.size());
    std::vector<bool> merged(length, false);
    std::optional<size_t> collision;
    // An answer that has ended counts as zero bits, so a longer one collides with it at its next
    // set bit.
    for (size_t i = 0; i < length && !collision; ++i) {
        bool any = false, all = true;
        for (const auto& a : answers) {
            const bool bit = i < a.size() && a[i];
            any = any || bit;
            all = all && bit;
        }
        merged[i] = any;
        if (any != all)
            collision = i;
    }
    if (collision) {
        merged.resize(*collision + 1); // the bits after it are stored as zero
        // First bytes 0x04 and 0x06 differ at bit 1: with rxAlign 0 the stored byte is 0x02 and
        // lastBits is 1, the number of bits before the collision.
        const size_t at = frame.rxAlign + *collision;
        result.kind = AirAnswer::Kind::Collision;
        result.bytes = fromBits(merged, frame.rxAlign);
        result.lastBits = uint8_t(at % 8);
        if (result.lastBits == 0)
            result.bytes.pop_back(); // the collided bit opens a byte of its own
        return result;
    }
    // Each full byte becomes nine bits, so a two-byte answer arrives as 18 bits: three bytes with
    // lastBits 2. A 4-bit ACK is left as it is.
    if (!frame.parity && merged.size() >= 8) // the parity bits arrive as data
        merged = toBits(nullcipher::withParity(fromBits(merged, 0)), merged.size() / 8 * 9);
    result.bytes = fromBits(merged, frame.rxAlign);
    const size_t total = frame.rxAlign + merged.size();
    result.lastBits = uint8_t(total % 8);
    result.kind = AirAnswer::Kind::Data;
    if (frame.rxCrc) {
        // A 4-bit ACK ends up here as CrcError when rxCrc is set. The bytes are still returned,
        // unstripped.
        if (result.bytes.size() < 3 || result.lastBits || crcA(result.bytes) != 0) {
            result.kind = AirAnswer::Kind::CrcError;
            return result;
        }
        result.bytes.resize(result.bytes.size() - 2);
    }
    return result;
}

} // namespace sim
