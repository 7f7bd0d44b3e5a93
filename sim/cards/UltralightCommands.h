// Ultralight command codes the card model and the simulated driver both read.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint8_t cmdWrite = 0xA2;

} // namespace sim
