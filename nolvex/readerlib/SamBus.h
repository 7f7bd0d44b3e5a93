#pragma once
// The bus layer to a SAM (block 0x0110): each command goes to one slot of
// the terminal's SAM slots. A failed command arrives as an empty answer.
#include <cstdint>

#include "RlConventions.h"

class CDevSam;

constexpr uint8_t BUS_IMPL_SAM = 0x10;

struct SamBus {
    uint16_t id;
    uint8_t slot;
    CDevSam* sam; // not owned; set by the owner after sam_bus_init
};

uint16_t sam_bus_init(SamBus* block, uint32_t blockSize);
uint16_t sam_bus_set_slot(SamBus* block, const uint8_t* slot);
uint16_t sam_bus_exchange(SamBus* block, uint16_t option, const uint8_t* data, uint16_t length,
                          uint16_t answerSize, uint8_t* answer, uint16_t* answerLength);
// The bus takes no configuration.
uint16_t sam_bus_set_config(SamBus* block, uint16_t option, uint16_t value);
uint16_t sam_bus_get_config(SamBus* block, uint16_t option, uint16_t* value);
