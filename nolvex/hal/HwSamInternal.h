#pragma once
// Helpers shared by the source files of the SAM hardware layer.
#include <cstdint>

#include "HwSam.h"

namespace samhw {

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_HW, code); }
constexpr uint16_t INVALID_BLOCK = status(RL_INVALID_BLOCK);
constexpr uint16_t INVALID_PARAMETER = status(RL_INVALID_PARAMETER);
constexpr uint16_t LENGTH = status(RL_LENGTH);
constexpr uint16_t INTERNAL = status(RL_INTERNAL);
constexpr uint16_t MORE_DATA = status(0x9B); // status word 0x90AF
constexpr uint16_t CHAINING = status(RL_OK_CHAINING);

bool valid(const HwSam* block);

// Generation-1 secure messaging of one command in the transmit buffer (its
// length may grow) and of its answer (its length may shrink).
uint16_t gen1ProtectCommand(HwSam* block, uint16_t* length);
uint16_t gen1CheckAnswer(HwSam* block, const uint8_t* command, uint8_t* answer, uint16_t* length);
uint16_t gen1HostAuthenticate(HwSam* block, uint8_t mode, uint16_t hostKeyNumber, uint16_t hostKeyVersion,
                              uint8_t samKeyNumber, uint8_t samKeyVersion, const uint8_t* divInput, uint8_t divLength);

// Truncated CMAC of host authentication and unlock: the 16-byte input under
// MAC's key, bytes 1, 3, ..., 15 of the result.
uint16_t truncatedCmac(Crypto* mac, const uint8_t* input16, uint8_t* out8);

} // namespace samhw
