#include "SamBus.h"

#include "CDevSam.h"

namespace {

constexpr uint16_t BUS_ID = rlBlockId(RL_COMP_BUS, BUS_IMPL_SAM);
constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_BUS, RL_INVALID_BLOCK);

bool valid(const SamBus* block) { return rlBlockIdOf(block) == BUS_ID; }

} // namespace

uint16_t sam_bus_init(SamBus* block, uint32_t blockSize)
{
    if (!block || blockSize != sizeof(SamBus))
        return INVALID_BLOCK;
    block->id = BUS_ID;
    block->slot = 0;
    return 0;
}

uint16_t sam_bus_set_slot(SamBus* block, const uint8_t* slot)
{
    if (!valid(block))
        return INVALID_BLOCK;
    block->slot = *slot;
    return 0;
}

uint16_t sam_bus_exchange(SamBus* block, uint16_t /*option*/, const uint8_t* data, uint16_t length,
                          uint16_t answerSize, uint8_t* answer, uint16_t* answerLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // The driver answers 0 bytes for a missing or inactive slot or a failed
    // transfer; the layer above judges the answer.
    *answerLength = block->sam ? block->sam->command(block->slot, data, length, answer, answerSize) : 0;
    return 0;
}

uint16_t sam_bus_set_config(SamBus* /*block*/, uint16_t /*option*/, uint16_t /*value*/) { return INVALID_BLOCK; }

uint16_t sam_bus_get_config(SamBus* /*block*/, uint16_t /*option*/, uint16_t* /*value*/) { return INVALID_BLOCK; }
