#include "Iso14443a.h"

#include <cstring>

#include "HwOptions.h"

namespace {

constexpr uint16_t BLOCK_ID = rlBlockId(RL_COMP_ISO3A, 0x01);
constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_ISO3A, RL_INVALID_BLOCK);
constexpr uint16_t INVALID_PARAMETER = rlStatus(RL_COMP_ISO3A, RL_INVALID_PARAMETER);
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_ISO3A, RL_PROTOCOL);
constexpr uint16_t FRAMING = rlStatus(RL_COMP_ISO3A, RL_FRAMING);
constexpr uint16_t USE_CONDITION = rlStatus(RL_COMP_ISO3A, RL_USE_CONDITION);
constexpr uint8_t CASCADE_TAG = 0x88;
constexpr uint8_t SAK_CASCADE = 0x04;

bool valid(const Iso14443a* block) { return rlBlockIdOf(block) == BLOCK_ID; }

uint16_t requestBody(Iso14443a* b, uint8_t command, uint8_t* atqa)
{
    if (const uint16_t status = rl::setAll(b->hw, {{CFG_CRYPTO1_OFF, 1}, {CFG_TX_RATE, 0}, {CFG_RX_RATE, 0},
                                               {CFG_TIMEOUT_US, 180}, {CFG_RX_WAIT, 61}, {CFG_TX_CRC, 0},
                                               {CFG_RX_CRC, 0}, {CFG_TX_LAST_BITS, 7}}))
        return status;
    uint8_t* rx = nullptr;
    uint16_t rxLength = 0;
    if (const uint16_t status = hwExchange(b->hw, XCHG_DEFAULT, &command, 1, &rx, &rxLength))
        return status;
    if (rxLength != 2)
        return PROTOCOL;
    const uint8_t first = rx[0];
    const uint8_t frame = first & 0x1F;
    if ((first & 0xC0) == 0xC0 || frame == 0 || (frame & (frame - 1)) != 0)
        return PROTOCOL;
    if (atqa)
        std::memcpy(atqa, rx, 2);
    return 0;
}

// One anticollision or SELECT frame (knownBits 0x40 with the public SELECT).
uint16_t anticollisionBody(Iso14443a* b, uint8_t sel, const uint8_t* known, uint8_t knownBits, uint8_t* out,
                           uint8_t* outBits, uint8_t* sakOut, bool select)
{
    if ((knownBits & 0x0F) > 7 || (sel != 0x93 && sel != 0x95 && sel != 0x97))
        return INVALID_PARAMETER;
    if (sel == 0x93)
        b->uidLength = 0;
    b->uidComplete = 0;
    const uint16_t crc = select ? 1 : 0;
    if (const uint16_t status = rl::setAll(b->hw, {{CFG_TX_CRC, crc}, {CFG_RX_CRC, crc}}))
        return status;

    uint8_t frame[7] = {sel, 0};
    size_t knownBytes = knownBits >> 4;
    if (knownBits & 0x0F)
        ++knownBytes;
    if (knownBytes > 5)
        knownBytes = 5;
    std::memcpy(frame + 2, known, knownBytes > 4 ? 4 : knownBytes);
    uint16_t frameLength = uint16_t(2 + knownBytes);
    uint8_t k = knownBits;
    if (select) {
        frame[6] = uint8_t(frame[2] ^ frame[3] ^ frame[4] ^ frame[5]);
        k = 0x50;
        frameLength = 7;
    }
    frame[1] = uint8_t(k + 0x20);

    if (const uint16_t status = rl::setAll(b->hw, {{CFG_RX_ALIGN, uint16_t(k & 7)}, {CFG_TX_LAST_BITS, uint16_t(k & 7)},
                                               {CFG_CLEAR_AFTER_COLLISION, 1}}))
        return status;
    uint8_t* rx = nullptr;
    uint16_t rxLength = 0;
    const uint16_t exchanged = hwExchange(b->hw, XCHG_DEFAULT, frame, frameLength, &rx, &rxLength);
    if (const uint16_t status = rl::setAll(b->hw, {{CFG_CLEAR_AFTER_COLLISION, 0}, {CFG_RX_ALIGN, 0}}))
        return status;

    if (select) {
        if (rlCode(exchanged) == RL_OK_INCOMPLETE_BYTE)
            return PROTOCOL;
        if (exchanged)
            return exchanged;
        if (rxLength != 1)
            return PROTOCOL;
        const uint8_t sak = rx[0];
        if (sak & SAK_CASCADE) {
            if (sel == 0x97 || frame[2] != CASCADE_TAG)
                return PROTOCOL;
            std::memcpy(b->uid + b->uidLength, frame + 3, 3);
            b->uidLength = uint8_t(b->uidLength + 3);
        } else {
            if (frame[2] == CASCADE_TAG)
                return PROTOCOL;
            std::memcpy(b->uid + b->uidLength, frame + 2, 4);
            b->uidLength = uint8_t(b->uidLength + 4);
            b->uidComplete = 1;
            if (const uint16_t status = hwSetConfig(b->hw, CFG_TIMEOUT_MS, 10))
                return status;
        }
        if (sakOut)
            *sakOut = sak;
        return 0;
    }

    uint16_t lastBits = 0;
    const bool collision = rlCode(exchanged) == RL_COLLISION;
    if (collision) {
        if (const uint16_t status = hwGetConfig(b->hw, CFG_RX_LAST_BITS, &lastBits))
            return status;
    } else if (rlCode(exchanged) == RL_OK_INCOMPLETE_BYTE) {
        return PROTOCOL;
    } else if (exchanged) {
        return exchanged;
    }
    uint8_t t = uint8_t(lastBits + 8 * rxLength + 8 * (k >> 4));
    if (lastBits)
        t = uint8_t(t - 8);
    uint8_t newBits = uint8_t((t & 7) + 16 * (t >> 3));
    if (outBits)
        *outBits = newBits;
    if (newBits > 0x50 || (!collision && newBits != 0x50))
        return PROTOCOL;

    if (rxLength) {
        if (b->announcedSize && rx[0] == CASCADE_TAG &&
            ((sel == 0x93 && b->announcedSize == 4) || (sel == 0x95 && b->announcedSize == 7) || sel == 0x97))
            return PROTOCOL;
        // Received bits continue the known ones in frame[2..6].
        size_t pos = 2 + (k >> 4);
        size_t i = 0;
        if (k & 7)
            frame[pos++] |= rx[i++];
        for (; i < rxLength && pos < sizeof frame; ++i)
            frame[pos++] = rx[i];
    }
    size_t copyBytes = (k >> 4) + rxLength;
    if (newBits > 0x40) {
        if (newBits != 0x50)
            return FRAMING;
        newBits = 0x40;
        if (outBits)
            *outBits = newBits;
        if (uint8_t(frame[2] ^ frame[3] ^ frame[4] ^ frame[5]) != frame[6])
            return FRAMING;
        copyBytes = 4;
    }
    if (copyBytes > 5)
        copyBytes = 5;
    if (out)
        std::memcpy(out, frame + 2, copyBytes > 4 ? 4 : copyBytes);
    if (collision)
        return (exchanged >> 8) ? exchanged : rlStatus(RL_COMP_ISO3A, RL_COLLISION);
    return 0;
}

} // namespace

uint16_t iso14443a_init(Iso14443a* block, uint32_t blockSize, void* hw)
{
    if (!block || blockSize != sizeof(Iso14443a))
        return INVALID_BLOCK;
    std::memset(block, 0, sizeof *block);
    block->id = BLOCK_ID;
    block->hw = hw;
    block->requestMode = 1;
    return 0;
}

uint16_t iso14443a_request(Iso14443a* block, uint8_t* atqa)
{
    return valid(block) ? requestBody(block, 0x26, atqa) : INVALID_BLOCK;
}

uint16_t iso14443a_wakeup(Iso14443a* block, uint8_t* atqa)
{
    return valid(block) ? requestBody(block, 0x52, atqa) : INVALID_BLOCK;
}

uint16_t iso14443a_halt(Iso14443a* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (const uint16_t status = rl::setAll(block->hw, {{CFG_TIMEOUT_US, 1160}, {CFG_TX_CRC, 1}}))
        return status;
    const uint8_t frame[2] = {0x50, 0x00};
    uint8_t* rx = nullptr;
    uint16_t rxLength = 0;
    const uint16_t status = hwExchange(block->hw, XCHG_DEFAULT, frame, 2, &rx, &rxLength);
    if (rlCode(status) == RL_NO_RESPONSE)
        return 0;
    return status == 0 ? PROTOCOL : status;
}

uint16_t iso14443a_anticollision(Iso14443a* block, uint8_t sel, const uint8_t* knownUid, uint8_t knownBits,
                                 uint8_t* uidOut, uint8_t* knownBitsOut)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (knownBits > 0x40)
        return INVALID_PARAMETER;
    return anticollisionBody(block, sel, knownUid, knownBits, uidOut, knownBitsOut, nullptr, false);
}

uint16_t iso14443a_select(Iso14443a* block, uint8_t sel, const uint8_t* uid, uint8_t* sak)
{
    if (!valid(block))
        return INVALID_BLOCK;
    return anticollisionBody(block, sel, uid, 0x40, nullptr, nullptr, sak, true);
}

uint16_t iso14443a_activate(Iso14443a* block, const uint8_t* uid, uint8_t uidLength, uint8_t* uidOut,
                            uint8_t* uidLengthOut, uint8_t* sak, uint8_t* moreCards)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (uidLength != 0 && uidLength != 4 && uidLength != 7 && uidLength != 10)
        return INVALID_PARAMETER;
    if (uidLengthOut)
        *uidLengthOut = 0;
    if (moreCards)
        *moreCards = 0;

    uint8_t atqa[2] = {};
    const bool request = uidLength == 0 && block->requestMode == 0;
    uint16_t status = rl::withRetries([&] {
        return request ? iso14443a_request(block, atqa) : iso14443a_wakeup(block, atqa);
    });
    if (block->requestMode == 0 && rlCode(status) == RL_COLLISION) {
        if (moreCards)
            *moreCards = 1;
    } else if (status) {
        return status;
    } else {
        static const uint8_t sizes[4] = {4, 7, 10, 0};
        block->announcedSize = sizes[atqa[0] >> 6];
    }

    static const uint8_t sels[3] = {0x93, 0x95, 0x97};
    size_t position = 0;
    uint8_t lastSak = 0;
    for (int level = 0; level < 3; ++level) {
        const uint8_t sel = sels[level];
        uint8_t bytes[5] = {};
        uint8_t known = 0;
        if (uidLength == position + 4) {
            std::memcpy(bytes, uid + position, 4);
            known = 0x40;
        } else if (uidLength > position + 4) {
            bytes[0] = CASCADE_TAG;
            std::memcpy(bytes + 1, uid + position, 3);
            known = 0x40;
            position += 3;
        }
        while (known != 0x40) {
            uint8_t next = known;
            status = rl::withRetries(
                [&] { return iso14443a_anticollision(block, sel, bytes, known, bytes, &next); });
            if (status == 0) {
                known = next;
                continue;
            }
            if (block->requestMode == 0 && rlCode(status) == RL_COLLISION) {
                if (moreCards)
                    *moreCards = 1;
                known = (next & 7) == 7 ? uint8_t((next & 0xF0) + 0x10) : uint8_t(next + 1);
                continue;
            }
            return status;
        }
        status = rl::withRetries([&] { return iso14443a_select(block, sel, bytes, &lastSak); });
        if (status)
            return status;
        if (!(lastSak & SAK_CASCADE))
            break;
    }
    if (uidOut)
        std::memcpy(uidOut, block->uid, block->uidLength);
    if (uidLengthOut)
        *uidLengthOut = block->uidLength;
    if (sak)
        *sak = lastSak;
    return 0;
}

uint16_t iso14443a_exchange(Iso14443a* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    return hwExchange(block->hw, option, tx, txLength, rx, rxLength);
}

uint16_t iso14443a_get_serial(Iso14443a* block, uint8_t* uid, uint8_t* uidLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (!block->uidComplete)
        return USE_CONDITION;
    if (uid)
        std::memcpy(uid, block->uid, block->uidLength);
    if (uidLength)
        *uidLength = block->uidLength;
    return 0;
}
