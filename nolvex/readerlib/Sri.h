#pragma once
// ST short-range tag layer (block 0x0D01) for SRI512-family tags: INITIATE,
// PCALL16, slot markers, SELECT, GET_UID, block read and write, COMPLETION,
// RESET_TO_INVENTORY, and a search that finds and selects one tag.
#include <cstdint>

#include "RlConventions.h"

struct Sri {
    uint16_t id;
    void* hw;
    uint8_t uid[8];
    uint8_t chipId;
};

uint16_t sri_init(Sri* block, uint32_t blockSize, void* hw);
uint16_t sri_initiate(Sri* block, uint8_t* chipId);
uint16_t sri_pcall16(Sri* block, uint8_t* chipId);
uint16_t sri_slot_marker(Sri* block, uint8_t slot, uint8_t* chipId);
uint16_t sri_select(Sri* block, uint8_t chipId, uint8_t* answeredChipId);
uint16_t sri_completion(Sri* block);
uint16_t sri_reset_to_inventory(Sri* block);
uint16_t sri_get_uid(Sri* block, uint8_t* uid);
uint16_t sri_read_block(Sri* block, uint8_t address, uint8_t* data);
uint16_t sri_write_block(Sri* block, uint8_t address, const uint8_t* data);
uint16_t sri_anticollision(Sri* block, uint8_t* found, uint8_t* chipId);
uint16_t sri_activate(Sri* block, uint8_t* uid);
