#include "Iso14443b.h"

#include <cstring>

#include "HwOptions.h"

namespace {

constexpr uint16_t BLOCK_ID = rlBlockId(RL_COMP_ISO3B, 0x01);
constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_ISO3B, RL_INVALID_BLOCK);
constexpr uint16_t INVALID_PARAMETER = rlStatus(RL_COMP_ISO3B, RL_INVALID_PARAMETER);
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_ISO3B, RL_PROTOCOL);
constexpr uint16_t NO_RESPONSE = rlStatus(RL_COMP_ISO3B, RL_NO_RESPONSE);

bool valid(const Iso14443b* block) { return rlBlockIdOf(block) == BLOCK_ID; }

// Checks an ATQB; when valid it is kept and handed out with the frame size
// code limited to 8.
uint16_t takeAtqb(Iso14443b* b, const uint8_t* rx, uint16_t length, uint8_t* atqb, uint8_t* atqbLength)
{
    if (!(length == 12 || (b->extendedAtqb && length == 13)) || rx[0] != 0x50)
        return PROTOCOL;
    std::memcpy(b->pupi, rx + 1, 4);
    b->pupiValid = 1;
    if (atqb) {
        std::memcpy(atqb, rx, length);
        if ((atqb[10] >> 4) > 8)
            atqb[10] = uint8_t(0x80 | (atqb[10] & 0x0F));
    }
    if (atqbLength)
        *atqbLength = uint8_t(length);
    return 0;
}

uint16_t requestBody(Iso14443b* b, uint8_t n, uint8_t afi, uint8_t extended, bool wakeup, uint8_t* atqb,
                     uint8_t* atqbLength)
{
    if (n > 4)
        return INVALID_PARAMETER;
    b->extendedAtqb = extended ? 1 : 0;
    b->pupiValid = 0;
    if (const uint16_t status = rl::setAll(b->hw, {{CFG_TX_RATE, 0}, {CFG_RX_RATE, 0}, {CFG_TIMEOUT_US, 840},
                                                   {CFG_RX_WAIT, 64}, {CFG_TX_CRC, 1}, {CFG_RX_CRC, 1}}))
        return status;
    const uint8_t frame[3] = {0x05, afi, uint8_t(n | (wakeup ? 0x08 : 0) | (extended ? 0x10 : 0))};
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    if (const uint16_t status = hwExchange(b->hw, XCHG_DEFAULT, frame, 3, &rx, &length))
        return status;
    return takeAtqb(b, rx, length, atqb, atqbLength);
}

// Rates used for ATTRIB from the requested ones and the card's bit-rate byte.
uint16_t chooseRates(uint8_t cardRates, uint8_t& tx, uint8_t& rx)
{
    const bool txForced = tx & 0x80, rxForced = rx & 0x80;
    if ((!txForced && tx > 3) || (!rxForced && rx > 3))
        return rlStatus(RL_COMP_ISO3B, RL_INTERNAL);
    if (txForced)
        tx &= 0x0F;
    if (rxForced)
        rx &= 0x0F;
    if (cardRates & 0x08) {
        if (!txForced)
            tx = 0;
        if (!rxForced)
            rx = 0;
        return 0;
    }
    if (!txForced && !rxForced && tx != rx && (cardRates & 0x80)) {
        static const uint8_t both[4] = {0, 0x11, 0x22, 0x44};
        uint8_t m = tx < rx ? tx : rx;
        while (m > 0 && (cardRates & both[m]) != both[m])
            --m;
        tx = rx = m;
        return 0;
    }
    static const uint8_t rxBits[4] = {0, 0x10, 0x20, 0x40};
    static const uint8_t txBits[4] = {0, 0x01, 0x02, 0x04};
    if (!rxForced)
        while (rx > 0 && !(cardRates & rxBits[rx]))
            --rx;
    if (!txForced)
        while (tx > 0 && !(cardRates & txBits[tx]))
            --tx;
    return 0;
}

} // namespace

uint16_t iso14443b_init(Iso14443b* block, uint32_t blockSize, void* hw)
{
    if (!block || blockSize != sizeof(Iso14443b))
        return INVALID_BLOCK;
    std::memset(block, 0, sizeof *block);
    block->id = BLOCK_ID;
    block->hw = hw;
    block->fwi = 4;
    block->fsci = 2;
    return 0;
}

uint16_t iso14443b_request(Iso14443b* block, uint8_t n, uint8_t afi, uint8_t extended, uint8_t* atqb,
                           uint8_t* atqbLength)
{
    return valid(block) ? requestBody(block, n, afi, extended, false, atqb, atqbLength) : INVALID_BLOCK;
}

uint16_t iso14443b_wakeup(Iso14443b* block, uint8_t n, uint8_t afi, uint8_t extended, uint8_t* atqb,
                          uint8_t* atqbLength)
{
    return valid(block) ? requestBody(block, n, afi, extended, true, atqb, atqbLength) : INVALID_BLOCK;
}

uint16_t iso14443b_slot_marker(Iso14443b* block, uint8_t slot, uint8_t* atqb, uint8_t* atqbLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (slot < 2 || slot > 16)
        return INVALID_PARAMETER;
    const uint8_t marker = uint8_t(((slot - 1) << 4) | 0x05);
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    if (const uint16_t status = hwExchange(block->hw, XCHG_DEFAULT, &marker, 1, &rx, &length))
        return status;
    return takeAtqb(block, rx, length, atqb, atqbLength);
}

uint16_t iso14443b_attrib(Iso14443b* block, const uint8_t* atqb, uint8_t atqbLength, uint8_t fsdi, uint8_t cid,
                          uint8_t txRate, uint8_t rxRate, uint8_t* mbli)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if ((atqbLength != 12 && atqbLength != 13) || !atqb || txRate > 3 || fsdi > 8 || rxRate > 3)
        return INVALID_PARAMETER;
    const bool cidSupported = atqb[11] & 0x01;
    if (cidSupported && cid > 14)
        return INVALID_PARAMETER;
    void* hw = block->hw;

    uint8_t fwi = atqb[11] >> 4;
    if (fwi == 15)
        fwi = 4;
    block->fwi = fwi;
    const uint32_t fwt = (uint32_t(303) << fwi) + 240;
    const uint32_t timeout = atqbLength == 12 ? fwt + (uint32_t(29) << fwi) : 5040;
    if (const uint16_t status = rl::setTimeout(hw, timeout))
        return status;

    const uint8_t header[9] = {0x1D,
                               block->pupi[0],
                               block->pupi[1],
                               block->pupi[2],
                               block->pupi[3],
                               block->attribParam1,
                               uint8_t(fsdi | txRate << 4 | rxRate << 6),
                               uint8_t(atqb[10] & 0x01),
                               uint8_t(cidSupported ? cid : 0)};
    if (const uint16_t status = hwSetConfig(hw, CFG_LAYER4_FRAME, 1))
        return status;
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    uint16_t status = hwExchange(hw, XCHG_BUFFER_FIRST, header, sizeof header, &rx, &length);
    if (!status)
        status = hwExchange(hw, XCHG_BUFFER_LAST, block->higherLayerInf, block->higherLayerInfLength, &rx, &length);
    if (status)
        return status;
    if (const uint16_t reset = hwSetConfig(hw, CFG_LAYER4_FRAME, 0))
        return reset;

    if (length == 0 || (cidSupported && (rx[0] & 0x0F) != cid))
        return PROTOCOL;
    if (mbli)
        *mbli = rx[0] >> 4;
    block->higherLayerAnswerLength = 0;
    if (length > 1) {
        const uint16_t rest = uint16_t(length - 1);
        if (!block->higherLayerInf)
            return PROTOCOL;
        if (!block->higherLayerAnswer || block->higherLayerAnswerSize < rest)
            return rlStatus(RL_COMP_ISO3B, RL_BUFFER_OVERFLOW);
        std::memcpy(block->higherLayerAnswer, rx + 1, rest);
        block->higherLayerAnswerLength = rest;
    }
    block->cidSupported = cidSupported;
    block->nadSupported = (atqb[11] >> 1) & 0x01;
    block->cid = cidSupported ? cid : 0;
    block->fsci = atqb[10] >> 4;
    block->fsdi = fsdi;
    block->txRate = txRate;
    block->rxRate = rxRate;

    if (atqbLength == 13)
        if (const uint16_t set = rl::setTimeout(hw, fwt))
            return set;
    if (const uint16_t rates = iso14443b_set_data_rates(block))
        return rates;
    if (atqbLength == 13) {
        uint8_t sfgi = atqb[12] >> 4;
        if (sfgi == 15)
            sfgi = 0;
        return rl::waitUs(hw, (uint32_t(303) << sfgi) + 240);
    }
    return 0;
}

uint16_t iso14443b_halt(Iso14443b* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (const uint16_t status = hwSetConfig(block->hw, CFG_TIMEOUT_US, 5040))
        return status;
    const uint8_t frame[5] = {0x50, block->pupi[0], block->pupi[1], block->pupi[2], block->pupi[3]};
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    if (const uint16_t status = hwExchange(block->hw, XCHG_DEFAULT, frame, 5, &rx, &length))
        return status;
    if (length != 1 || rx[0] != 0x00)
        return PROTOCOL;
    block->pupiValid = 0;
    return 0;
}

uint16_t iso14443b_activate(Iso14443b* block, const uint8_t* pupi, uint8_t pupiLength, uint8_t n, uint8_t afi,
                            uint8_t extended, uint8_t fsdi, uint8_t cid, uint8_t txRate, uint8_t rxRate,
                            uint8_t* atqb, uint8_t* atqbLength, uint8_t* mbli, uint8_t* moreCards)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if ((pupiLength != 0 && pupiLength != 4) || n > 4 || (txRate & 0x7F) > 3 || fsdi > 8 || (rxRate & 0x7F) > 3 ||
        cid > 14)
        return INVALID_PARAMETER;
    if (moreCards)
        *moreCards = 0;

    const bool request = pupiLength == 0 && n != 0;
    uint8_t answer[13] = {};
    uint8_t answerLength = 0;
    uint16_t status = rl::withRetries([&] {
        return request ? iso14443b_request(block, n, afi, extended, answer, &answerLength)
                       : iso14443b_wakeup(block, n, afi, extended, answer, &answerLength);
    });
    if (rlCode(status) == RL_NO_RESPONSE && n == 0)
        return status;

    // The answer to the request, then one slot marker after the other.
    const unsigned lastSlot = n ? 1u << n : 0;
    bool found = false;
    bool haveFirst = false;
    uint16_t first = 0;
    for (unsigned slot = 1;; ++slot) {
        if (slot > 1)
            status = iso14443b_slot_marker(block, uint8_t(slot), answer, &answerLength);
        if (rlCode(status) == RL_INTEGRITY && moreCards)
            *moreCards = 1;
        if (status == 0 && (pupiLength == 0 || std::memcmp(block->pupi, pupi, 4) == 0)) {
            found = true;
            break;
        }
        if (!haveFirst && rlCode(status) != RL_NO_RESPONSE) {
            haveFirst = true;
            // Valid answers of other cards only: no card was found.
            first = status == 0 ? NO_RESPONSE : status;
        }
        if (slot >= lastSlot)
            break;
    }
    if (!found) {
        block->pupiValid = 0;
        return haveFirst ? first : status;
    }
    if (atqb)
        std::memcpy(atqb, answer, answerLength);
    if (atqbLength)
        *atqbLength = answerLength;
    if (const uint16_t rates = chooseRates(answer[9], txRate, rxRate))
        return rates;
    status = rl::withRetries([&] { return iso14443b_attrib(block, answer, answerLength, fsdi, cid, txRate, rxRate, mbli); });
    if (status)
        block->pupiValid = 0;
    return status;
}

uint16_t iso14443b_exchange(Iso14443b* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength)
{
    return valid(block) ? hwExchange(block->hw, option, tx, txLength, rx, rxLength) : INVALID_BLOCK;
}

uint16_t iso14443b_get_serial(Iso14443b* block, uint8_t* pupi)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (!block->pupiValid)
        return rlStatus(RL_COMP_ISO3B, RL_USE_CONDITION);
    if (pupi)
        std::memcpy(pupi, block->pupi, 4);
    return 0;
}

uint16_t iso14443b_get_protocol_params(Iso14443b* block, uint8_t* cidSupported, uint8_t* cid, uint8_t* nadSupported,
                                       uint8_t* fwi, uint8_t* fsdi, uint8_t* fsci)
{
    if (!valid(block))
        return INVALID_BLOCK;
    *cidSupported = block->cidSupported;
    *cid = block->cid;
    *nadSupported = block->nadSupported;
    *fwi = block->fwi;
    *fsdi = block->fsdi;
    *fsci = block->fsci;
    return 0;
}

uint16_t iso14443b_set_data_rates(Iso14443b* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (block->txRate > 3 || block->rxRate > 3)
        return INVALID_PARAMETER;
    return rl::setAll(block->hw, {{CFG_TX_RATE, block->txRate}, {CFG_RX_RATE, block->rxRate}});
}

uint16_t iso14443b_set_higher_layer(Iso14443b* block, const uint8_t* inf, uint16_t infLength, uint8_t* answer,
                                    uint16_t answerSize)
{
    if (!valid(block))
        return INVALID_BLOCK;
    block->higherLayerInf = inf;
    block->higherLayerInfLength = inf ? infLength : 0;
    block->higherLayerAnswer = answer;
    block->higherLayerAnswerSize = answerSize;
    block->higherLayerAnswerLength = 0;
    return 0;
}

uint16_t iso14443b_get_higher_layer_answer(Iso14443b* block, uint8_t** answer, uint16_t* answerLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    *answer = block->higherLayerAnswer;
    *answerLength = block->higherLayerAnswerLength;
    return 0;
}

uint16_t iso14443b_set_config(Iso14443b* block, uint16_t option, uint16_t value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (option != 0)
        return rlStatus(RL_COMP_ISO3B, RL_UNSUPPORTED_PARAMETER);
    block->attribParam1 = uint8_t(value);
    return 0;
}

uint16_t iso14443b_get_config(Iso14443b* block, uint16_t option, uint16_t* value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (option != 0)
        return rlStatus(RL_COMP_ISO3B, RL_UNSUPPORTED_PARAMETER);
    *value = block->attribParam1;
    return 0;
}
