// RC663 registers both front-end links address.
#pragma once

#include <cstdint>

inline constexpr uint8_t REG_VERSION = 0x7F;
