/*
 * Activates a selected type A card: RATS fetches the card's ATS, parseAts turns it into protocol
 * settings in the Iso14443p4a block, and an optional PPS changes the bit rates.
 * iso14443_4a_activate runs these steps in order. iso14443_4a_get_protocol_params then hands out
 * the values that the block protocol needs, so it is useful after a successful RATS; before that
 * it returns the defaults from iso14443_4a_init.
 */
#include <cstring>

#include "HwOptions.h"
#include "Iso14443p4.h"

namespace {

constexpr uint16_t BLOCK_ID = rlBlockId(RL_COMP_ISO4A, 0x01);
constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_ISO4A, RL_INVALID_BLOCK);
constexpr uint16_t INVALID_PARAMETER = rlStatus(RL_COMP_ISO4A, RL_INVALID_PARAMETER);
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_ISO4A, RL_PROTOCOL);

bool valid(const Iso14443p4a* block) { return rlBlockIdOf(block) == BLOCK_ID; }

// Reads the interface bytes of an ATS into the block; false when one that
// T0 announces lies outside TL.
bool parseAts(Iso14443p4a* b, const uint8_t* ats, uint8_t& sfgi)
{
    const uint8_t tl = ats[0];
    // An ATS of the length byte alone is valid and leaves the defaults in force.
    if (tl <= 1)
        return true;
    const uint8_t t0 = ats[1];
    // Codes above 8 are treated as 8, which keeps fsci a usable index into the frame size table.
    b->fsci = (t0 & 0x0F) > 8 ? 8 : t0 & 0x0F;
    size_t at = 2;
    // The announced bytes follow one another without gaps. A T0 of 0x78 gives fsci 8 and puts TA,
    // TB and TC at 2, 3 and 4, so TL must be at least 5.
    if (t0 & 0x10) {
        if (at >= tl)
            return false;
        b->ta1 = ats[at++];
    }
    if (t0 & 0x20) {
        if (at >= tl)
            return false;
        const uint8_t tb = ats[at++];
        // The value 15 is replaced by the default, here 4 and for sfgi 0. A TB of 0x81 gives fwi 8
        // and sfgi 1.
        b->fwi = (tb >> 4) == 15 ? 4 : tb >> 4;
        sfgi = (tb & 0x0F) == 15 ? 0 : tb & 0x0F;
    }
    if (t0 & 0x40) {
        if (at >= tl)
            return false;
        const uint8_t tc = ats[at++];
        b->nadSupported = tc & 0x01;
        // A card without CID support must not be sent one, so the CID assigned in RATS is
        // withdrawn.
        if (!(tc & 0x02)) {
            b->cidEnabled = 0;
            b->cid = 0;
        }
    }
    return true;
}

} // namespace

uint16_t iso14443_4a_init(Iso14443p4a* block, uint32_t blockSize, void* hw)
{
    if (!block || blockSize != sizeof(Iso14443p4a))
        return INVALID_BLOCK;
    *block = Iso14443p4a{BLOCK_ID, hw, 0, 0, 0, 0, 4, 2, 0, 0, 0};
    return 0;
}

uint16_t iso14443_4a_rats(Iso14443p4a* block, uint8_t fsdi, uint8_t cid, uint8_t* ats)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (fsdi > 8 || cid > 14)
        return INVALID_PARAMETER;
    void* hw = block->hw;
    if (const uint16_t status = rl::setAll(hw, {{CFG_TIMEOUT_US, 5526}, {CFG_LAYER4_FRAME, 1}}))
        return status;
    // fsdi 8 with CID 1 gives a parameter byte of 0x81.
    const uint8_t frame[2] = {0xE0, uint8_t(fsdi << 4 | cid)};
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    if (const uint16_t status = hwExchange(hw, XCHG_DEFAULT, frame, 2, &rx, &length))
        return status;
    if (const uint16_t status = hwSetConfig(hw, CFG_LAYER4_FRAME, 0))
        return status;
    // TL counts itself, so it must equal the received length. This also bounds the copy below to
    // 255 bytes.
    if (length == 0 || rx[0] == 0 || rx[0] != length)
        return PROTOCOL;
    if (ats)
        std::memcpy(ats, rx, length);

    // Defaults go in before parsing, because an ATS may leave out any of the interface bytes.
    block->cidEnabled = 1;
    block->cid = cid;
    block->nadSupported = 0;
    block->fwi = 4;
    block->fsci = 2;
    block->fsdi = fsdi;
    block->dri = 0;
    block->dsi = 0;
    uint8_t sfgi = 0;
    if (!parseAts(block, rx, sfgi))
        return PROTOCOL;
    // The card's guard time has to pass before the next frame: sfgi 1 waits 664 microseconds, and
    // 0 waits 500.
    if (const uint16_t status = rl::waitUs(hw, sfgi ? uint32_t(332) << sfgi : 500))
        return status;
    // For the default fwi of 4 this is 5312 + 240 = 5552.
    return rl::setTimeout(hw, (uint32_t(332) << block->fwi) + 240);
}

uint16_t iso14443_4a_pps(Iso14443p4a* block, uint8_t dri, uint8_t dsi)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (dri > 3 || dsi > 3)
        return INVALID_PARAMETER;
    const uint8_t start = uint8_t(0xD0 | block->cid);
    // dri 2 with dsi 1 gives a last byte of 0x06.
    const uint8_t frame[3] = {start, 0x11, uint8_t(((dsi << 2) & 0x0C) | dri)};
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    const uint16_t status = hwExchange(block->hw, XCHG_DEFAULT, frame, 3, &rx, &length);
    if (rlCode(status) == RL_OK_INCOMPLETE_BYTE)
        return PROTOCOL;
    if (status)
        return status;
    // The card confirms by repeating the start byte alone. The reader's rates change only after
    // that, since the confirmation still arrives at the old ones.
    if (length != 1 || rx[0] != start)
        return PROTOCOL;
    block->dri = dri;
    block->dsi = dsi;
    return rl::setAll(block->hw, {{CFG_TX_RATE, dri}, {CFG_RX_RATE, dsi}});
}

uint16_t iso14443_4a_activate(Iso14443p4a* block, uint8_t fsdi, uint8_t cid, uint8_t dri, uint8_t dsi, uint8_t* ats)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (const uint16_t status = iso14443_4a_rats(block, fsdi, cid, ats))
        return status;
    // With both rates at 0 there is nothing to negotiate, so PPS is skipped.
    return dri || dsi ? iso14443_4a_pps(block, dri, dsi) : 0;
}

uint16_t iso14443_4a_get_protocol_params(Iso14443p4a* block, uint8_t* cidEnabled, uint8_t* cid, uint8_t* nadSupported,
                                         uint8_t* fwi, uint8_t* fsdi, uint8_t* fsci)
{
    // The results are written without null checks, so the caller has to supply all six pointers.
    if (!valid(block))
        return INVALID_BLOCK;
    *cidEnabled = block->cidEnabled;
    *cid = block->cid;
    *nadSupported = block->nadSupported;
    *fwi = block->fwi;
    *fsdi = block->fsdi;
    *fsci = block->fsci;
    return 0;
}
