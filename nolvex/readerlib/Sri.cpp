#include "Sri.h"

#include <cstring>

#include "HwOptions.h"

namespace {

constexpr uint16_t BLOCK_ID = rlBlockId(RL_COMP_SRI, 0x01);
constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_SRI, RL_INVALID_BLOCK);
constexpr uint16_t NO_RESPONSE = rlStatus(RL_COMP_SRI, RL_NO_RESPONSE);
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_SRI, RL_PROTOCOL);
constexpr uint32_t ANSWER_WAIT_US = 264;

bool valid(const Sri* block) { return rlBlockIdOf(block) == BLOCK_ID; }

// A command whose answer has a fixed length; the answer is copied out and
// the tag given its recovery time.
uint16_t command(Sri* b, const uint8_t* frame, uint16_t length, uint8_t* out, uint16_t expected)
{
    uint8_t* rx = nullptr;
    uint16_t received = 0;
    if (const uint16_t status = hwExchange(b->hw, XCHG_DEFAULT, frame, length, &rx, &received))
        return status;
    if (received == 0)
        return NO_RESPONSE;
    if (received != expected)
        return PROTOCOL;
    std::memcpy(out, rx, expected);
    return rl::waitUs(b->hw, ANSWER_WAIT_US);
}

// A command the tag does not answer: silence is success.
uint16_t silentCommand(Sri* b, const uint8_t* frame, uint16_t length)
{
    uint8_t* rx = nullptr;
    uint16_t received = 0;
    const uint16_t status = hwExchange(b->hw, XCHG_DEFAULT, frame, length, &rx, &received);
    if (rlCode(status) == RL_NO_RESPONSE)
        return 0;
    return status == 0 ? PROTOCOL : status;
}

// Failures that mean no tag or several tags answering at once.
bool searchGoesOn(uint16_t status)
{
    const uint8_t code = rlCode(status);
    return code == RL_NO_RESPONSE || code == RL_INTEGRITY || code == RL_COLLISION || code == RL_FRAMING ||
           code == RL_PROTOCOL;
}

} // namespace

uint16_t sri_init(Sri* block, uint32_t blockSize, void* hw)
{
    if (!block || blockSize != sizeof(Sri))
        return INVALID_BLOCK;
    *block = Sri{BLOCK_ID, hw, {}, 0};
    return 0;
}

uint16_t sri_initiate(Sri* block, uint8_t* chipId)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (chipId)
        *chipId = 0;
    if (const uint16_t status =
            rl::setAll(block->hw, {{CFG_PARITY, 0}, {CFG_TX_CRC, 1}, {CFG_RX_CRC, 1}, {CFG_TX_RATE, 0},
                                   {CFG_RX_RATE, 0}, {CFG_TIMEOUT_US, 660}, {CFG_RX_WAIT, 8}}))
        return status;
    const uint8_t frame[2] = {0x06, 0x00};
    uint8_t id = 0;
    return command(block, frame, 2, chipId ? chipId : &id, 1);
}

uint16_t sri_pcall16(Sri* block, uint8_t* chipId)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {0x06, 0x04};
    uint8_t id = 0;
    const uint16_t status = command(block, frame, 2, &id, 1);
    if (chipId && !status)
        *chipId = id;
    return status;
}

uint16_t sri_slot_marker(Sri* block, uint8_t slot, uint8_t* chipId)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (slot < 1 || slot > 15)
        return rlStatus(RL_COMP_SRI, RL_INVALID_PARAMETER);
    // SLOT_MARKER is one byte; 0x0E followed by it would be a SELECT.
    const uint8_t frame = uint8_t(slot << 4 | 0x06);
    uint8_t id = 0;
    const uint16_t status = command(block, &frame, 1, &id, 1);
    if (chipId && !status)
        *chipId = id;
    return status;
}

uint16_t sri_select(Sri* block, uint8_t chipId, uint8_t* answeredChipId)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {0x0E, chipId};
    uint8_t id = 0;
    if (const uint16_t status = command(block, frame, 2, &id, 1))
        return status;
    if (answeredChipId)
        *answeredChipId = id;
    return id == chipId ? 0 : PROTOCOL;
}

uint16_t sri_completion(Sri* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame = 0x0F;
    return silentCommand(block, &frame, 1);
}

uint16_t sri_reset_to_inventory(Sri* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame = 0x0C;
    return silentCommand(block, &frame, 1);
}

uint16_t sri_get_uid(Sri* block, uint8_t* uid)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame = 0x0B;
    uint8_t answer[8] = {};
    const uint16_t status = command(block, &frame, 1, answer, 8);
    if (status)
        std::memset(answer, 0, sizeof answer);
    std::memcpy(block->uid, answer, 8);
    if (uid)
        std::memcpy(uid, answer, 8);
    return status;
}

uint16_t sri_read_block(Sri* block, uint8_t address, uint8_t* data)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {0x08, address};
    uint8_t answer[4] = {};
    const uint16_t status = command(block, frame, 2, answer, 4);
    if (!status && data)
        std::memcpy(data, answer, 4);
    return status;
}

uint16_t sri_write_block(Sri* block, uint8_t address, const uint8_t* data)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t frame[6] = {0x09, address, data[0], data[1], data[2], data[3]};
    return silentCommand(block, frame, 6);
}

uint16_t sri_anticollision(Sri* block, uint8_t* found, uint8_t* chipId)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (found)
        *found = 0;
    block->chipId = 0;
    uint8_t id = 0;
    uint16_t status = sri_initiate(block, &id);
    if (status) {
        if (!searchGoesOn(status))
            return status;
        status = sri_pcall16(block, &id);
        for (uint8_t slot = 1; status && slot <= 15; ++slot)
            status = sri_slot_marker(block, slot, &id);
        if (status)
            return NO_RESPONSE;
    }
    uint8_t answered = 0;
    sri_select(block, id, &answered); // the tag is known already; its answer is not needed
    if (found)
        *found = 1;
    if (chipId)
        *chipId = id;
    block->chipId = id;
    return status;
}

uint16_t sri_activate(Sri* block, uint8_t* uid)
{
    if (!valid(block))
        return INVALID_BLOCK;
    uint8_t found = 0, id = 0;
    if (const uint16_t status = sri_anticollision(block, &found, &id))
        return status;
    return sri_get_uid(block, uid);
}
